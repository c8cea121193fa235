#!/usr/bin/env python3
"""Generate the writer's option tables from the module's own mapping tables.

Two tables, derived from src/encodings/ISO2022-CN_tables.gen.cpp and
src/encodings/ISO2022-CN_ir165.gen.cpp (so they always agree with them):

  iso2022cn_gb2312_cns1  for every GB 2312 cell, the CNS 11643 plane 1 code of
                         the same character (row | col << 8, the order the
                         code bytes go out in), 0 when plane 1 lacks it; the
                         writer's choice when CNS plane 1 is the SO set in
                         effect;
  iso_ir165_enc_tab      the ISO-IR-165 cells whose characters neither
                         GB 2312 nor CNS 11643 planes 1 to 7 hold, ASCII
                         aside, ascending by UCS-4 ({UCS-4, row << 8 | col}).

Usage: gen_iso2022cn_writer_tables.py [--check] [--output FILE]
"""
import argparse
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TABLES = os.path.join(ROOT, "src/encodings/ISO2022-CN_tables.gen.cpp")
IR165 = os.path.join(ROOT, "src/encodings/ISO2022-CN_ir165.gen.cpp")
OUTPUT = os.path.join(ROOT, "src/encodings/ISO2022-CN_writer_tables.gen.cpp")


def array_body(text, name):
    m = re.search(r"\b" + re.escape(name) + r"\[[^\]]*\]\s*=\s*\{(.*?)\n\};", text, re.S)
    if not m:
        sys.exit(f"{name} not found")
    return re.sub(r"//[^\n]*", "", m.group(1))


def dense(text, name):
    vals = [int(v, 16) for v in re.findall(r"0x[0-9A-Fa-f]+", array_body(text, name))]
    assert len(vals) == 94 * 94, name
    return vals


def records(text, name):
    return [tuple(int(v, 16) for v in r)
            for r in re.findall(r"\{(0x[0-9A-Fa-f]+),\s*(0x[0-9A-Fa-f]+)", array_body(text, name))]


def generate():
    tables = open(TABLES, encoding="utf-8").read()
    ir165 = open(IR165, encoding="utf-8").read()
    gb_dec = dense(tables, "gb2312_unicode_tab")
    gb_set = {u for u in gb_dec if u}
    cns = records(tables, "utf_cns_tab")
    # The lowest plane's form of each value, as the encoder's search keeps it.
    cns_of = {}
    for u, code in cns:
        plane = (code >> 16) - 0x20
        if u not in cns_of or plane < cns_of[u][0]:
            cns_of[u] = (plane, code & 0xFFFF)
    cns1 = [0] * (94 * 94)
    both = 0
    for i, u in enumerate(gb_dec):
        if u and u in cns_of and cns_of[u][0] == 1:
            code = cns_of[u][1]
            cns1[i] = (code >> 8) | (code & 0xFF) << 8
            both += 1
    ir = dense(ir165, "iso_ir165_unicode_tab")
    only = {}
    for i, u in enumerate(ir):
        # ASCII (the set's row 0x2A) is written as ASCII.
        if u < 0x80 or u in gb_set or (u in cns_of and cns_of[u][0] <= 7):
            continue
        code = (0x21 + i // 94) << 8 | (0x21 + i % 94)
        if u not in only:  # the first cell of a value that two cells hold
            only[u] = code
    high = sum(1 for u in only if u in cns_of)
    out = []
    w = out.append
    w("// The writer's option tables.\n//\n")
    w("// GENERATED FILE - DO NOT EDIT. Regenerate with\n")
    w("//     python3 tools/gen_iso2022cn_writer_tables.py\n")
    w("// and check that it is current with the same command and --check.\n//\n")
    w("// Source: the module's own tables, ISO2022-CN_tables.gen.cpp and\n")
    w("// ISO2022-CN_ir165.gen.cpp.\n\n")
    w('#include "encodings/ISO2022-CN.h"\n\n')
    w(f"// {both} GB 2312 cells whose characters CNS 11643 plane 1 holds as well: for\n")
    w("// each cell, indexed by (row - 0x21) * 94 + (col - 0x21), the plane 1 code in\n")
    w("// output order (row | col << 8); 0 where plane 1 lacks the character.\n")
    w("const uint16_t iso2022cn_gb2312_cns1[GB2312_UNICODE_TAB_LEN] = {\n")
    for r in range(94):
        w(f"    // row 0x{0x21 + r:02X}\n")
        row = cns1[r * 94:(r + 1) * 94]
        for k in range(0, 94, 12):
            w("    " + " ".join(f"0x{v:04X}," for v in row[k:k + 12]) + "\n")
    w("};\n\n")
    w(f"// {len(only)} characters that of the sets written only ISO-IR-165 holds (not\n")
    w(f"// ASCII, no GB 2312 or CNS 11643 plane 1 to 7 form; {high} of them have one\n")
    w("// in plane 15), ascending by UCS-4: {UCS-4, row << 8 | col}.\n")
    w("const cns_enc_rec iso_ir165_enc_tab[ISO_IR165_ENC_TAB_LEN] = {\n")
    items = sorted(only.items())
    for k in range(0, len(items), 6):
        w("    " + " ".join(f"{{0x{u:04X}, 0x{c:04X}}}," for u, c in items[k:k + 6]) + "\n")
    w("};\n")
    return "".join(out), len(only)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--check", action="store_true")
    ap.add_argument("--output", default=OUTPUT)
    a = ap.parse_args()
    text, n = generate()
    if a.check:
        cur = open(a.output, encoding="utf-8").read() if os.path.exists(a.output) else ""
        if cur != text:
            sys.exit(f"{a.output} is not current: regenerate it")
        return
    with open(a.output, "w", encoding="utf-8") as f:
        f.write(text)
    print(f"{a.output}: {n} ISO-IR-165 records")


if __name__ == "__main__":
    main()
