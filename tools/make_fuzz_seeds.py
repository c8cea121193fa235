#!/usr/bin/env python3
"""Write the seed corpora of the fuzz targets: small inputs of our own making
that reach each kind of character, hex text and behaviour word, so that a
fuzzing run starts from the code's main paths rather than from nothing.

    python3 tools/make_fuzz_seeds.py OUTDIR

writes, anew (what was there goes), OUTDIR/convert/* (for tests/fuzz_convert.cpp: behaviour selector,
room, cut, proposal selector, UCS-2LE text) and OUTDIR/module/* (for
tests/fuzz_module.cpp: behaviour word, open byte, operations, UCS-2LE text).
The same command always writes the same files.
"""

import os
import shutil
import struct
import sys

# One text of each kind the conversion treats apart, as UCS-2 units.
TEXTS = {
    "ascii": [ord(c) for c in "plain ASCII text, with digits 0123"],
    "lines": [ord(c) for c in "one\ntwo\n\nthree"],
    "gb2312": [0x4E2D, 0x6587, 0x3002, 0xFF0C, 0x4E2D],
    "mixed": [ord("a"), 0x4E2D, ord("\n"), 0x4E2D, ord("b"), 0x6587, ord("\n")],
    "cns": [0x4E0F, 0x3421, 0x02CA, 0x5344, 0x4E2D],
    "specials": [0x0000, 0x000E, 0x000F, 0x001B, 0xFEFF, 0x0041],
    "illegal": [0xD800, 0x0041, 0xDC00, 0xFFFE, 0xFFFF],
    "unmapped": [0x0085, 0x00AD, 0xF900, 0x00A9, 0x2028, 0xE000],
    "hex": [ord(c) for c in "IL--41NI--4eIL--4IL-IIL--41"],
}
# Behaviour words the module's target opens with (two bytes each).
WORDS = [0x0000, 0x0100, 0x0002, 0x0200, 0x0800, 0x1000, 0x4000, 0x0400 | 0x2000,
         0x0101, 0x1200, 0x7FFF]


def ucs2le(units):
    return b"".join(struct.pack("<H", u) for u in units)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__.split("\n\n")[1])
    out = sys.argv[1]
    for sub in ("convert", "module"):
        shutil.rmtree(os.path.join(out, sub), ignore_errors=True)
        os.makedirs(os.path.join(out, sub))
    n = 0
    for name, units in TEXTS.items():
        text = ucs2le(units)
        for b in range(11):
            # convert: behaviour selector, room, cut, proposal selector.
            seed = bytes([b, 3 + b, len(text) // 2, b * 7]) + text
            with open(os.path.join(out, "convert", f"{name}-{b}"), "wb") as f:
                f.write(seed)
            # module: word, then the open byte (by request or not, and the
            # number of operation bytes), the operations, the text.
            ops = bytes([0x03, 0x2C, 0x45, 0x15, 0xF8, 0x07, 0x86][: 1 + b % 7])
            seed = struct.pack("<H", WORDS[b]) + bytes([(len(ops) << 1) | (b & 1)]) + ops + text
            with open(os.path.join(out, "module", f"{name}-{b}"), "wb") as f:
                f.write(seed)
            n += 2
    print(f"wrote {n} seeds in {out}")


if __name__ == "__main__":
    main()
