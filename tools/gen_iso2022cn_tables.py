#!/usr/bin/env python3
"""Generate src/encodings/ISO2022-CN_tables.gen.cpp, the ISO-2022-CN mapping
tables, and src/encodings/ISO2022-CN_ir165.gen.cpp, the decoding table of
ISO-IR-165, from the C library's own iconv converters.

    python3 tools/gen_iso2022cn_tables.py            # (re)write the file
    python3 tools/gen_iso2022cn_tables.py --check    # compare, write nothing

Data:
  GB 2312   the cells that the "GB2312" (EUC-CN) converter decodes; each one's
            Unicode value is what "GB18030" decodes from the same two bytes
            (GB 18030 corrects a few symbols, e.g. 0xA1A4 is U+00B7), plus the
            five cells 0x577A..0x577E that GB 18030 gives private-use values.
  CNS 11643 every Unicode scalar U+0080..U+2FFFF encoded to "EUC-TW" one at a
            time; planes 1-7 and 15 are kept. U+2F958 (a compatibility
            ideograph the converter folds onto plane 6 0x4267) is dropped, and
            U+5344 gets its second code, plane 3 0x2138, after its plane 1 one.
  ISO-IR-165 every cell of the 94 x 94 set, designated with ESC $ ) E, invoked
            with SO and read by the "ISO-2022-CN-EXT" converter, with the
            value it gives (a decoding table only: the writer never
            designates the set).
The decoding tables are the inverse of the encoding tables. The encoder's
indexes are derived from them too: for the BMP, the inc it writes for every
value, with its code bytes in output order and a flag for an SO set (what the
module's fast loop and the mapping read in one lookup), and
beyond it, where each 256-value page of UCS-4 starts in the CNS table.

Every count and reference row below is checked before anything is written;
any difference stops the generator with a message and exit status 1, so the
committed tables can only ever be the checked ones. The output depends on
nothing but the converters' data and the detected library version, so a
second run reproduces the file byte for byte.
"""

import argparse
import ctypes
import ctypes.util
import os
import struct
import sys

OUTPUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir,
                      "src", "encodings", "ISO2022-CN_tables.gen.cpp")
IR165_OUTPUT = os.path.join(os.path.dirname(OUTPUT), "ISO2022-CN_ir165.gen.cpp")
COMMAND = "python3 tools/gen_iso2022cn_tables.py"

# The figures the tables must meet.
GB_SYMBOL_CELLS = 682            # rows 0x21..0x29
GB_HANZI_CELLS = 6763            # rows 0x30..0x77
GB_PUA_CELLS = {0x577A + i: 0xE810 + i for i in range(5)}
GB_RECORDS = 7450
GB_FIRST = (0x00A4, 0x2168)
GB_LAST = (0xFFE5, 0x2324)
GB_TELLING = [(0x3000, 0x2121), (0x00B7, 0x2124), (0x2014, 0x212A),
              (0xFF5E, 0x212B), (0x554A, 0x3021), (0x4E2D, 0x5650),
              (0x9F44, 0x777E)]

CNS_PLANES = (1, 2, 3, 4, 5, 6, 7, 15)
# Planes read often enough (the SO set and the SS2 set) for a dense decoding
# table beside the searched one.
CNS_DENSE_PLANES = (1, 2)
CNS_PLANE_RECORDS = {1: 5867, 2: 7650, 3: 6394, 4: 7286, 5: 8601, 6: 6385,
                     7: 6537, 15: 6721}
CNS_RECORDS = 55441
CNS_ABOVE_BMP = 30712
CNS_FIRST = (0x00A7, 0x212170)
CNS_LAST = (0x2FA1D, 0x275E4D)
CNS_TELLING = [(0x3000, 0x212121), (0x4E00, 0x214421), (0x02CA, 0x21256E),
               (0x4E0F, 0x22212D), (0x3421, 0x23343B), (0x3401, 0x242224),
               (0x20000, 0x252125), (0x3400, 0x26222C), (0x34A7, 0x275274),
               (0x3406, 0x2F216C)]
