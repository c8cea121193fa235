#!/usr/bin/env python3
"""Generate src/encodings/ISO2022-CN_tables.gen.cpp, the ISO-2022-CN mapping
tables, and src/encodings/ISO2022-CN_ir165.gen.cpp, the decoding table of
ISO-IR-165, from the C library's own iconv converters.

    python3 tools/gen_iso2022cn_tables.py            # (re)write the file
    python3 tools/gen_iso2022cn_tables.py --check    # compare, write nothing

The character-set facts (charset ids, designations, G sets and invocations,
the charset id of each CNS 11643 plane, the SO sets' flags in the BMP index
and the tables' declared lengths) are those of src/encodings/
ISO2022-CN_charsets.h, its table ISO2022CN_CHARSETS above all: the generator
compiles tools/dump_iso2022cn_charsets.cpp against that header with the C++
compiler (--cxx, else $CXX, else c++) and reads what it prints, so they are
written in one place. With --check, a C library without the converters the
tables come from, or with no iconv at all, is reported and exits with status
77 (skipped): there is nothing to compare with.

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
import errno
import os
import shlex
import subprocess
import struct
import sys
import tempfile

OUTPUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir,
                      "src", "encodings", "ISO2022-CN_tables.gen.cpp")
IR165_OUTPUT = os.path.join(os.path.dirname(OUTPUT), "ISO2022-CN_ir165.gen.cpp")
COMMAND = "python3 tools/gen_iso2022cn_tables.py"
SRC = os.path.join(os.path.dirname(OUTPUT), os.pardir)
DUMPER = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                      "dump_iso2022cn_charsets.cpp")
# Exit status of a check that cannot run for want of its data (CTest's skip).
SKIPPED = 77

# The figures the tables must meet.
GB_SYMBOL_CELLS = 682            # rows 0x21..0x29
GB_HANZI_CELLS = 6763            # rows 0x30..0x77
GB_PUA_CELLS = {0x577A + i: 0xE810 + i for i in range(5)}
GB_FIRST = (0x00A4, 0x2168)
GB_LAST = (0xFFE5, 0x2324)
GB_TELLING = [(0x3000, 0x2121), (0x00B7, 0x2124), (0x2014, 0x212A),
              (0xFF5E, 0x212B), (0x554A, 0x3021), (0x4E2D, 0x5650),
              (0x9F44, 0x777E)]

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

# The record counts of the tables, the planes that have tables and the pages
# of the encoder's page index are not figures of this script's own: they are
# the lengths ISO2022-CN_charsets.h declares (Charsets below).

# Dense decoding tables, rows 0x21..0x7E (GB 2312's rows from 0x78 on are
# empty, kept so that every SO set's table has one shape).
GB_ROWS, GB_COLS = 94, 94


class Charsets:
    """The character-set facts of src/encodings/ISO2022-CN_charsets.h, as
    tools/dump_iso2022cn_charsets.cpp prints them once compiled against it:
      rows[id]      (designation bytes, G set, invocation) of ISO2022CN_CHARSETS
      ids[name]     the named charset ids (CS_GB2312, CS_ISO_IR_165, ...)
      plane_id[p]   charset id of CNS 11643 plane p
      byte[name]    SO, SI, ESC, LF
      so_flag[id]   the flag of SO set id in the BMP index
      bound[name]   a table's declared length
      cns_table[p]  declared length of cnsP_utf_tab (the planes with tables)
      cns_dense[p]  declared length of cnsP_unicode_tab (the dense planes)"""

    def __init__(self, text):
        self.rows, self.invoked, self.ids, self.plane_id = {}, {}, {}, {}
        self.byte, self.single_shift, self.so_flag = {}, {}, {}
        self.bound, self.cns_table, self.cns_dense = {}, {}, {}
        self.so_flags = None
        keyed = {"invoked": self.invoked, "id": self.ids, "byte": self.byte,
                 "bound": self.bound}
        numbered = {"plane": self.plane_id, "single_shift": self.single_shift,
                    "so_flag": self.so_flag, "cns_table": self.cns_table,
                    "cns_dense": self.cns_dense}
        for line in text.splitlines():
            word, *args = line.split()
            if word == "charset":
                cs, *v = map(int, args)
                self.rows[cs] = (bytes(v[:4]), v[4], v[5])
            elif word in keyed:
                keyed[word][args[0]] = int(args[1])
            elif word in numbered:
                numbered[word][int(args[0])] = int(args[1])
            elif word == "so_flags":
                self.so_flags = int(args[0])
            else:
                raise ValueError(f"unknown line {line!r}")
        self.cns_planes = tuple(sorted(self.cns_table))
        self.cns_dense_planes = tuple(sorted(self.cns_dense))

    def check(self):
        """What the generator relies on, as messages; none when it holds."""
        errors = []
        count = self.ids["CS_COUNT"]
        if sorted(self.rows) != list(range(count)):
            errors.append(f"ISO2022CN_CHARSETS has rows {sorted(self.rows)}, "
                          f"expected 0..{count - 1}")
        esc = self.byte["ESC"]
        for cs, (d, g, inv) in sorted(self.rows.items()):
            if cs == self.ids["CS_ASCII"]:
                if d != bytes(4) or inv != self.invoked["INVOKED_AS_G0"]:
                    errors.append("ASCII: expected no designation, in G0")
                continue
            # ESC $ I F with I = ')' + G - 1; G1 locking-shifted by SO, G2
            # and G3 single-shifted.
            ok = (d[:2] == bytes([esc, ord("$")]) and 1 <= g <= 3 and
                  d[2] == ord(")") + g - 1 and
                  inv == self.invoked[("INVOKED_BY_SO", "INVOKED_BY_SS2",
                                       "INVOKED_BY_SS3")[g - 1]])
            if not ok:
                errors.append(f"charset {cs}: designation {d.hex()}, G set "
                              f"{g}, invocation {inv} do not agree")
            if inv == self.invoked["INVOKED_BY_SO"] and cs not in self.so_flag:
                errors.append(f"charset {cs}: an SO set without an SO flag")
        # The registered final byte of CNS 11643 plane p is 0x46 + p.
        for p, cs in sorted(self.plane_id.items()):
            if cs not in self.rows or self.rows[cs][0][3] != 0x46 + p:
                errors.append(f"CNS plane {p}: charset {cs} is not designated "
                              f"with final byte 0x{0x46 + p:02X}")
        flags = 0
        for flag in self.so_flag.values():
            if flag & (flag - 1) or flag < 1 << 24 or flags & flag:
                errors.append(f"SO flags {self.so_flag}: expected distinct "
                              "bits from bit 24 up")
            flags |= flag
        if flags != self.so_flags:
            errors.append(f"ISO2022CN_SO_FLAGS 0x{self.so_flags:X} is not the "
                          f"union 0x{flags:X} of the SO flags")
        for p in self.cns_dense_planes:
            if p not in self.cns_planes:
                errors.append(f"CNS plane {p}: a dense table but no searched one")
        dense = {"GB2312_UNICODE_TAB_LEN": GB_ROWS * GB_COLS,
                 "ISO_IR165_UNICODE_TAB_LEN": GB_ROWS * GB_COLS,
                 "ISO2022CN_BMP_CODE_LEN": 0x10000}
        dense.update({f"cns{p}_unicode_tab": GB_ROWS * GB_COLS
                      for p in self.cns_dense_planes})
        lengths = dict(self.bound)
        lengths.update({f"cns{p}_unicode_tab": n
                        for p, n in self.cns_dense.items()})
        for name, n in dense.items():
            if lengths[name] != n:
                errors.append(f"{name} is {lengths[name]}, expected {n}")
        return errors

    def designation(self, cs):
        return self.rows[cs][0]

    def so_set(self, cs):
        return self.rows[cs][2] == self.invoked["INVOKED_BY_SO"]

    def invoke(self, cs, code):
        """The bytes that designate charset cs and write the one character
        `code` (two code bytes) of it, back in the initial state after it."""
        d, g, _ = self.rows[cs]
        if self.so_set(cs):
            return d + bytes([self.byte["SO"]]) + code + bytes([self.byte["SI"]])
        return d + bytes([self.byte["ESC"], self.single_shift[g]]) + code

    def designation_text(self, cs):
        """ESC $ ) E for the designation of ISO-IR-165, and so on."""
        names = {self.byte["ESC"]: "ESC"}
        return " ".join(names.get(b, chr(b)) for b in self.designation(cs))

    def invocation_text(self, cs):
        g = self.rows[cs][1]
        if self.so_set(cs):
            return "SO"
        return f"ESC {chr(self.single_shift[g])}"

    def cns_planes_text(self):
        """The planes with tables, runs written as ranges: 1-7 and 15."""
        runs = []
        for p in self.cns_planes:
            if runs and runs[-1][1] == p - 1:
                runs[-1][1] = p
            else:
                runs.append([p, p])
        parts = [f"{a}-{b}" if a != b else f"{a}" for a, b in runs]
        return ", ".join(parts[:-1]) + " and " + parts[-1] if len(parts) > 1 \
            else parts[0]


def read_charsets(cxx):
    """Charsets of the header, read by compiling and running the dumper."""
    with tempfile.TemporaryDirectory(prefix="gen_iso2022cn_") as tmp:
        exe = os.path.join(tmp, "dump_iso2022cn_charsets")
        cmd = shlex.split(cxx) + ["-std=c++20", "-Wall", "-Wextra", "-Werror",
                                  "-I", os.path.normpath(SRC), DUMPER,
                                  "-o", exe]
        try:
            subprocess.run(cmd, check=True)
            text = subprocess.run([exe], check=True, capture_output=True,
                                  text=True).stdout
        except (OSError, subprocess.CalledProcessError) as e:
            sys.exit(f"error: cannot read the charset table through "
                     f"{' '.join(cmd)}: {e}")
    facts = Charsets(text)
    errors = facts.check()
    if errors:
        print("error: the charset facts of ISO2022-CN_charsets.h are not what "
              "the generator knows how to write tables for:", file=sys.stderr)
        for e in errors:
            print("  " + e, file=sys.stderr)
        sys.exit(1)
    return facts


class Missing(Exception):
    """The tables' data source, the C library's converters, is not there."""


class Iconv:
    """The C library's iconv, called through ctypes."""

    def __init__(self):
        name = ctypes.util.find_library("c")
        try:
            self.libc = ctypes.CDLL(name, use_errno=True)
            c = self.libc
            for needed in ("iconv_open", "iconv", "gnu_get_libc_version"):
                getattr(c, needed)
        except (OSError, TypeError, AttributeError) as e:
            raise Missing(f"no GNU C library with iconv to read ({e})")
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
            err = ctypes.get_errno()
            what = f"iconv_open({to!r}, {frm!r}) failed: {os.strerror(err)}"
            if err == errno.EINVAL:
                raise Missing(f"the C library {self.version} has no such "
                              f"converter: {what}")
            sys.exit(f"error: {what}")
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


