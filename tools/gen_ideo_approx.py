#!/usr/bin/env python3
"""Generate src/translit/ideo_approx_table.gen.cpp, the approximation table of
the transliteration library, from Unicode data.

    python3 tools/gen_ideo_approx.py            # (re)write the file
    python3 tools/gen_ideo_approx.py --check    # compare, write nothing

The table holds, for characters that the module's ISO-2022-CN encoder cannot
represent, a short stand-in that it can. Keys are the characters that Unicode
input delivers (U+0080..U+10FFFF, no surrogates, no private use, no
unassigned values, no U+FEFF, which the readers drop, no U+FFFE or U+FFFF,
which they refuse); each key takes the first of these that gives a
stand-in:

  stand-in        a short hand-made list of typographic stand-ins (EURO SIGN
                  -> "EUR", SOFT HYPHEN -> nothing, AE -> "AE" ...);
  compat ideograph / compatibility form
                  the NFKC form (Python's unicodedata): a CJK compatibility
                  ideograph becomes its unified ideograph, a ligature its
                  letters, a fullwidth or superscript form its plain one;
  base letter     the NFKD form with combining marks taken off from the last
                  one on, recomposed, until what is left can be written (so a
                  letter keeps what accents it can and loses the rest);
  compat source   a representable character whose NFKC form is the key (the
                  fullwidth CENT SIGN of GB 2312 for U+00A2);
  Unihan variant  a variant of the ideograph (or of its NFKC form) from
                  Unihan, in the order kZVariant, kSemanticVariant,
                  kTraditionalVariant, kSimplifiedVariant.

A character of a normalised form that cannot be written is replaced by its
stand-in if it has one (FRACTION SLASH -> "/", so VULGAR FRACTION ONE
QUARTER becomes "1/4"); otherwise that form gives nothing. A stand-in made
of spaces only serves only keys that are spaces themselves.

What can be written is read from the module's own encoding tables,
src/encodings/ISO2022-CN_tables.gen.cpp (unicode_gb2312_tab, utf_cns_tab),
plus ASCII: every value of every proposal is checked against them, so the
engine never has to refuse one. A key in the BMP has a stand-in in the BMP,
so that what was written for UCS-2 text reads back into UCS-2; a key beyond
it may have one anywhere, the encoder's CNS characters beyond the BMP
included. A proposal has at most MAX_VALUES values.

Unihan is Debian's unicode-data package (/usr/share/unicode): the file
Unihan_Variants.txt, bzip2-compressed or not, or Unihan.zip. Without it the
generator stops rather than write a smaller table. The output depends only on
the encoding tables, Python's unicodedata and Unihan, whose versions the
banner names.
"""

import argparse
import bz2
import collections
import io
import os
import re
import sys
import unicodedata
import zipfile

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                     os.pardir))
TABLES = os.path.join(ROOT, "src", "encodings", "ISO2022-CN_tables.gen.cpp")
OUTPUT = os.path.join(ROOT, "src", "translit", "ideo_approx_table.gen.cpp")
COMMAND = "python3 tools/gen_ideo_approx.py"
UNIHAN_DIR = "/usr/share/unicode"

# Longest proposal; ideo_approx.h holds the same number and static_asserts it
# against the engine's buffer.
MAX_VALUES = 8

# Stand-ins of a key in the BMP lie below BMP_LIMIT; of any other key, below
# UNICODE_LIMIT.
BMP_LIMIT = 0x10000
UNICODE_LIMIT = 0x110000

VARIANT_FIELDS = ("kZVariant", "kSemanticVariant", "kTraditionalVariant",
                  "kSimplifiedVariant")

