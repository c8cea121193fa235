"""The loops a str or bytes object is taken through, against each other: an
ASCII str goes to the UTF-8 loop as it stands, a 2-byte str to the UCS-2LE
loop, another 1-byte str widened to UCS-2LE and a 4-byte str narrowed to
UTF-16LE a block at a time; decoding writes a 2-byte str and turns to a
4-byte one at its first character beyond the BMP, each through a loop of its
own, and copies ASCII alone. Whatever the path, the same bytes, the same text
and the same errors at the same positions."""

import codecs
import random
import sys
import threading
import time
import unittest

import iso2022cn

# Characters of every sort: ASCII with and without a form, Latin-1, GB 2312,
# CNS plane 1 only, plane 2, plane 3 in the BMP, beyond the BMP (with and
# without a form), a mark, surrogates, noncharacters and characters without
# a form.
POOL = ("a", "Z", " ", "\n", "\x1b", "\x0e", "\x00", "\xe9", "\xd7", "\x85",
        "中", "文", "華", "國", "丏", "㐡", "\U0002000B", "\U00020094", "\U0001F600",
        "\ufeff", "\ud800", "\udc00", "\ufffe", "\U0001FFFE", "\u20ac")
HANDLERS = ("replace", "ignore", "backslashreplace", "xmlcharrefreplace", "namereplace",
            iso2022cn.HEX_HANDLER, "test.iso2022cn.paths")


def mark(e):
    # What it replaces, not where: the same one character at a time.
    return ("<%x>" % ord(e.object[e.start]), e.end)


codecs.register_error("test.iso2022cn.paths", mark)


def one_char_at_a_time(text, errors):
    """Each character a str of its own, so of its own kind."""
    enc = codecs.getincrementalencoder("iso-2022-cn")(errors)
    return b"".join(enc.encode(c) for c in text) + enc.encode("", True)


def strict_error(text):
    """Where encoding text raises, found a character at a time."""
    enc = codecs.getincrementalencoder("iso-2022-cn")()
    for i, c in enumerate(text):
        try:
            enc.encode(c)
        except UnicodeEncodeError:
            return i
    return None


class EncodingPaths(unittest.TestCase):
    def check(self, text, what):
        for errors in HANDLERS:
            with self.subTest(what=what, errors=errors):
                whole = text.encode("iso-2022-cn", errors)
                self.assertTrue(whole == one_char_at_a_time(text, errors))
        at = strict_error(text)
        with self.subTest(what=what, errors="strict"):
            if at is None:
                self.assertTrue(text.encode("iso-2022-cn") == one_char_at_a_time(text, "strict"))
            else:
                with self.assertRaises(UnicodeEncodeError) as cm:
                    text.encode("iso-2022-cn")
                self.assertEqual((cm.exception.start, cm.exception.end), (at, at + 1))

    def test_random_text_of_every_kind(self):
        rng = random.Random(1922)
        for length in (1, 7, 100, 2049, 9000):
            for pool in (POOL, POOL[:7], POOL[:10], POOL[:16]):  # kinds 1 (ASCII), 1, 2, 4
                text = "".join(rng.choice(pool) for _ in range(length))
                self.check(text, (length, len(pool)))

    def test_the_same_text_through_each_loop(self):
        # A text in a str of its own kind and in a wider one (a character in
        # front that the wider kind needs): the same bytes after it.
        rng = random.Random(2022)
        for pool, wider in ((POOL[:4], "\xe9"), (POOL[:4], "中"), (POOL[:10], "中"),
                            (POOL[:16], "\U0002000B")):
            text = "".join(rng.choice(pool) for _ in range(20000))
            for errors in HANDLERS[:2] + (iso2022cn.HEX_HANDLER,):
                with self.subTest(pool=len(pool), wider=wider, errors=errors):
                    enc = codecs.getincrementalencoder("iso-2022-cn")(errors)
                    expected = enc.encode(wider) + enc.encode(text, True)
                    self.assertTrue((wider + text).encode("iso-2022-cn", errors) == expected)

    def test_pairs_and_errors_at_the_blocks_ends(self):
        # A 4-byte str goes to the loop 8192 UTF-16 units at a time: a pair,
        # a surrogate code point or a character without a form at each place
        # around the end of a block.
        for tail in ("\U0002000B", "\ud800", "\u20ac", "\ufeff", "\U0002000B\U00020094"):
            for cut in range(8186, 8196):
                text = "\U00020094" + "中" * (cut - 1) + tail + "文" * 10
                self.check(text, (tail, cut))

    def test_surrogate_code_points_stay_apart(self):
        # Two surrogate code points in a row are two characters of the str,
        # not a pair.
        text = "\U0002000B\ud840\udc0b"
        with self.assertRaises(UnicodeEncodeError) as cm:
            text.encode("iso-2022-cn")
        self.assertEqual((cm.exception.start, cm.exception.end), (1, 2))
        self.assertEqual(text.encode("iso-2022-cn", "test.iso2022cn.paths"),
                         "\U0002000B<d840><dc0b>".encode("iso-2022-cn"))