def build_gb(iconv, facts, errors):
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
    check_common("unicode_gb2312_tab", recs,
                 facts.bound["UNICODE_GB2312_TAB_LEN"], GB_FIRST, GB_LAST,
                 GB_TELLING, set(), errors)
    return recs


def build_cns(iconv, facts, errors):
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
        if plane in facts.cns_planes:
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

    per_plane = {p: 0 for p in facts.cns_planes}
    for _, c in recs:
        per_plane[(c >> 16) - 0x20] += 1
    for p in facts.cns_planes:
        if per_plane[p] != facts.cns_table[p]:
            errors.append(f"utf_cns_tab plane {p}: {per_plane[p]} records, "
                          f"expected {facts.cns_table[p]}")
    above = sum(1 for u, _ in recs if u > 0xFFFF)
    if above != CNS_ABOVE_BMP:
        errors.append(f"utf_cns_tab: {above} keys above U+FFFF, "
                      f"expected {CNS_ABOVE_BMP}")
    check_common("utf_cns_tab", recs, facts.bound["UTF_CNS_TAB_LEN"],
                 CNS_FIRST, CNS_LAST, CNS_TELLING, {CNS_DUPLICATE[0]}, errors)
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


def build_ir165(iconv, facts, gb, cns, errors):
    """{code: ucs4} for every cell the C library reads."""
    cd = iconv.open("UTF-32LE", "ISO-2022-CN-EXT")
    cells = {}
    cs = facts.ids["CS_ISO_IR_165"]
    for row in range(0x21, 0x7F):
        for col in range(0x21, 0x7F):
            u = decode_one(iconv, cd, facts.invoke(cs, bytes([row, col])))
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