CNS_DROPPED = (0x2F958, 0x264267)
CNS_DUPLICATE = (0x5344, 0x21243F, 0x232138)
SHARED_VALUES = 5231

# Pages of 256 UCS-4 values covered by the encoder's page index.
CNS_PAGES = 0x300                # keys up to U+2FFFF

# Dense decoding table, rows 0x21..0x7E (rows from 0x78 on are empty, kept so
# that every SO set's table has one shape).
GB_ROWS, GB_COLS = 94, 94
GB_DENSE_LEN = GB_ROWS * GB_COLS


class Iconv:
    """The C library's iconv, called through ctypes."""

    def __init__(self):
        self.libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
        c = self.libc
        c.iconv_open.restype = ctypes.c_void_p
        c.iconv_open.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
        c.iconv_close.argtypes = [ctypes.c_void_p]
        pp = ctypes.POINTER(ctypes.c_char_p)
        sp = ctypes.POINTER(ctypes.c_size_t)
        c.iconv.restype = ctypes.c_size_t
        c.iconv.argtypes = [ctypes.c_void_p, pp, sp, pp, sp]
        c.gnu_get_libc_version.restype = ctypes.c_char_p
        self.version = c.gnu_get_libc_version().decode()
        self.out = ctypes.create_string_buffer(32)

    def open(self, to, frm):
        cd = self.libc.iconv_open(to.encode(), frm.encode())
        if cd is None or cd == ctypes.c_void_p(-1).value:
            sys.exit(f"error: iconv_open({to!r}, {frm!r}) failed: "
                     f"{os.strerror(ctypes.get_errno())}")
        return cd

    def close(self, cd):
        self.libc.iconv_close(cd)

    def convert(self, cd, data):
        """The whole conversion of `data`, or None when the converter refuses
        any of it. The converter is put back into its initial state first, so
        every call stands alone."""
        self.libc.iconv(cd, None, None, None, None)
        inp = ctypes.c_char_p(data)
        inleft = ctypes.c_size_t(len(data))
        outp = ctypes.cast(self.out, ctypes.c_char_p)
        outleft = ctypes.c_size_t(len(self.out))
        r = self.libc.iconv(cd, ctypes.byref(inp), ctypes.byref(inleft),
                            ctypes.byref(outp), ctypes.byref(outleft))
        if r == ctypes.c_size_t(-1).value or inleft.value:
            return None
        return self.out.raw[:len(self.out) - outleft.value]


def decode_one(iconv, cd, data):
    """The single UCS-4 value `data` decodes to, or None."""
    out = iconv.convert(cd, data)
    if out is None or len(out) != 4:
        return None
    return struct.unpack("<I", out)[0]


def build_gb(iconv, errors):
    """[(ucs4, code)] ascending by ucs4."""
    euc_cn = iconv.open("UTF-32LE", "GB2312")
    gb18030 = iconv.open("UTF-32LE", "GB18030")
    cells = {}
    for row in range(0x21, 0x7F):
        for col in range(0x21, 0x7F):
            euc = bytes([row | 0x80, col | 0x80])
            code = row << 8 | col
            if code in GB_PUA_CELLS:
                if decode_one(iconv, euc_cn, euc) is not None:
                    errors.append(f"GB2312 converter decodes 0x{code:04X}, "
                                  "expected an empty cell")
                cells[code] = decode_one(iconv, gb18030, euc)
                if cells[code] != GB_PUA_CELLS[code]:
                    errors.append(f"GB18030 decodes 0x{code:04X} to "
                                  f"{cells[code]!r}, expected "
                                  f"U+{GB_PUA_CELLS[code]:04X}")
                continue
            if decode_one(iconv, euc_cn, euc) is None:
                continue
            u = decode_one(iconv, gb18030, euc)
            if u is None:
                errors.append(f"GB18030 does not decode GB 2312 cell "
                              f"0x{code:04X} to a single character")
                continue
            cells[code] = u
    iconv.close(euc_cn)
    iconv.close(gb18030)

    plain = [c for c in cells if c not in GB_PUA_CELLS]
    symbols = sum(1 for c in plain if 0x21 <= c >> 8 <= 0x29)
    hanzi = sum(1 for c in plain if 0x30 <= c >> 8 <= 0x77)
    if symbols != GB_SYMBOL_CELLS:
        errors.append(f"GB 2312 rows 0x21-0x29: {symbols} cells, "
                      f"expected {GB_SYMBOL_CELLS}")
    if hanzi != GB_HANZI_CELLS:
        errors.append(f"GB 2312 rows 0x30-0x77: {hanzi} cells, "
                      f"expected {GB_HANZI_CELLS}")
    stray = [c for c in plain if not (0x21 <= c >> 8 <= 0x29 or
                                      0x30 <= c >> 8 <= 0x77)]
    if stray:
        errors.append(f"GB 2312 cells outside the known rows: "
                      f"{', '.join(f'0x{c:04X}' for c in stray[:10])}")

    recs = sorted((u, c) for c, u in cells.items())
    check_common("unicode_gb2312_tab", recs, GB_RECORDS, GB_FIRST, GB_LAST,
                 GB_TELLING, set(), errors)
    return recs


