#!/usr/bin/env python3
"""Write the seed corpora of the fuzz targets: small inputs of our own making
that reach each kind of character, hex text and behaviour word, so that a
fuzzing run starts from the code's main paths rather than from nothing.

    python3 tools/make_fuzz_seeds.py OUTDIR

writes, anew (what was there goes), OUTDIR/convert/* (for tests/fuzz_convert.cpp: behaviour selector,
room, cut, proposal selector, UCS-2LE text), OUTDIR/module/* (for
tests/fuzz_module.cpp: behaviour word, open byte, operations, UCS-2LE text)
OUTDIR/reverse_module/* (for tests/fuzz_reverse_module.cpp: the same
layout with ISO-2022-CN text) and OUTDIR/bridge/* (for tests/fuzz_bridge.cpp:
pair byte, seed byte, text).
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
# ISO-2022-CN texts of each kind the reader treats apart: the designations
# of G1, G2 and G3, the shifts and single shifts, designations ended by a
# line feed, characters beyond the BMP, illegal and truncated input, hex text.
ISO_TEXTS = {
    "ascii": b"plain ASCII text, with digits 0123\n",
    "gb2312": b"\x1b$)A\x0eVPNDP!\x0fabc\n",
    "cns1": b"\x1b$)G\x0eDcD!\x0f\n",
    "cns2": b"\x1b$*H\x1bN!!\x1bN\"#a\n",
    "cns3": b"\x1b$+I\x1bO!!\x1b$+J\x1bO!\"\x1b$+M\x1bO!#\n",
    "ir165": b"\x1b$)E\x0e!!+!\x0f",
    "lines": b"\x1b$)A\x0eVP\x0f\nx\x1b$)A\x0eVP\x0f\r\n\x0eVP\x0f",
    "redesignate": b"\x1b$)A\x0eVP\x1b$)GDc\x1b$)ANDP!\x0f",
    "nonbmp": b"\x1b$+I\x1bOtR\x1b$+V\x1bOKj\x1b$)G\x0e\x7e\x7e\x0f",
    "illegal": b"\x80a\x1b$)\x1bN\x0e!!\x0f\xff\x1b$)Z\x0e\x0e\x0f",
    "truncated": b"\x1b$)A\x0eV",
    "hex": b"IL--41NI--4eIL--4IL-IIL--1bNI--e4b8ad\x00z",
}
# Behaviour words the module's target opens with (two bytes each).
WORDS = [0x0000, 0x0100, 0x0002, 0x0200, 0x0800, 0x1000, 0x4000, 0x0400 | 0x2000,
         0x0101, 0x1200, 0x7FFF]


# Hex text as the forward module's target takes it in ASCII (the word's top
# bit), under the restoring bits: whole, cut short, in the wrong case, with
# bytes ISO-2022-CN does not carry raw.
HEX_TEXTS = [b"IL--41NI--4e", b"NI--1bNI--0eIL--0f", b"IL--4", b"IL-IIL--zz", b"ni--41IL--80"]
HEX_WORDS = [0x8000 | 0x0400, 0x8000 | 0x2000, 0x8000 | 0x0400 | 0x2000 | 0x1200]


def ucs2le(units):
    return b"".join(struct.pack("<H", u) for u in units)


def module_seed(word, b, text):
    """A seed of the module targets: the word, then the open byte (by request
    or not, and the number of operation bytes), the operations, the text."""
    ops = bytes([0x03, 0x2C, 0x45, 0x15, 0xF8, 0x07, 0x86][: 1 + b % 7])
    return struct.pack("<H", word) + bytes([(len(ops) << 1) | (b & 1)]) + ops + text


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__.split("\n\n")[1])
    out = sys.argv[1]
    seeds = {}
    for name, units in TEXTS.items():
        text = ucs2le(units)
        for b in range(11):
            # convert: behaviour selector, room, cut, proposal selector.
            seeds[f"convert/{name}-{b}"] = bytes([b, 3 + b, len(text) // 2, b * 7]) + text
            seeds[f"module/{name}-{b}"] = module_seed(WORDS[b], b, text)
    for i, text in enumerate(HEX_TEXTS):
        for b, word in enumerate(HEX_WORDS):
            seeds[f"module/hex-ascii-{i}-{b}"] = module_seed(word, b + i, text)
    for name, text in ISO_TEXTS.items():
        for b in range(11):
            seeds[f"reverse_module/{name}-{b}"] = module_seed(WORDS[b], b, text)
    # bridge: decoding our ISO-2022-CN into each other encoding (pair bytes
    # 24 and up decode), encoding UCS-2LE text (pair byte 0), each suffix.
    for name, text in ISO_TEXTS.items():
        for b in (24, 26, 30, 37, 64, 78):
            seeds[f"bridge/{name}-{b}"] = bytes([b, 7]) + text
    for name, units in TEXTS.items():
        for b in (0, 6, 12, 48):
            seeds[f"bridge/{name}-{b}"] = bytes([b, 5]) + ucs2le(units)
    for sub in ("convert", "module", "reverse_module", "bridge"):
        shutil.rmtree(os.path.join(out, sub), ignore_errors=True)
        os.makedirs(os.path.join(out, sub))
    for path, seed in seeds.items():
        with open(os.path.join(out, path), "wb") as f:
            f.write(seed)
    n = len(seeds)
    print(f"wrote {n} seeds in {out}")


if __name__ == "__main__":
    main()