def emit_ir165(version, facts, cells):
    cs = facts.ids["CS_ISO_IR_165"]
    dense = [0] * facts.bound["ISO_IR165_UNICODE_TAB_LEN"]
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
        f"// Every cell of the 94 x 94 set, designated with "
        f"{facts.designation_text(cs)}, invoked with {facts.invocation_text(cs)}",
        "// and read by \"ISO-2022-CN-EXT\", with the value it gives:",
        f"// {len(cells)} cells, {IR165_ALONE_BMP} of whose characters neither GB 2312 nor",
        f"// CNS 11643 planes {facts.cns_planes_text()} hold. "
        "The set is read, never written.",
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


def ascii_without_form(facts):
    """ASCII values that have no identical form in ISO-2022-CN: SO, SI and ESC
    in the text would change a reader's shift state behind the writer's
    back."""
    return {facts.byte["SO"], facts.byte["SI"], facts.byte["ESC"]}


def bmp_incs(facts, gb, cns):
    """For every BMP value, the inc the encoder writes (charset id << 16 |
    row << 8 | col, or the ASCII value itself), 0 for none: GB 2312 first,
    else the first CNS record of the value (for U+5344 its plane 1 code).
    NUL is 0 here too; the encoder handles it before the index."""
    incs = [0] * 0x10000
    without_form = ascii_without_form(facts)
    for u in range(1, 0x80):
        if u not in without_form:
            incs[u] = u
    # The plane byte of a CNS code is 0x20 + plane.
    for u, c in reversed(cns):
        if u < 0x10000:
            incs[u] = facts.plane_id[(c >> 16) - 0x20] << 16 | (c & 0xFFFF)
    for u, c in gb:
        incs[u] = facts.ids["CS_GB2312"] << 16 | c
    return incs