# Typographic stand-ins that normalisation does not give. Keys that the
# encoder can already write are left out of the table, so the list may hold
# a few to be safe with other tables.
STAND_INS = {
    0x00A0: " ",      # NO-BREAK SPACE
    0x00A1: "!",      # INVERTED EXCLAMATION MARK
    0x00A6: "|",      # BROKEN BAR
    0x00A9: "(C)",    # COPYRIGHT SIGN
    0x00AB: "<<",     # LEFT-POINTING DOUBLE ANGLE QUOTATION MARK
    0x00AD: "",       # SOFT HYPHEN: only a hint where a line may break
    0x00AE: "(R)",    # REGISTERED SIGN
    0x00B4: "'",      # ACUTE ACCENT
    0x00B8: ",",      # CEDILLA
    0x00BB: ">>",     # RIGHT-POINTING DOUBLE ANGLE QUOTATION MARK
    0x00BF: "?",      # INVERTED QUESTION MARK
    0x00C6: "AE",     # LATIN CAPITAL LETTER AE
    0x00D0: "D",      # LATIN CAPITAL LETTER ETH
    0x00D8: "O",      # LATIN CAPITAL LETTER O WITH STROKE
    0x00DE: "TH",     # LATIN CAPITAL LETTER THORN
    0x00DF: "ss",     # LATIN SMALL LETTER SHARP S
    0x00E6: "ae",     # LATIN SMALL LETTER AE
    0x00F0: "d",      # LATIN SMALL LETTER ETH
    0x00F8: "o",      # LATIN SMALL LETTER O WITH STROKE
    0x00FE: "th",     # LATIN SMALL LETTER THORN
    0x0110: "D",      # LATIN CAPITAL LETTER D WITH STROKE
    0x0111: "d",      # LATIN SMALL LETTER D WITH STROKE
    0x0126: "H",      # LATIN CAPITAL LETTER H WITH STROKE
    0x0127: "h",      # LATIN SMALL LETTER H WITH STROKE
    0x0131: "i",      # LATIN SMALL LETTER DOTLESS I
    0x0141: "L",      # LATIN CAPITAL LETTER L WITH STROKE
    0x0142: "l",      # LATIN SMALL LETTER L WITH STROKE
    0x0152: "OE",     # LATIN CAPITAL LIGATURE OE
    0x0153: "oe",     # LATIN SMALL LIGATURE OE
    0x0166: "T",      # LATIN CAPITAL LETTER T WITH STROKE
    0x0167: "t",      # LATIN SMALL LETTER T WITH STROKE
    0x02BC: "'",      # MODIFIER LETTER APOSTROPHE
    0x02C6: "^",      # MODIFIER LETTER CIRCUMFLEX ACCENT
    0x02DC: "~",      # SMALL TILDE
    0x1E9E: "SS",     # LATIN CAPITAL LETTER SHARP S
    0x200B: "",       # ZERO WIDTH SPACE
    0x200C: "",       # ZERO WIDTH NON-JOINER
    0x200D: "",       # ZERO WIDTH JOINER
    0x2010: "-",      # HYPHEN
    0x2012: "-",      # FIGURE DASH
    0x2013: "-",      # EN DASH
    0x201A: ",",      # SINGLE LOW-9 QUOTATION MARK
    0x201B: "'",      # SINGLE HIGH-REVERSED-9 QUOTATION MARK
    0x201E: "\"",     # DOUBLE LOW-9 QUOTATION MARK
    0x201F: "\"",     # DOUBLE HIGH-REVERSED-9 QUOTATION MARK
    0x2022: "\u00B7", # BULLET -> MIDDLE DOT
    0x2028: "\n",     # LINE SEPARATOR
    0x2029: "\n",     # PARAGRAPH SEPARATOR
    0x2039: "<",      # SINGLE LEFT-POINTING ANGLE QUOTATION MARK
    0x203A: ">",      # SINGLE RIGHT-POINTING ANGLE QUOTATION MARK
    0x2044: "/",      # FRACTION SLASH
    0x2060: "",       # WORD JOINER
    0x20AC: "EUR",    # EURO SIGN
    0x2117: "(P)",    # SOUND RECORDING COPYRIGHT
    0x2122: "TM",     # TRADE MARK SIGN
    0x2212: "-",      # MINUS SIGN
    0x2215: "/",      # DIVISION SLASH
    0x2216: "\\",     # SET MINUS
}

KINDS = ("stand-in", "compat ideograph", "compatibility form", "base letter",
         "compat source", "Unihan variant")


def fail(msg):
    print(f"error: {msg}", file=sys.stderr)
    sys.exit(1)


def read_representable(path):
    """Every UCS-4 value the encoder writes: ASCII and the keys of its two
    encoding tables, as the committed file holds them."""
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except OSError as e:
        fail(f"cannot read {path}: {e}")

    def keys(name, rec):
        m = re.search(r"\b" + name + r"\[[^]]*\] = \{(.*?)\n\};", text, re.S)
        if not m:
            fail(f"no table {name} in {path}")
        found = [int(u, 16) for u in re.findall(rec, m.group(1))]
        if not found:
            fail(f"table {name} in {path} has no records")
        return found

    gb = keys("unicode_gb2312_tab", r"\{0x([0-9A-F]+),0x[0-9A-F]+,0\}")
    cns = keys("utf_cns_tab", r"\{0x([0-9A-F]+),0x[0-9A-F]+\}")
    # 0xFFFE and 0xFFFF are refused even though they are below nothing else.
    return set(range(0x80)) | set(gb) | set(cns), len(gb), len(cns)