def build_cns(iconv, errors):
    """[(ucs4, code)] ascending by ucs4, code = (0x20 + plane) << 16 | row << 8
    | col."""
    cd = iconv.open("EUC-TW", "UTF-32LE")
    recs = []
    raw = {}
    for u in range(0x80, 0x30000):
        if 0xD800 <= u <= 0xDFFF:
            continue
        b = iconv.convert(cd, struct.pack("<I", u))
        if b is None:
            continue
        if len(b) == 2 and all(0xA1 <= x <= 0xFE for x in b):
            plane, row, col = 1, b[0] - 0x80, b[1] - 0x80
        elif (len(b) == 4 and b[0] == 0x8E and 0xA1 <= b[1] <= 0xB0 and
              all(0xA1 <= x <= 0xFE for x in b[2:])):
            plane, row, col = b[1] - 0xA0, b[2] - 0x80, b[3] - 0x80
        else:
            errors.append(f"EUC-TW gives U+{u:04X} the unexpected bytes "
                          f"{b.hex()}")
            continue
        raw[plane] = raw.get(plane, 0) + 1
        if plane in CNS_PLANES:
            recs.append((u, (0x20 + plane) << 16 | row << 8 | col))
    iconv.close(cd)

    # The two corrections, each checked to apply to what it expects.
    u, code = CNS_DROPPED
    if (u, code) in recs:
        recs.remove((u, code))
    else:
        errors.append(f"EUC-TW no longer gives U+{u:04X} 0x{code:06X}; "
                      "review the correction that drops it")
    u, first, second = CNS_DUPLICATE
    if (u, first) in recs and not any(c == second for _, c in recs):
        recs.insert(recs.index((u, first)) + 1, (u, second))
    else:
        errors.append(f"EUC-TW no longer gives U+{u:04X} 0x{first:06X} with "
                      f"0x{second:06X} free; review the added record")

    per_plane = {p: 0 for p in CNS_PLANES}
    for _, c in recs:
        per_plane[(c >> 16) - 0x20] += 1
    for p in CNS_PLANES:
        if per_plane[p] != CNS_PLANE_RECORDS[p]:
            errors.append(f"utf_cns_tab plane {p}: {per_plane[p]} records, "
                          f"expected {CNS_PLANE_RECORDS[p]}")
    above = sum(1 for u, _ in recs if u > 0xFFFF)
    if above != CNS_ABOVE_BMP:
        errors.append(f"utf_cns_tab: {above} keys above U+FFFF, "
                      f"expected {CNS_ABOVE_BMP}")
    check_common("utf_cns_tab", recs, CNS_RECORDS, CNS_FIRST, CNS_LAST,
                 CNS_TELLING, {CNS_DUPLICATE[0]}, errors)
    return recs, raw