class DecodingPaths(unittest.TestCase):
    def test_errors_around_the_turn_and_the_pieces(self):
        # The decoder writes a 2-byte str until the first character beyond
        # the BMP and a 4-byte one from there on: a damaged byte around the
        # turn and after it, decoded at once and a byte at a time.
        body = ("中文" * 8190 + "\U0002000B" + "華" * 9000).encode("iso-2022-cn")
        turn = body.index(b"\x1b$+I")
        places = [turn - 1, turn, turn + 8, turn + 16384, turn + 16388, len(body) - 2]
        for at in places:
            damaged = body[:at] + b"\x80" + body[at:]
            for errors in ("replace", "backslashreplace", iso2022cn.HEX_HANDLER):
                with self.subTest(at=at - turn, errors=errors):
                    whole = damaged.decode("iso-2022-cn", errors)
                    dec = codecs.getincrementaldecoder("iso-2022-cn")(errors)
                    parts = [dec.decode(damaged[i:i + 1]) for i in range(len(damaged))]
                    self.assertTrue(whole == "".join(parts) + dec.decode(b"", True))
                    self.assertIn("\U0002000B", whole)

    def test_only_g3_reaches_beyond_the_bmp(self):
        # Every character of the SO sets and of plane 2 lies in the BMP:
        # only G3 reaches beyond it.
        for head in (b"\x1b$)A\x0e", b"\x1b$)G\x0e", b"\x1b$)E\x0e", b"\x1b$*H\x1bN"):
            codes = bytes(b for a in range(0x21, 0x7F) for c in range(0x21, 0x7F) for b in (a, c))
            if head.endswith(b"\x0e"):
                text = (head + codes).decode("iso-2022-cn", "ignore")
            else:  # a single shift each
                text = b"".join(head + codes[i:i + 2]
                                for i in range(0, len(codes), 2)).decode("iso-2022-cn", "ignore")
            with self.subTest(head=head):
                self.assertGreater(len(text), 5000)
                self.assertLess(max(map(ord, text)), 0x10000)

    def test_handlers_surrogates_stay_apart(self):
        # Surrogates a handler gives are characters of their own, before the
        # text's first character beyond the BMP and after it, never joined
        # into one.
        codecs.register_error("test.iso2022cn.halves",
                              lambda e: ("\ud840" if e.start % 2 == 0 else "\udc0b", e.end))
        for head in (b"", "\U0002000B".encode("iso-2022-cn")):
            data = head + b"\x80\x80" + "\U00020094".encode("iso-2022-cn") + b"\x80\x80"
            out = data.decode("iso-2022-cn", "test.iso2022cn.halves")
            halves = [c for c in out if "\ud800" <= c <= "\udfff"]
            self.assertEqual(len(halves), 4, repr(out))
            self.assertIn("\U00020094", out)