def unihan_variants_source(directory):
    """(description, lines) of Unihan_Variants.txt, wherever the package
    keeps it."""
    names = sorted(os.listdir(directory)) if os.path.isdir(directory) else []
    for n in ("Unihan_Variants.txt", "Unihan_Variants.txt.bz2"):
        if n in names:
            path = os.path.join(directory, n)
            opener = bz2.open if n.endswith(".bz2") else open
            with opener(path, "rt", encoding="utf-8") as f:
                return path, f.read().splitlines()
    if "Unihan.zip" in names:
        path = os.path.join(directory, "Unihan.zip")
        with zipfile.ZipFile(path) as z:
            with z.open("Unihan_Variants.txt") as f:
                return (path + ":Unihan_Variants.txt",
                        io.TextIOWrapper(f, encoding="utf-8").read().splitlines())
    fail(f"no Unihan_Variants.txt in {directory}; install Debian's "
         "unicode-data package (apt-get install unicode-data)")


def read_unihan(directory):
    """(version, path, {ucs4: {field: [ucs4, ...]}})."""
    path, lines = unihan_variants_source(directory)
    version = None
    variants = collections.defaultdict(dict)
    for line in lines:
        if line.startswith("#"):
            m = re.match(r"# Unicode version: (\S+)", line)
            if m:
                version = m.group(1)
            continue
        if not line.strip():
            continue
        cp, field, value = line.split("\t", 2)
        if field not in VARIANT_FIELDS:
            continue
        # "U+4E94<kMatthews U+4E0E": sources after "<" name dictionaries.
        targets = [int(v.split("<")[0][2:], 16) for v in value.split()]
        variants[int(cp[2:], 16)][field] = targets
    if version is None:
        fail(f"{path} names no Unicode version")
    return version, path, variants


def is_key(u):
    """A character that Unicode input can hand to the library."""
    if (u < 0x80 or u > 0x10FFFF or u in (0xFEFF, 0xFFFE, 0xFFFF)
            or 0xD800 <= u <= 0xDFFF):
        return False
    return unicodedata.category(chr(u)) not in ("Cn", "Co", "Cs")


class Builder:
    def __init__(self, representable, variants):
        self.rep = representable
        self.variants = variants
        self.refused = collections.Counter()   # why a found form was dropped
        # Each character that is the NFKC form of a representable one, with
        # the lowest such one, in the BMP and anywhere.
        self.sources = {BMP_LIMIT: {}, UNICODE_LIMIT: {}}
        for r in sorted(representable):
            if r >= 0x80:
                n = unicodedata.normalize("NFKC", chr(r))
                if len(n) == 1 and n != chr(r):
                    for limit, found in self.sources.items():
                        if r < limit:
                            found.setdefault(n, chr(r))

    def writable(self, s, limit):
        """s with each character the encoder lacks replaced by its stand-in,
        or None when one has none; only values below limit are taken."""
        out = []
        for ch in s:
            u = ord(ch)
            if u in self.rep and u < limit:
                out.append(ch)
            elif u in STAND_INS:
                out.append(STAND_INS[u])
            else:
                return None
        return "".join(out)

    def usable(self, u, s):
        if s is None:
            return False
        if len(s) > MAX_VALUES:
            self.refused["longer than MAX_VALUES"] += 1
            return False
        # A space stands in for a space, not for an accent or a mark.
        if s and not s.strip(" ") and unicodedata.category(chr(u))[0] != "Z":
            self.refused["only spaces"] += 1
            return False
        return True

    def without_marks(self, ch, limit):
        d = unicodedata.normalize("NFKD", ch)
        marks = [i for i, c in enumerate(d) if unicodedata.category(c)[0] == "M"]
        if not marks or len(marks) == len(d):
            return None
        # Take marks off from the last one on, so that a letter with two
        # accents keeps the first where the encoder has that letter.
        for i in reversed(marks):
            d = d[:i] + d[i + 1:]
            s = self.writable(unicodedata.normalize("NFC", d), limit)
            if s is not None:
                return s
        return None

    def compat_source(self, ch, limit):
        return self.sources[limit].get(ch)

    def variant(self, ch, limit):
        seeds = [ch]
        n = unicodedata.normalize("NFKC", ch)
        if len(n) == 1 and n != ch:
            seeds.append(n)
        for seed in seeds:
            fields = self.variants.get(ord(seed), {})
            for field in VARIANT_FIELDS:
                for v in fields.get(field, ()):
                    if v in self.rep and v < limit:
                        return chr(v)
        return None

    def propose(self, u):
        """(kind, text) for key u, or None."""
        ch = chr(u)
        # What was written for BMP text reads back into UCS-2.
        limit = BMP_LIMIT if u < BMP_LIMIT else UNICODE_LIMIT
        if u in STAND_INS:
            s = self.writable(STAND_INS[u], limit)
            if s != STAND_INS[u]:
                fail(f"stand-in of U+{u:04X} is not representable")
            return "stand-in", s
        n = unicodedata.normalize("NFKC", ch)
        if n != ch:
            s = self.writable(n, limit)
            if self.usable(u, s):
                name = unicodedata.name(ch, "")
                kind = ("compat ideograph"
                        if name.startswith("CJK COMPATIBILITY IDEOGRAPH")
                        else "compatibility form")
                return kind, s
        s = self.without_marks(ch, limit)
        if self.usable(u, s):
            return "base letter", s
        s = self.compat_source(ch, limit)
        if self.usable(u, s):
            return "compat source", s
        s = self.variant(ch, limit)
        if self.usable(u, s):
            return "Unihan variant", s
        return None


