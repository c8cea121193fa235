#!/usr/bin/env python3
"""How our ISO-2022-CN output meets the peers', corpus by corpus.

For each UCS-2LE corpus: the bytes and the designations of our output as
written by default and with --write=peer-friendly, of the C library's
ISO-2022-CN-EXT encoder and of ICU's (uconv); and how the C library's
decoder reads each of ours: the lines it reads otherwise than our reader
does (the decoder run with -c, so that it goes on past what it cannot read),
and in parentheses those of them that differ in more than the two GB 2312
cells where the C library's table parts from ours (U+30FB and U+2015 for the
middle dot and the em dash).

    bench/interchange.py [--cli BUILD/src/cli/iconv-cn] [CORPUS.ucs2le...]

Default corpora: bench/corpora.sh's, in $GI_BENCH_CORPORA or the release
build's bench-corpora directory.
"""
import argparse
import glob
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

DESIGNATION = re.compile(rb"\x1b\$([)*+])(.)", re.S)


def run(cmd, data):
    # The converters' complaints about characters they lack are expected.
    return subprocess.run(cmd, input=data, capture_output=True).stdout


def designations(b):
    so = ss = 0
    for m in DESIGNATION.finditer(b):
        if m.group(1) == b")":
            so += 1
        else:
            ss += 1
    return so, ss


# Where the C library's GB 2312 table parts from ours (the middle dot's and
# the em dash's cells): a difference of tables, not of reading.
TABLES_APART = str.maketrans({"\u30fb": "\u00b7", "\u2015": "\u2014"})


def misread_lines(ours_read, glibc_read):
    """(lines read otherwise, of them apart from the tables' two cells, lines)"""
    a = ours_read.decode("utf-16-le", "replace").split("\n")
    b = glibc_read.decode("utf-16-le", "replace").split("\n")
    bad = sum(1 for x, y in zip(a, b) if x != y) + abs(len(a) - len(b))
    bad_reading = (sum(1 for x, y in zip(a, b)
                       if x.translate(TABLES_APART) != y.translate(TABLES_APART)) +
                   abs(len(a) - len(b)))
    return bad, bad_reading, len(a)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cli", default=os.path.join(ROOT, "build/release/src/cli/iconv-cn"))
    ap.add_argument("corpora", nargs="*")
    a = ap.parse_args()
    corpora = a.corpora or sorted(glob.glob(os.path.join(
        os.environ.get("GI_BENCH_CORPORA", os.path.join(ROOT, "build/release/bench-corpora")),
        "*.ucs2le")))
    if not corpora:
        sys.exit("no corpora")
    print(f"{'corpus':8} {'writer':14} {'bytes':>10} {'SO desig.':>10} {'SS desig.':>10} "
          f"{'glibc misreads (reading) / lines':>34}")
    for path in corpora:
        name = os.path.basename(path).split(".")[0]
        text = open(path, "rb").read()
        outs = {
            "ours": run([a.cli, "-f", "UCS-2LE", "-t", "ISO-2022-CN"], text),
            "ours peer": run([a.cli, "-f", "UCS-2LE", "-t", "ISO-2022-CN",
                              "--write=peer-friendly"], text),
            "glibc": run(["iconv", "-c", "-f", "UCS-2LE", "-t", "ISO-2022-CN-EXT"], text),
            "ICU": run(["uconv", "--to-callback", "substitute", "-f", "UTF-16LE", "-t",
                        "ISO-2022-CN-EXT"], text),
        }
        for writer, b in outs.items():
            so, ss = designations(b)
            misread = ""
            if writer.startswith("ours"):
                ours_read = run([a.cli, "-f", "ISO-2022-CN", "-t", "UTF-16LE"], b)
                glibc_read = run(["iconv", "-c", "-f", "ISO-2022-CN-EXT", "-t", "UTF-16LE"], b)
                bad, bad_reading, lines = misread_lines(ours_read, glibc_read)
                misread = f"{bad} ({bad_reading})/{lines}"
            print(f"{name:8} {writer:14} {len(b):>10} {so:>10} {ss:>10} {misread:>34}")


if __name__ == "__main__":
    main()