def check_common(name, recs, count, first, last, telling, dup_keys, errors):
    if len(recs) != count:
        errors.append(f"{name}: {len(recs)} records, expected {count}")
    for (u0, _), (u1, _) in zip(recs, recs[1:]):
        if u1 < u0 or (u1 == u0 and u0 not in dup_keys):
            errors.append(f"{name}: U+{u1:04X} out of order after U+{u0:04X}")
    codes = [c for _, c in recs]
    if len(set(codes)) != len(codes):
        errors.append(f"{name}: a code occurs more than once")
    if recs and (recs[0] != first or recs[-1] != last):
        errors.append(f"{name}: keys run from U+{recs[0][0]:04X} "
                      f"(0x{recs[0][1]:X}) to U+{recs[-1][0]:04X} "
                      f"(0x{recs[-1][1]:X}), expected U+{first[0]:04X} "
                      f"(0x{first[1]:X}) to U+{last[0]:04X} (0x{last[1]:X})")
    have = set(recs)
    for u, c in telling:
        if (u, c) not in have:
            errors.append(f"{name}: no record U+{u:04X} 0x{c:X}")


# ---------------------------------------------------------------------------
# ISO-IR-165: a decoding table only, read from the C library's ISO-2022-CN-EXT
# decoder cell by cell.

IR165_CELLS = 8388
IR165_ALONE_BMP = 395            # BMP values neither GB 2312 nor CNS tables hold
IR165_TELLING = [(0x2121, 0x3000), (0x2124, 0x30FB), (0x2A21, 0x0021),
                 (0x2F21, 0x32C0), (0x3021, 0x554A), (0x5650, 0x4E2D),
                 (0x7A21, 0x4E0F), (0x7E7E, 0x9491)]
IR165_EMPTY_ROWS = (0x78, 0x79)


def build_ir165(iconv, gb, cns, errors):
    """{code: ucs4} for every cell the C library reads."""
    cd = iconv.open("UTF-32LE", "ISO-2022-CN-EXT")
    cells = {}
    for row in range(0x21, 0x7F):
        for col in range(0x21, 0x7F):
            u = decode_one(iconv, cd, b"\x1b$)E\x0e" + bytes([row, col]) + b"\x0f")
            if u is not None:
                cells[row << 8 | col] = u
    iconv.close(cd)
    if len(cells) != IR165_CELLS:
        errors.append(f"ISO-IR-165: {len(cells)} cells, expected {IR165_CELLS}")
    for code, u in IR165_TELLING:
        if cells.get(code) != u:
            errors.append(f"ISO-IR-165: 0x{code:04X} is {cells.get(code)!r}, "
                          f"expected U+{u:04X}")
    if any(c >> 8 in IR165_EMPTY_ROWS for c in cells):
        errors.append("ISO-IR-165: a cell in rows 0x78-0x79, expected none")
    if any(u == 0 or u > 0xFFFF for u in cells.values()):
        errors.append("ISO-IR-165: a value outside U+0001..U+FFFF")
    known = {u for u, _ in gb} | {u for u, _ in cns}
    alone = {u for u in cells.values() if u not in known}
    if len(alone) != IR165_ALONE_BMP:
        errors.append(f"ISO-IR-165: {len(alone)} characters in neither GB 2312 "
                      f"nor CNS 11643, expected {IR165_ALONE_BMP}")
    return cells


