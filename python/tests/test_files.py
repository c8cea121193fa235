"""Text files through open(), codecs.open() and io.TextIOWrapper, with
characters beyond U+FFFF, read back by ours and by the C library's decoder;
and the C library's encoder's output read by ours."""


import codecs
import io
import os
import shutil
import subprocess
import tempfile
import unittest

import iso2022cn  # noqa: F401  (registers the codec)

TANG = "/usr/share/games/fortunes/tang300.u8"

# Traditional and Simplified text, both planes beyond the BMP that text
# uses most (3 and 4 hold U+2xxxx), and lines that end inside SO.
SAMPLE = ("床前明月光，疑是地上霜。\n舉頭望明月，低頭思故鄉。\n"
          "𠀋𠂔 and 𥁕𤆬 in planes 3 to 15; 丏 in plane 2.\n"
          "中国 中華民國 mixed ASCII 123\n" * 20)


def real_text():
    if not os.path.exists(TANG):
        return SAMPLE
    with open(TANG, encoding="utf-8") as f:
        text = f.read()
    # The fortunes' terminal escapes and the odd character without a form
    # are left out.
    keep = {c for c in set(text) if c not in "\x1b\x0e\x0f" and
            c.encode("iso-2022-cn", "replace") != b"?" or c == "?"}
    return "".join(c for c in text if c in keep) + SAMPLE


def libc(args, data):
    return subprocess.run(["iconv"] + args, input=data, check=True, capture_output=True).stdout


class Files(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "text.cn")
        self.text = real_text()

    def tearDown(self):
        self.dir.cleanup()

    def test_open_both_ways(self):
        with open(self.path, "w", encoding="iso-2022-cn") as f:
            for line in self.text.splitlines(True):
                f.write(line)
        with open(self.path, "rb") as f:
            data = f.read()
        self.assertEqual(data, self.text.encode("iso-2022-cn"))
        self.assertTrue(all(b < 0x80 for b in data))
        with open(self.path, encoding="iso-2022-cn") as f:
            self.assertEqual(f.read(), self.text)
        with open(self.path, encoding="iso-2022-cn") as f:
            self.assertEqual(f.readlines(), self.text.splitlines(True))
        # Reading in small pieces through the incremental decoder.
        with open(self.path, encoding="iso-2022-cn", newline="") as f:
            out = []
            while True:
                part = f.read(7)
                if not part:
                    break
                out.append(part)
        self.assertEqual("".join(out), self.text)

    def test_tell_and_seek(self):
        # tell() is a decoder state (getstate); seek() brings it back.
        with open(self.path, "w", encoding="iso-2022-cn") as f:
            f.write(self.text)
        with open(self.path, encoding="iso-2022-cn") as f:
            marks = []
            while True:
                pos = f.tell()
                line = f.readline()
                if not line:
                    break
                marks.append((pos, line))
            for pos, line in reversed(marks[::7]):
                f.seek(pos)
                self.assertEqual(f.readline(), line)

    def test_codecs_open_and_text_io_wrapper(self):
        with codecs.open(self.path, "w", encoding="iso2022_cn_ext") as f:
            f.write(self.text)
        with codecs.open(self.path, "r", encoding="iso-2022-cn") as f:
            self.assertEqual(f.read(), self.text)
        raw = io.BytesIO()
        w = io.TextIOWrapper(raw, encoding="iso-2022-cn", newline="")
        w.write(self.text)
        w.flush()
        self.assertEqual(raw.getvalue(), self.text.encode("iso-2022-cn"))
        r = io.TextIOWrapper(io.BytesIO(raw.getvalue()), encoding="iso-2022-cn", newline="")
        self.assertEqual(r.read(), self.text)

    @unittest.skipUnless(shutil.which("iconv"), "no iconv(1)")
    def test_the_c_librarys_decoder_reads_ours(self):
        # The C library's decoder keeps the SO set of a run when a second one
        # is designated inside it: this text keeps to one SO set per run.
        text = ("床前明月光，疑是地上霜。\n举头望明月，低头思故乡。\n"
                "𠀋𠂔 and 𥁕 in planes 3 to 5; 丏 in plane 2.\n") * 50
        with open(self.path, "w", encoding="iso-2022-cn") as f:
            f.write(text)
        with open(self.path, "rb") as f:
            data = f.read()
        self.assertEqual(libc(["-f", "ISO-2022-CN-EXT", "-t", "UTF-8"], data).decode("utf-8"),
                         text)

    @unittest.skipUnless(shutil.which("iconv"), "no iconv(1)")
    def test_ours_reads_the_c_librarys_encoder(self):
        text = ("床前明月光，疑是地上霜。\n舉頭望明月，低頭思故鄉。\n"
                "𠀋𠂔 and 𥁕 in planes 3 to 5; 丏 in plane 2.\n") * 50
        data = libc(["-f", "UTF-8", "-t", "ISO-2022-CN-EXT"], text.encode("utf-8"))
        self.assertIn(b"\x1b$+I", data)
        with open(self.path, "wb") as f:
            f.write(data)
        with open(self.path, encoding="iso-2022-cn") as f:
            self.assertEqual(f.read(), text)