def canonical(s):
    """The same characters in a str made afresh: of the smallest kind that
    holds them, as every str must be (a str of a wider kind compares unequal
    to it, and is larger)."""
    return s.encode("utf-32-le", "surrogatepass").decode("utf-32-le", "surrogatepass")


def byte_at_a_time(data, errors="strict"):
    dec = codecs.getincrementaldecoder("iso-2022-cn")(errors)
    return "".join(dec.decode(data[i:i + 1]) for i in range(len(data))) + dec.decode(b"", True)


class DecodedKinds(unittest.TestCase):
    """Decoding writes into the str it returns: 2-byte until the first
    character beyond the BMP, 4-byte from there on; ASCII alone in SI is
    copied as it stands. Each
    result is of the kind its largest character needs, wherever that
    character stands, whatever path the bytes take."""

    def check(self, text):
        data = text.encode("iso-2022-cn")
        # Paths to the same text: at once; a byte at a time; with hex text
        # (which the copying of ASCII leaves to the loop); after a redundant
        # SI (the same); from a bytearray.
        results = {"whole": data.decode("iso-2022-cn"),
                   "bytes": byte_at_a_time(data),
                   "hex": data.decode("iso-2022-cn", iso2022cn.HEX_HANDLER),
                   "si": (b"\x0f" + data).decode("iso-2022-cn"),
                   "bytearray": bytearray(data).decode("iso-2022-cn")}
        expected = canonical(text)
        for path, out in results.items():
            with self.subTest(text=text[-20:], path=path):
                self.assertTrue(out == expected)
                self.assertEqual(sys.getsizeof(out), sys.getsizeof(expected))

    def test_every_kind_and_its_largest_character_at_the_end(self):
        rng = random.Random(393)
        # ASCII (NUL and controls too), Latin-1 that GB 2312 holds, the BMP,
        # beyond it.
        ascii_ = "ab \n\t\x00\x7f"
        latin1 = "\xe0\xe9\xd7\xb0\xb7"
        bmp = "中文華國丏"
        beyond = "\U0002000B\U00020094"
        pools = (ascii_, ascii_ + latin1, ascii_ + latin1 + bmp)
        for length in (0, 1, 15, 16, 17, 1000, 40000):
            for pool in pools:
                body = "".join(rng.choice(pool) for _ in range(length))
                self.check(body)
                # The largest character last, or first.
                for top in (latin1[0], bmp[0], beyond[0]):
                    if ord(top) > max(map(ord, body), default=0):
                        self.check(body + top)
                        self.check(top + body)

    def test_the_4_byte_loop_agrees_with_the_2_byte_one(self):
        # After its first character beyond the BMP a text goes on into the
        # 4-byte str through a loop and run of its own; a byte at a time,
        # nearly every character goes through the 2-byte str's. Damaged text
        # of every sort of character: the same characters, the same errors.
        rng = random.Random(1922)
        chars = "ab \n\x00\xe9\xd7中文華國丏㐡\U0002000B\U00020094"
        # (No stray ESC: where a cut falls in a broken escape sequence, what
        # the error covers differs.)
        damage = (b"\x80", b"\x0e", b"\x0f", b"!", b"O", b"$", b"\xff")
        for i in range(40):
            text = "\U0002000B" + "".join(rng.choice(chars) for _ in range(rng.randrange(1, 600)))
            data = bytearray(text.encode("iso-2022-cn"))
            with self.subTest(i=i, errors="strict"):
                self.assertTrue(bytes(data).decode("iso-2022-cn") == text)
            for _ in range(rng.randrange(1, 6)):
                at = rng.randrange(len(data))
                data[at:at] = rng.choice(damage)
            data = bytes(data)
            for errors in ("replace", "ignore", "backslashreplace", iso2022cn.HEX_HANDLER):
                with self.subTest(i=i, errors=errors):
                    whole = data.decode("iso-2022-cn", errors)
                    self.assertTrue(whole == byte_at_a_time(data, errors))
                    self.assertTrue(whole == canonical(whole))

    def test_single_shifts_after_the_turn(self):
        # After the turn to UCS-4 and a handler's call, the 4-byte str's
        # loop and run take the rest: a character beyond the BMP, or one of
        # plane 3 in the BMP, at each place around 8192 bytes on.
        head = "\U00020094".encode("iso-2022-cn") + b"\x80"
        for tail in ("\U0002000B", "㐡"):
            single_shifts = set()
            for at in range(8192 - 16, 8192 + 3):
                text = "a" * (at - 7) + "中" + tail + "華" * 9000 + "x" + "文" * 20000
                body = text.encode("iso-2022-cn")
                single_shifts.add(body.index(b"\x1bO"))
                expected = canonical("\U00020094\ufffd" + text)
                with self.subTest(at=at, tail=tail):
                    out = (head + body).decode("iso-2022-cn", "replace")
                    self.assertTrue(out == expected)
                    self.assertEqual(sys.getsizeof(out), sys.getsizeof(expected))
            self.assertLessEqual({8190, 8191, 8192}, single_shifts)

    def test_a_long_read_after_the_turn(self):
        # Designations with no character between them, 40000 bytes of them
        # after the turn to UCS-4: one read, ended by the character after
        # them.
        for tail, text in ((b"\x0eVP\x0f", "中"), (b"\x1bO\x21\x21", None), (b"", "")):
            head = "\U00020094".encode("iso-2022-cn") + b"\x80"
            data = head + b"\x1b$)A\x1b$+I" * 5000 + tail
            with self.subTest(tail=tail):
                out = data.decode("iso-2022-cn", "replace")
                if text is None:
                    text = (b"\x1b$+I" + tail).decode("iso-2022-cn")
                self.assertEqual(out, "\U00020094\ufffd" + text)

    def test_hex_text_outgrows_the_str(self):
        # Hex text takes six characters a byte: the str grows, in 2 bytes
        # and in 4.
        for head in ("中", "\U0002000B"):
            data = head.encode("iso-2022-cn") + b"\x80" * 30000 + "文".encode("iso-2022-cn")
            with self.subTest(head=head):
                out = data.decode("iso-2022-cn", iso2022cn.HEX_HANDLER)
                self.assertTrue(out.startswith(head) and out.endswith("文"))
                self.assertEqual(out.count("IL--80"), 30000)
                self.assertTrue(out == canonical(out))
                self.assertTrue(out == byte_at_a_time(data, iso2022cn.HEX_HANDLER))