def bmp_code(facts, inc):
    """The BMP index entry of an inc: the bytes in the order they are written
    (row in bits 0..7 and column in bits 8..15 for a two-byte code, an ASCII
    value as itself), the charset id in bits 16..23, and for an SO set its
    own bit among bits 24..26."""
    cs = inc >> 16
    if cs == facts.ids["CS_ASCII"]:
        return inc
    row, col = (inc >> 8) & 0xFF, inc & 0xFF
    flag = facts.so_flag[cs] if facts.so_set(cs) else 0
    return flag | cs << 16 | col << 8 | row


def emit_bmp_index(facts, gb, cns):
    codes = [bmp_code(facts, inc) for inc in bmp_incs(facts, gb, cns)]
    def flag_bit(cs):
        return facts.so_flag[cs].bit_length() - 1
    gb_bit = flag_bit(facts.ids["CS_GB2312"])
    cns1_bit = flag_bit(facts.plane_id[1])
    out = [
        "",
        "// BMP index of the encoding tables, derived from them: for UCS-4 value u",
        "// below 0x10000, iso2022cn_bmp_code[u] describes the inc the encoder",
        "// writes for u (GB 2312 first, else the first CNS record of u), 0 when u",
        "// has none; SO, SI, ESC and NUL are 0. An entry holds the code bytes in",
        "// output order (row | col << 8, or the ASCII value), the charset id << 16",
        f"// and, for an SO set, its flag bit (GB 2312 1 << {gb_bit}, CNS plane 1 "
        f"1 << {cns1_bit}).",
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


def emit(version, facts, gb, cns, raw):
    gb_dense = [0] * facts.bound["GB2312_UNICODE_TAB_LEN"]
    for u, c in gb:
        gb_dense[((c >> 8) - 0x21) * GB_COLS + (c & 0xFF) - 0x21] = u
    planes = {p: [] for p in facts.cns_planes}
    for u, c in cns:
        planes[(c >> 16) - 0x20].append((c & 0xFFFF, u))
    for p in facts.cns_planes:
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
        f"// CNS 11643 planes {facts.cns_planes_text()}: "
        "\"EUC-TW\" applied to every scalar",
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
    out += emit_bmp_index(facts, gb, cns)
    for table, recs, pages, macro in (
            ("utf_cns", cns, facts.bound["UTF_CNS_PAGES"], "UTF_CNS_PAGES"),):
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
    for p in facts.cns_dense_planes:
        dense = [0] * facts.cns_dense[p]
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
    for p in facts.cns_planes:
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
    ap.add_argument("--cxx", default=os.environ.get("CXX") or "c++",
                    help="C++ compiler that reads the charset table "
                         "(default: $CXX, else %(default)s)")
    args = ap.parse_args()

    facts = read_charsets(args.cxx)
    errors = []
    try:
        iconv = Iconv()
        gb = build_gb(iconv, facts, errors)
        cns, raw = build_cns(iconv, facts, errors)
        ir165 = build_ir165(iconv, facts, gb, cns, errors)
    except Missing as e:
        if args.check:
            print(f"skipped: {e}; the tables cannot be checked here")
            return SKIPPED
        print(f"error: {e}; nothing written", file=sys.stderr)
        return 1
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

    files = [(os.path.normpath(args.output),
              emit(iconv.version, facts, gb, cns, raw),
              f"{len(gb)} GB 2312 and {len(cns)} CNS 11643 records"),
             (os.path.normpath(args.ir165_output),
              emit_ir165(iconv.version, facts, ir165),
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
