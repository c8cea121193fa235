#!/usr/bin/env bash
# Builds the benchmark corpora as UCS-2LE files in the build tree, from text
# that Debian packages ship. Nothing of it is kept in the repository.
#
#   bench/corpora.sh [OUTDIR]      (default: build/release/bench-corpora)
#
#   tech.ucs2le     mostly-ASCII technical text in Simplified Chinese: the
#                   manual pages of manpages-zh under zh_CN (roff markup,
#                   option lists and examples in ASCII, the explanations in
#                   Chinese), in path order.
#   tech_tw.ucs2le  the same in Traditional Chinese: the manual pages of
#                   manpages-zh under zh_TW, in path order.
#   prose.ucs2le    dense Chinese prose: the fortune file "chinese" of
#                   fortunes-zh (Simplified Chinese), its mostly-Chinese
#                   fortunes only (see below).
#   verse.ucs2le    classical Chinese verse: the fortune files "tang300" and
#                   "song100" of fortunes-zh (Tang and Song poems with their
#                   titles and authors), every piece.
#
# Each is cut to CORPUS_BYTES (default 4 MiB) at a line end, repeating the
# source text when it is shorter (prose about 8 times, verse about 53 times).
# Characters beyond U+FFFF have no UCS-2 form and are dropped, and so is
# U+FEFF (the converters would drop it anyway).
#
# The prose corpus keeps only the fortunes that are mostly Chinese (less than
# 30% ASCII): about a sixth of "chinese" are long extracts of manuals, full of
# commands and tables, which the tech corpora cover already. The fortune files
# colour their titles and attributions with terminal escape sequences; those
# are markup, not text, and an ESC byte in the input would make the
# ISO-2022-CN output undecodable, so they are removed from prose and verse.
# Their indentation is removed as well, so that the corpora measure Chinese
# text rather than runs of spaces.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
out="${1:-$(cd "$here/.." && pwd)/build/release/bench-corpora}"
bytes="${CORPUS_BYTES:-4194304}"

need=()
dpkg-query -W -f='${Status}' manpages-zh 2>/dev/null | grep -q 'ok installed' || need+=(manpages-zh)
dpkg-query -W -f='${Status}' fortunes-zh 2>/dev/null | grep -q 'ok installed' || need+=(fortunes-zh)
if [ ${#need[@]} -gt 0 ]; then
  echo "corpora: installing ${need[*]}" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${need[@]}" >&2
fi

mkdir -p "$out"
python3 - "$out" "$bytes" <<'EOF'
import glob, gzip, os, re, sys

out, limit = sys.argv[1], int(sys.argv[2])

def clean(text):
    return "".join(c for c in text if ord(c) <= 0xFFFF and c != "\ufeff")

def build(name, parts, what):
    text = clean("".join(parts))
    if not text:
        sys.exit(f"corpora: no text for {name}")
    chars = limit // 2
    whole = text * (chars // len(text) + 1)
    cut = whole.rfind("\n", 0, chars) + 1 or chars
    body = whole[:cut]
    path = os.path.join(out, name + ".ucs2le")
    with open(path, "wb") as f:
        f.write(body.encode("utf-16-le"))
    ascii_share = sum(1 for c in body if ord(c) < 0x80) / len(body)
    print(f"{path}: {2 * len(body)} bytes, {len(body)} characters, "
          f"{100 * ascii_share:.1f}% ASCII, source {len(text)} characters "
          f"x{len(body) / len(text):.2f}; {what}")

for name, lang in (("tech", "zh_CN"), ("tech_tw", "zh_TW")):
    pages = sorted(glob.glob(f"/usr/share/man/{lang}/man*/*.gz"))
    build(name, [gzip.open(p).read().decode("utf-8", "replace") for p in pages],
          f"{len(pages)} manual pages of manpages-zh ({lang})")

colour = re.compile(r"\x1b(\[[0-9;]*[A-Za-z]?)?")
indent = re.compile(r"^[ \t\u00a0\u3000]+", re.M)

def fortunes(files, mostly_chinese):
    kept, total = [], 0
    for f in files:
        with open("/usr/share/games/fortunes/" + f, encoding="utf-8", errors="replace") as fh:
            pieces = indent.sub("", colour.sub("", fh.read())).split("\n%\n")
        total += len(pieces)
        kept += [p for p in pieces if p and (not mostly_chinese or
                 sum(1 for c in p if ord(c) < 0x80) < 0.3 * len(p))]
    return [p + "\n%\n" for p in kept], f"{len(kept)} of {total} fortunes of fortunes-zh ({', '.join(files)})"

build("prose", *fortunes(["chinese"], True))
build("verse", *fortunes(["tang300", "song100"], False))
EOF