class StatelessCalls(unittest.TestCase):
    """str.encode and bytes.decode keep one state open from call to call:
    each call starts from it as freshly opened, whatever the last one left."""

    def test_each_call_starts_afresh(self):
        cases = [
            # (call that leaves the state elsewhere, and raises or not)
            lambda: "中丏𠀋\x85".encode("iso-2022-cn"),                 # in SO, raises
            lambda: "中IL--4".encode("iso-2022-cn", iso2022cn.RESTORE_HANDLER),  # hex pending
            lambda: "中IL--41".encode("iso-2022-cn", iso2022cn.RESTORE_HANDLER),  # raw byte
            lambda: "IL--4\x85".encode("iso-2022-cn", iso2022cn.RESTORE_HANDLER),  # raises
            lambda: b"\x1b$)A\x0eVP\x80".decode("iso-2022-cn"),         # in SO, raises
            lambda: b"\x1b$+I\x1bO".decode("iso-2022-cn", "ignore"),
        ]
        for i, call in enumerate(cases):
            with self.subTest(i=i):
                try:
                    call()
                except UnicodeError:
                    pass
                self.assertEqual("中".encode("iso-2022-cn"), b"\x1b$)A\x0eVP\x0f")
                self.assertEqual("VP".encode("iso-2022-cn"), b"VP")
                self.assertEqual("1".encode("iso-2022-cn", iso2022cn.RESTORE_HANDLER), b"1")
                self.assertEqual(b"VP".decode("iso-2022-cn"), "VP")
                fresh = codecs.getincrementaldecoder("iso-2022-cn")("replace")
                self.assertEqual(b"\x0eVP".decode("iso-2022-cn", "replace"),
                                 fresh.decode(b"\x0eVP", True))

    def test_a_handler_that_encodes_meanwhile(self):
        # The kept state is the outer call's; the inner one opens its own.
        codecs.register_error("test.iso2022cn.nested",
                              lambda e: ("[%s]" % "文".encode("iso-2022-cn").hex(), e.end))
        out = "中\x85國".encode("iso-2022-cn", "test.iso2022cn.nested")
        self.assertEqual(out.decode("iso-2022-cn"), "中[1b2429410e4e440f]國")