def emit_ir165(version, cells):
    dense = [0] * (94 * 94)
    for c, u in cells.items():
        dense[((c >> 8) - 0x21) * 94 + (c & 0xFF) - 0x21] = u
    out = [
        "// ISO-IR-165 decoding table.",
        "//",
        "// GENERATED FILE - DO NOT EDIT. Regenerate with",
        f"//     {COMMAND}",
        "// and check that it is current with the same command and --check.",
        "//",
        f"// Source: the iconv converters of the GNU C Library {version}.",
        "// Every cell of the 94 x 94 set, designated with ESC $ ) E, invoked with SO",
        "// and read by \"ISO-2022-CN-EXT\", with the value it gives:",
        f"// {len(cells)} cells, {IR165_ALONE_BMP} of whose characters neither GB 2312 nor",
        "// CNS 11643 planes 1-7 and 15 hold. The set is read, never written.",
        "",
        "#include \"encodings/ISO2022-CN.h\"",
        "",
        "// Indexed by (row - 0x21) * 94 + (col - 0x21); 0 is an empty cell.",
        "const uint16_t iso_ir165_unicode_tab[ISO_IR165_UNICODE_TAB_LEN] = {",
    ]
    for r in range(94):
        out.append(f"    // row 0x{0x21 + r:02X}")
        out += rows_of([f"0x{u:04X}," for u in dense[r * 94:(r + 1) * 94]], 12)
    out.append("};")
    return "\n".join(out) + "\n"


# ---------------------------------------------------------------------------
# Output


def rows_of(items, per_line, indent="    "):
    lines = []
    for i in range(0, len(items), per_line):
        lines.append(indent + " ".join(items[i:i + per_line]))
    return lines


def page_starts(recs, pages):
    """starts[p] = index of the first record whose key is in page p or above;
    starts[pages] = number of records."""
    starts = []
    i = 0
    for p in range(pages + 1):
        while i < len(recs) and recs[i][0] >> 8 < p:
            i += 1
        starts.append(i)
    assert starts[-1] == len(recs) and len(recs) <= 0xFFFF
    return starts


# ASCII values that have no identical form in ISO-2022-CN: SO, SI and ESC in
# the text would change a reader's shift state behind the writer's back.
ASCII_WITHOUT_FORM = (0x0E, 0x0F, 0x1B)


def cns_charset(plane_byte):
    """Charset id of a CNS plane byte (0x20 + plane): planes 1 and 2 have ids
    of their own, plane p >= 3 is id p + 2."""
    plane = plane_byte - 0x20
    return {1: 2, 2: 4}.get(plane, plane + 2)


def bmp_incs(gb, cns):
    """For every BMP value, the inc the encoder writes (charset id << 16 |
    row << 8 | col, or the ASCII value itself), 0 for none: GB 2312 first,
    else the first CNS record of the value (for U+5344 its plane 1 code).
    NUL is 0 here too; the encoder handles it before the index."""
    incs = [0] * 0x10000
    for u in range(1, 0x80):
        if u not in ASCII_WITHOUT_FORM:
            incs[u] = u
    for u, c in reversed(cns):
        if u < 0x10000:
            incs[u] = cns_charset(c >> 16) << 16 | (c & 0xFFFF)
    for u, c in gb:
        incs[u] = 1 << 16 | c
    return incs


# Charset ids of the SO sets that the encoder writes, and the bit that marks
# each of them in the BMP index.
SO_SET_FLAG = {1: 1 << 24, 2: 1 << 25}


def bmp_code(inc):
    """The BMP index entry of an inc: the bytes in the order they are written
    (row in bits 0..7 and column in bits 8..15 for a two-byte code, an ASCII
    value as itself), the charset id in bits 16..23, and for an SO set its
    own bit among bits 24..26."""
    cs = inc >> 16
    if cs == 0:
        return inc
    row, col = (inc >> 8) & 0xFF, inc & 0xFF
    return SO_SET_FLAG.get(cs, 0) | cs << 16 | col << 8 | row


def emit_bmp_index(gb, cns):
    codes = [bmp_code(inc) for inc in bmp_incs(gb, cns)]
    out = [
        "",
        "// BMP index of the encoding tables, derived from them: for UCS-4 value u",
        "// below 0x10000, iso2022cn_bmp_code[u] describes the inc the encoder",
        "// writes for u (GB 2312 first, else the first CNS record of u), 0 when u",
        "// has none; SO, SI, ESC and NUL are 0. An entry holds the code bytes in",
        "// output order (row | col << 8, or the ASCII value), the charset id << 16",
        "// and, for an SO set, its flag bit (GB 2312 1 << 24, CNS plane 1 1 << 25).",
        "// One lookup per character, for the module's fast loop.",
        "const uint32_t iso2022cn_bmp_code[0x10000] = {",
    ]
    for page in range(256):
        row = codes[page << 8:(page + 1) << 8]
        if not any(row):
            out.append(f"    // U+{page:02X}00..U+{page:02X}FF: none")
            out += rows_of(["0,"] * 256, 32)
            continue
        out.append(f"    // U+{page:02X}00..U+{page:02X}FF")
        out += rows_of([f"0x{r:07X}," for r in row], 8)
    out.append("};")
    return out


