"""Every record of the mapping tables, written and read through the codec."""

import os
import re
import unittest

import iso2022cn  # noqa: F401  (registers the codec)

TABLES = os.environ.get("GI_TEST_TABLES",
                        os.path.join(os.path.dirname(__file__), "..", "..", "src", "encodings",
                                     "ISO2022-CN_tables.gen.cpp"))


def records():
    """(value, charset designation, single shift or None, row, column)."""
    with open(TABLES, encoding="utf-8") as f:
        text = f.read()
    gb = text[text.index("unicode_gb2312_tab["):text.index("utf_cns_tab[")]
    cns = text[text.index("utf_cns_tab["):]
    cns = cns[:cns.index("};")]
    out = []
    for u, code in re.findall(r"\{0x([0-9A-F]+),0x([0-9A-F]+),0\}", gb):
        c = int(code, 16)
        out.append((int(u, 16), b"\x1b$)A", None, c >> 8, c & 0xFF))
    for u, code in re.findall(r"\{0x([0-9A-F]+),0x([0-9A-F]+)\}", cns):
        c = int(code, 16)
        plane = (c >> 16) - 0x20
        if plane == 1:
            des, ss = b"\x1b$)G", None
        elif plane == 2:
            des, ss = b"\x1b$*H", b"\x1bN"
        else:
            des, ss = b"\x1b$+" + bytes([0x49 + plane - 3]), b"\x1bO"
        out.append((int(u, 16), des, ss, (c >> 8) & 0xFF, c & 0xFF))
    return out


def record_bytes(des, ss, row, col):
    if ss is None:
        return des + b"\x0e" + bytes([row, col]) + b"\x0f"
    return des + ss + bytes([row, col])


class Tables(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.records = records()

    def test_counts(self):
        self.assertEqual(len(self.records), 7450 + 55441)

    def test_every_record_read(self):
        for u, des, ss, row, col in self.records:
            data = record_bytes(des, ss, row, col)
            self.assertEqual(data.decode("iso-2022-cn"), chr(u), data)

    def test_every_character_written(self):
        # A value in more than one record is written from the first: GB 2312
        # before CNS 11643, and a lower plane before a higher one.
        first = {}
        for r in self.records:
            first.setdefault(r[0], r)
        for u, des, ss, row, col in first.values():
            self.assertEqual(chr(u).encode("iso-2022-cn"), record_bytes(des, ss, row, col),
                             hex(u))

    def test_all_of_them_as_one_text(self):
        text = "".join(chr(r[0]) for r in self.records)
        self.assertEqual(text.encode("iso-2022-cn").decode("iso-2022-cn"), text)

    def test_the_two_loops_agree(self):
        # A 2-byte str goes through the module's own UCS-2LE loop, a 4-byte
        # one through the engine's loop: one character beyond the BMP at the
        # end makes the same text take the other road, in both directions.
        bmp = "".join(chr(r[0]) for r in self.records if r[0] < 0x10000)
        text = "\n".join(bmp[i:i + 61] + " a" for i in range(0, len(bmp), 61))
        astral, astral_bytes = "\U0002000B", b"\x1b$+I\x1bO!D"
        two = text.encode("iso-2022-cn")
        four = (text + astral).encode("iso-2022-cn")
        self.assertEqual(four, two + astral_bytes)
        self.assertEqual(four.decode("iso-2022-cn"), text + astral)
        self.assertEqual(two.decode("iso-2022-cn"), text)
        for errors in ("replace", "iso2022cn-hexreplace", "backslashreplace"):
            odd = text[:5000] + "\x85\u20ac" + text[5000:10000]
            self.assertEqual((odd + astral).encode("iso-2022-cn", errors),
                             odd.encode("iso-2022-cn", errors) + astral_bytes, errors)


if __name__ == "__main__":
    unittest.main()