class Threads(unittest.TestCase):
    def test_long_conversions_in_threads(self):
        # Conversions long enough to run without the interpreter lock, in
        # several threads at once, each with its own result.
        texts = ["%d 中文\U0002000B華國\n" % i * 20000 for i in range(4)]
        results = [None] * len(texts)

        def work(i):
            enc = codecs.getincrementalencoder("iso-2022-cn")()
            data = enc.encode(texts[i], True)
            results[i] = (data, data.decode("iso-2022-cn"))

        threads = [threading.Thread(target=work, args=(i,)) for i in range(len(texts))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for i, text in enumerate(texts):
            self.assertEqual(results[i], (text.encode("iso-2022-cn"), text))

    def test_long_conversions_let_other_threads_run(self):
        # Another thread counts while a long conversion runs. With the lock
        # held throughout, it could run only when the converting thread
        # hands the lock over, a switch interval after it asked for it:
        # never within a conversion much shorter than that.
        # Long enough that a thread of a loaded machine gets its turn within
        # one call, far shorter than the switch interval all the same.
        line = "中文華國\n" * 2000000
        wide, latin = line + "\U0002000B", "caf\xe9\n" * 2000000
        data = line.encode("iso-2022-cn")
        data4 = ("\U0002000B" + line).encode("iso-2022-cn")
        cases = [("2-byte", lambda: line.encode("iso-2022-cn")),
                 ("4-byte", lambda: wide.encode("iso-2022-cn")),
                 ("Latin-1", lambda: latin.encode("iso-2022-cn")),
                 ("bytes", lambda: data.decode("iso-2022-cn")),
                 ("bytes beyond the BMP", lambda: data4.decode("iso-2022-cn"))]
        old = sys.getswitchinterval()
        sys.setswitchinterval(0.25)
        try:
            for name, convert in cases:
                with self.subTest(name):
                    counted = 0
                    for _ in range(10):  # a loaded machine may not run the thread in time
                        count, stop = [0], []

                        def spin():
                            while not stop:
                                count[0] += 1

                        t = threading.Thread(target=spin)
                        t.start()
                        while count[0] == 0:
                            time.sleep(0.001)
                        c0 = count[0]
                        convert()
                        counted = count[0] - c0
                        stop.append(True)
                        t.join()
                        if counted:
                            break
                    self.assertGreater(counted, 0)
        finally:
            sys.setswitchinterval(old)

    def test_an_object_in_use_is_refused(self):
        # A handler that calls back into the encoder that called it.
        enc = codecs.getincrementalencoder("iso-2022-cn")("test.iso2022cn.reenter")
        seen = []

        def reenter(e):
            try:
                enc.encode("x")
            except RuntimeError as r:
                seen.append(str(r))
            return ("?", e.end)

        codecs.register_error("test.iso2022cn.reenter", reenter)
        self.assertEqual(enc.encode("a\x85b", True), b"a?b")
        self.assertEqual(len(seen), 1)
        self.assertIn("in use", seen[0])
        self.assertEqual(enc.encode("c", True), b"c")  # free again after the call


if __name__ == "__main__":
    unittest.main()