def emit(version, gb, cns, raw):
    gb_dense = [0] * GB_DENSE_LEN
    for u, c in gb:
        gb_dense[((c >> 8) - 0x21) * GB_COLS + (c & 0xFF) - 0x21] = u
    planes = {p: [] for p in CNS_PLANES}
    for u, c in cns:
        planes[(c >> 16) - 0x20].append((c & 0xFFFF, u))
    for p in CNS_PLANES:
        planes[p].sort()

    raw_counts = " ".join(f"{p}:{raw[p]}" for p in sorted(raw))
    out = [
        "// ISO-2022-CN mapping tables.",
        "//",
        "// GENERATED FILE - DO NOT EDIT. Regenerate with",
        f"//     {COMMAND}",
        "// and check that it is current with the same command and --check.",
        "//",
        f"// Source: the iconv converters of the GNU C Library {version}.",
        "// GB 2312: the cells that \"GB2312\" decodes, with the Unicode values",
        "// that \"GB18030\" gives the same bytes, plus 0x577A..0x577E -> "
        "U+E810..U+E814.",
        "// CNS 11643 planes 1-7 and 15: \"EUC-TW\" applied to every scalar",
        "// U+0080..U+2FFFF, which gives per plane",
        f"//     {raw_counts},",
        "// without U+2F958 (plane 6 0x4267) and with the second code of "
        "U+5344,",
        "// plane 3 0x2138, after its plane 1 code 0x243F.",
        "// The decoding tables are the inverse of the encoding tables.",
        "",
        "#include \"encodings/ISO2022-CN.h\"",
        "",
        f"// {len(gb)} records, ascending by UCS-4: {{UCS-4, row << 8 | col, 0}}.",
        "const gb2312_enc_rec unicode_gb2312_tab[UNICODE_GB2312_TAB_LEN] = {",
    ]
    out += rows_of([f"{{0x{u:04X},0x{c:04X},0}}," for u, c in gb], 5)
    out += [
        "};",
        "",
        f"// {len(cns)} records, ascending by UCS-4 (U+5344 twice): "
        "{UCS-4, plane byte << 16 | row << 8 | col}.",
        "const cns_enc_rec utf_cns_tab[UTF_CNS_TAB_LEN] = {",
    ]
    out += rows_of([f"{{0x{u:05X},0x{c:06X}}}," for u, c in cns], 5)
    out += [
        "};",
        "",
        "// Indexed by (row - 0x21) * 94 + (col - 0x21); 0 is an empty cell.",
        "const uint16_t gb2312_unicode_tab[GB2312_UNICODE_TAB_LEN] = {",
    ]
    for r in range(GB_ROWS):
        out.append(f"    // row 0x{0x21 + r:02X}")
        row = gb_dense[r * GB_COLS:(r + 1) * GB_COLS]
        out += rows_of([f"0x{u:04X}," for u in row], 12)
    out.append("};")
    out += emit_bmp_index(gb, cns)
    for table, recs, pages, macro in (
            ("utf_cns", cns, CNS_PAGES, "UTF_CNS_PAGES"),):
        name = f"{table}_page_start"
        out += [
            "",
            f"// Records of UCS-4 page p (values p << 8 .. p << 8 | 0xFF) in "
            f"{table}_tab:",
            "// [start[p], start[p + 1]).",
            f"const uint16_t {name}[{macro} + 1] = {{",
        ]
        out += rows_of([f"{n:5d}," for n in page_starts(recs, pages)], 16)
        out.append("};")
    for p in CNS_DENSE_PLANES:
        dense = [0] * (94 * 94)
        for k, u in planes[p]:
            assert u < 0x10000, f"plane {p} 0x{k:04X}: U+{u:X} beyond the BMP"
            dense[((k >> 8) - 0x21) * 94 + (k & 0xFF) - 0x21] = u
        out += [
            "",
            f"// CNS 11643 plane {p}, dense: indexed by (row - 0x21) * 94 + "
            "(col - 0x21);",
            "// 0 is an empty cell. Every value lies in the BMP.",
            f"const uint16_t cns{p}_unicode_tab[CNS_UNICODE_TAB_LEN] = {{",
        ]
        for r in range(94):
            out.append(f"    // row 0x{0x21 + r:02X}")
            out += rows_of([f"0x{u:04X}," for u in dense[r * 94:(r + 1) * 94]], 12)
        out.append("};")
    for p in CNS_PLANES:
        out += [
            "",
            f"// CNS 11643 plane {p}: {{row << 8 | col, UCS-4}}, ascending "
            "by key.",
            f"const cns_dec_rec cns{p}_utf_tab[{len(planes[p])}] = {{",
        ]
        out += rows_of([f"{{0x{k:04X},0x{u:05X}}}," for k, u in planes[p]], 6)
        out.append("};")
    return "\n".join(out) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--check", action="store_true",
                    help="compare with the committed file instead of writing")
    ap.add_argument("--output", default=OUTPUT,
                    help="file to write or compare (default: %(default)s)")
    ap.add_argument("--ir165-output", default=IR165_OUTPUT,
                    help="ISO-IR-165 table to write or compare "
                         "(default: %(default)s)")
    args = ap.parse_args()

    iconv = Iconv()
    errors = []
    gb = build_gb(iconv, errors)
    cns, raw = build_cns(iconv, errors)
    ir165 = build_ir165(iconv, gb, cns, errors)
    shared = len({u for u, _ in gb} & {u for u, _ in cns})
    if shared != SHARED_VALUES:
        errors.append(f"{shared} UCS-4 values in both tables, "
                      f"expected {SHARED_VALUES}")
    if errors:
        print(f"error: the C library {iconv.version} gives tables that differ "
              "from the expected ones; nothing written:", file=sys.stderr)
        for e in errors[:50]:
            print("  " + e, file=sys.stderr)
        if len(errors) > 50:
            print(f"  ... and {len(errors) - 50} more", file=sys.stderr)
        return 1

    files = [(os.path.normpath(args.output), emit(iconv.version, gb, cns, raw),
              f"{len(gb)} GB 2312 and {len(cns)} CNS 11643 records"),
             (os.path.normpath(args.ir165_output), emit_ir165(iconv.version, ir165),
              f"{len(ir165)} ISO-IR-165 cells")]
    status = 0
    for path, text, what in files:
        if args.check:
            status |= check_file(path, text, iconv.version)
        else:
            with open(path, "w", encoding="utf-8", newline="") as f:
                f.write(text)
            print(f"wrote {path}: {what} from the C library {iconv.version}")
    return status


def check_file(path, text, version):
    """0 when the file at path holds the data of text, else 1."""
    try:
        with open(path, encoding="utf-8", newline="") as f:
            current = f.read()
    except OSError as e:
        print(f"error: cannot read {path}: {e}", file=sys.stderr)
        return 1
    # The banner names the library release; another release that gives
    # the same data (every count and row was checked above) is no drift.
    def data_only(t):
        return [l for l in t.splitlines() if not l.startswith("// Source:")]
    if data_only(current) != data_only(text):
        print(f"error: {path} is not what {COMMAND} generates; "
              "regenerate it", file=sys.stderr)
        return 1
    if current != text:
        print(f"{path} holds the same data; its banner names another "
              f"C library release than {version}")
    print(f"{path} is up to date")
    return 0


if __name__ == "__main__":
    sys.exit(main())