def build(representable, variants):
    b = Builder(representable, variants)
    entries = []
    for u in range(UNICODE_LIMIT):
        if not is_key(u) or u in representable:
            continue
        p = b.propose(u)
        if p is not None:
            entries.append((u, p[0], p[1]))
    return entries, b.refused


def c_comment(u, kind, text):
    def show(s):
        return " ".join(f"U+{ord(c):04X}" for c in s) if s else "nothing"
    name = unicodedata.name(chr(u), f"U+{u:04X}")
    return f"{name} -> {show(text)} ({kind})"


def emit(entries, versions, gb_len, cns_len):
    counts = collections.Counter(k for _, k, _ in entries)
    longest = max(len(t) for _, _, t in entries)
    out = [
        "// Approximations of the transliteration library: for characters that",
        "// the ISO-2022-CN encoder cannot write, a short stand-in that it can.",
        "//",
        "// GENERATED FILE - DO NOT EDIT. Regenerate with",
        f"//     {COMMAND}",
        "// and check that it is current with the same command and --check.",
        "//",
        f"// Data: Python's unicodedata {versions['unicodedata']};",
        f"// Data: Unihan {versions['unihan']}, {versions['unihan_path']};",
        "// Data: the encoder's tables, src/encodings/ISO2022-CN_tables.gen.cpp",
        f"// Data: ({gb_len} GB 2312 and {cns_len} CNS 11643 records).",
        f"// {len(entries)} entries of at most {longest} values; by kind:",
        "//     " + ", ".join(f"{k} {counts[k]}" for k in KINDS) + ".",
        "",
        "#include \"translit/ideo_approx.h\"",
        "",
        "// Ascending by key: {key, value count, {values}}.",
        "constexpr ideo_approx_entry ideo_approx_tab[] = {",
    ]
    for u, kind, text in entries:
        vals = ",".join(f"0x{ord(c):04X}" for c in text)
        out.append(f"    {{0x{u:04X},{len(text)},{{{vals}}}}}, "
                   f"// {c_comment(u, kind, text)}")
    out += [
        "};",
        "constexpr size_t ideo_approx_tab_len = "
        "sizeof ideo_approx_tab / sizeof ideo_approx_tab[0];",
        "static_assert(ideo_approx_tab_well_formed(ideo_approx_tab, "
        "ideo_approx_tab_len));",
    ]
    return "\n".join(out) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--check", action="store_true",
                    help="compare with the committed file instead of writing")
    ap.add_argument("--output", default=OUTPUT,
                    help="file to write or compare (default: %(default)s)")
    ap.add_argument("--tables", default=TABLES,
                    help="the encoder's tables (default: %(default)s)")
    ap.add_argument("--unihan-dir", default=UNIHAN_DIR,
                    help="where Unihan lies (default: %(default)s)")
    args = ap.parse_args()

    representable, gb_len, cns_len = read_representable(args.tables)
    unihan_version, unihan_path, variants = read_unihan(args.unihan_dir)
    entries, refused = build(representable, variants)
    versions = {"unicodedata": unicodedata.unidata_version,
                "unihan": unihan_version, "unihan_path": unihan_path}
    text = emit(entries, versions, gb_len, cns_len)
    path = os.path.normpath(args.output)
    if args.check:
        try:
            with open(path, encoding="utf-8", newline="") as f:
                current = f.read()
        except OSError as e:
            fail(f"cannot read {path}: {e}")
        # Where the data came from may differ between machines; what counts
        # is that the same data gives the same entries.
        def data_only(t):
            return [l for l in t.splitlines() if not l.startswith("// Data:")]
        if data_only(current) != data_only(text):
            print(f"error: {path} is not what {COMMAND} generates from "
                  f"unicodedata {versions['unicodedata']} and Unihan "
                  f"{unihan_version}; regenerate it", file=sys.stderr)
            return 1
        if current != text:
            print(f"{path} holds the same entries; its banner names other data "
                  "versions or paths")
        print(f"{path} is up to date")
        return 0
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8", newline="") as f:
        f.write(text)
    counts = collections.Counter(k for _, k, _ in entries)
    print(f"wrote {path}: {len(entries)} entries (" +
          ", ".join(f"{k} {counts[k]}" for k in KINDS) + ")")
    if refused:
        print("forms left out: " + ", ".join(
            f"{why} {n}" for why, n in sorted(refused.items())))
    return 0


if __name__ == "__main__":
    sys.exit(main())
