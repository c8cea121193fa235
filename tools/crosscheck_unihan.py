#!/usr/bin/env python3
"""Compare the committed ISO-2022-CN mapping tables with the Unihan database.

    python3 tools/crosscheck_unihan.py [--unihan-dir DIR] [--examples N]

Unihan gives, per ideograph, its GB 2312 cell (kGB0, "RRCC" in decimal, row
byte 0x20 + RR) and its CNS 11643 source (kIRG_TSource, "T1-4421" .. "T7-...",
"TF-..." for plane 15; other T sources name other standards). The tables come
from the C library's converters, so the two are independent views of the same
standards; where they part, the summary says how and where. Differences are
information, not failures: the script exits 0 whenever it could compare.

Unihan is Debian's unicode-data package (/usr/share/unicode), as the split
Unihan_*.txt files, bzip2-compressed or not, or as Unihan.zip.
"""

import argparse
import bz2
import collections
import io
import os
import re
import sys
import zipfile

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir)
TABLES = os.path.join(ROOT, "src", "encodings", "ISO2022-CN_tables.gen.cpp")
UNIHAN_DIR = "/usr/share/unicode"
T_PLANES = {"T1": 1, "T2": 2, "T3": 3, "T4": 4, "T5": 5, "T6": 6, "T7": 7,
            "TF": 15}
OUR_PLANES = (1, 2, 3, 4, 5, 6, 7, 15)


def read_tables(path):
    """The encoding tables of the generated file: GB [(ucs4, code)] and CNS
    [(ucs4, plane, code)]."""
    with open(path, encoding="utf-8") as f:
        text = f.read()

    def body(name):
        m = re.search(r"\b" + name + r"\[[^]]*\] = \{(.*?)\n\};", text, re.S)
        if not m:
            sys.exit(f"error: no table {name} in {path}")
        return m.group(1)

    gb = [(int(u, 16), int(c, 16)) for u, c in
          re.findall(r"\{0x([0-9A-F]+),0x([0-9A-F]+),0\}",
                     body("unicode_gb2312_tab"))]
    cns = [(int(u, 16), (int(c, 16) >> 16) - 0x20, int(c, 16) & 0xFFFF)
           for u, c in re.findall(r"\{0x([0-9A-F]+),0x([0-9A-F]+)\}",
                                  body("utf_cns_tab"))]
    return gb, cns


def unihan_lines(directory):
    """Every data line of the Unihan files found in `directory`."""
    names = sorted(os.listdir(directory)) if os.path.isdir(directory) else []
    split = [n for n in names if re.fullmatch(r"Unihan_\w+\.txt(\.bz2)?", n)]
    if split:
        for n in split:
            path = os.path.join(directory, n)
            opener = bz2.open if n.endswith(".bz2") else open
            with opener(path, "rt", encoding="utf-8") as f:
                yield from f
        return
    if "Unihan.zip" in names:
        with zipfile.ZipFile(os.path.join(directory, "Unihan.zip")) as z:
            for n in z.namelist():
                with z.open(n) as f:
                    yield from io.TextIOWrapper(f, encoding="utf-8")
        return
    sys.exit(f"error: no Unihan data in {directory}; install Debian's "
             "unicode-data package (apt-get install unicode-data)")


def read_unihan(directory):
    gb0 = {}            # ucs4 -> GB code
    tsrc = {}           # ucs4 -> (plane or source name, code or None)
    ideographs = set()  # every code point Unihan describes
    for line in unihan_lines(directory):
        if line.startswith("#") or not line.strip():
            continue
        cp, field, value = line.rstrip("\n").split("\t", 2)
        u = int(cp[2:], 16)
        if field == "kRSUnicode":
            ideographs.add(u)
        elif field == "kGB0":
            gb0[u] = (0x20 + int(value[:2])) << 8 | (0x20 + int(value[2:]))
        elif field == "kIRG_TSource":
            src, _, code = value.partition("-")
            if src in T_PLANES:
                tsrc[u] = (T_PLANES[src], int(code, 16))
            else:
                tsrc[u] = (src, None)
    return gb0, tsrc, ideographs


def show(examples, limit):
    return "; ".join(examples[:limit]) + (" ..." if len(examples) > limit
                                         else "")


def compare_gb(gb, gb0, ideographs, limit):
    ours = dict(gb)
    by_code = {c: u for u, c in gb}
    kinds = collections.OrderedDict((k, []) for k in (
        "same code",
        "different code",
        "in Unihan but not in our table",
        "in our table but not in Unihan (ideograph)",
        "in our table but not in Unihan (not an ideograph)"))
    for u, c in sorted(gb0.items()):
        if ours.get(u) == c:
            kinds["same code"].append(f"U+{u:04X}")
        elif u in ours:
            kinds["different code"].append(
                f"U+{u:04X} Unihan 0x{c:04X} ours 0x{ours[u]:04X}")
        else:
            other = by_code.get(c)
            held = f" (ours gives 0x{c:04X} to U+{other:04X})" if other else ""
            kinds["in Unihan but not in our table"].append(
                f"U+{u:04X} 0x{c:04X}{held}")
    for u, c in gb:
        if u not in gb0:
            kind = ("in our table but not in Unihan (ideograph)"
                    if u in ideographs else
                    "in our table but not in Unihan (not an ideograph)")
            kinds[kind].append(f"U+{u:04X} 0x{c:04X}")
    print("GB 2312 (unicode_gb2312_tab against kGB0)")
    for kind, ex in kinds.items():
        line = f"  {kind:52s} {len(ex):6d}"
        if ex and kind != "same code":
            line += "   e.g. " + show(ex, limit)
        print(line)


def compare_cns(cns, tsrc, ideographs, limit):
    ours = collections.defaultdict(list)   # ucs4 -> [(plane, code)]
    by_code = {}
    for u, p, c in cns:
        ours[u].append((p, c))
        by_code[p, c] = u
    kinds = ("same code", "different code", "in Unihan but not in our table",
             "in our table but not in Unihan")
    counts = {p: collections.Counter() for p in OUR_PLANES}
    examples = {k: [] for k in kinds}
    others = collections.Counter()   # Unihan's T sources of other standards

    for u, (p, c) in sorted(tsrc.items()):
        if c is None:
            others[p] += 1
            continue
        if (p, c) in ours.get(u, []):
            kind = "same code"
        elif u in ours:
            kind = "different code"
            examples[kind].append(
                f"U+{u:04X} Unihan T{p}-{c:04X} ours "
                + ",".join(f"T{q}-{d:04X}" for q, d in ours[u]))
        else:
            kind = "in Unihan but not in our table"
            other = by_code.get((p, c))
            held = f" (ours gives it to U+{other:04X})" if other else ""
            examples[kind].append(f"U+{u:04X} T{p}-{c:04X}{held}")
        counts[p][kind] += 1

    not_ideograph = collections.Counter()
    other_source = collections.Counter()
    for u, p, c in cns:
        src = tsrc.get(u)
        if src is not None and (p, c) == src:
            continue
        if src is not None and src[1] is not None and src not in ours[u]:
            continue   # counted above as a different code
        counts[p]["in our table but not in Unihan"] += 1
        if u not in ideographs:
            not_ideograph[p] += 1
        elif src is not None:
            other_source[p] += 1
        examples["in our table but not in Unihan"].append(
            f"U+{u:04X} T{p}-{c:04X}")

    print("CNS 11643 (utf_cns_tab against kIRG_TSource)")
    header = "  " + " " * 38 + "".join(f"{'plane ' + str(p):>10s}"
                                        for p in OUR_PLANES) + "     total"
    print(header)
    for kind in kinds:
        row = [counts[p][kind] for p in OUR_PLANES]
        print(f"  {kind:38s}" + "".join(f"{n:10d}" for n in row)
              + f"{sum(row):10d}")
    row = [not_ideograph[p] for p in OUR_PLANES]
    print(f"  {'  of which not ideographs':38s}"
          + "".join(f"{n:10d}" for n in row) + f"{sum(row):10d}")
    row = [other_source[p] for p in OUR_PLANES]
    print(f"  {'  of which Unihan has another T source':38s}"
          + "".join(f"{n:10d}" for n in row) + f"{sum(row):10d}")
    for kind in kinds[1:]:
        if examples[kind]:
            print(f"  {kind}: e.g. {show(examples[kind], limit)}")
    print("  Unihan T sources of other standards (not compared): "
          + ", ".join(f"{s} {n}" for s, n in sorted(others.items())))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--unihan-dir", default=UNIHAN_DIR,
                    help="where the Unihan files are (default: %(default)s)")
    ap.add_argument("--tables", default=TABLES,
                    help="the generated tables (default: %(default)s)")
    ap.add_argument("--examples", type=int, default=5,
                    help="examples shown per kind of difference")
    args = ap.parse_args()

    gb, cns = read_tables(os.path.normpath(args.tables))
    gb0, tsrc, ideographs = read_unihan(args.unihan_dir)
    print(f"our tables: {len(gb)} GB 2312 and {len(cns)} CNS 11643 records; "
          f"Unihan: {len(gb0)} kGB0 and {len(tsrc)} kIRG_TSource values")
    print()
    compare_gb(gb, gb0, ideographs, args.examples)
    print()
    compare_cns(cns, tsrc, ideographs, args.examples)
    return 0


if __name__ == "__main__":
    sys.exit(main())
