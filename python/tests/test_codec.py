"""The codec protocol as Python's own codec tests exercise it: stateless,
incremental and stream use, the same result whatever the pieces, the state
across calls, and every error handler with its positions."""

import codecs
import io
import os
import unittest

import iso2022cn

# ASCII; GB 2312; CNS plane 1 after GB 2312 in one SO; plane 2 (ESC N);
# planes 3 and 4 (ESC O), one of them beyond U+FFFF; line ends under a set.
TEXT = ("Hello, 中文 world.\n中華民國 (CNS 11643) and 中国 (GB 2312).\n"
        "丏 and 㐡 need single shifts; 𠀋 and 𠂔 lie beyond the BMP.\n"
        "末行沒有換行符")
# The same text's bytes, as the writer lays them out (checked by the C
# library's decoder in test_email and test_files).
TEXT_BYTES = TEXT.encode("iso-2022-cn")


def pieces(seq, size):
    return [seq[i:i + size] for i in range(0, len(seq), size)]


class Registration(unittest.TestCase):
    def test_names(self):
        for name in ("iso-2022-cn", "iso2022_cn", "ISO-2022-CN", "iso_2022_cn",
                     "iso-2022-cn-ext", "iso2022_cn_ext", "ISO2022CN", "csISO2022CN",
                     "ISO 2022 CN EXT"):
            with self.subTest(name=name):
                self.assertEqual(codecs.lookup(name).name, "iso2022_cn")
        self.assertRaises(LookupError, codecs.lookup, "iso-2022-cnx")

    def test_text_and_bytes_methods(self):
        self.assertEqual(TEXT.encode("iso2022_cn_ext").decode("iso-2022-cn"), TEXT)
        self.assertEqual(str(TEXT_BYTES, "iso-2022-cn-ext"), TEXT)
        self.assertEqual(codecs.encode(TEXT, "iso-2022-cn"), TEXT_BYTES)
        self.assertEqual(codecs.decode(bytearray(TEXT_BYTES), "iso-2022-cn"), TEXT)
        self.assertEqual(codecs.decode(memoryview(TEXT_BYTES), "iso-2022-cn"), TEXT)

    def test_known_bytes(self):
        self.assertEqual("A中B".encode("iso-2022-cn"), b"A\x1b$)A\x0eVP\x0fB")
        self.assertEqual("丏".encode("iso-2022-cn"), b"\x1b$*H\x1bN!-")
        self.assertEqual("\U0002000B".encode("iso-2022-cn"), b"\x1b$+I\x1bO!D")
        self.assertEqual("中".encode("iso-2022-cn"), b"\x1b$)A\x0eVP\x0f")  # closed
        self.assertEqual("".encode("iso-2022-cn"), b"")
        self.assertEqual(b"".decode("iso-2022-cn"), "")

    def test_stateless_lengths(self):
        info = codecs.lookup("iso-2022-cn")
        self.assertEqual(info.encode(TEXT), (TEXT_BYTES, len(TEXT)))
        self.assertEqual(info.decode(TEXT_BYTES), (TEXT, len(TEXT_BYTES)))


class Kinds(unittest.TestCase):
    """PEP 393: a str of each kind, and a change of kind between calls."""

    def test_each_kind_gives_the_same_bytes(self):
        # Latin-1 é and × are GB 2312; the 2- and 4-byte forms of one text
        # differ only in the characters only they can hold.
        for tail in ("", "中", "\U0002000B"):
            text = "caf\xe9 \xd7 2 \x85" + tail
            with self.subTest(tail=tail):
                head = "caf\xe9 \xd7 2 \x85".encode("iso-2022-cn", "replace")
                out = text.encode("iso-2022-cn", "replace")
                self.assertEqual(out[:len(head) - 1], head[:-1])  # all but the closing SI
                self.assertEqual(text.encode("iso-2022-cn", iso2022cn.HEX_HANDLER)
                                 .decode("iso-2022-cn"),
                                 text.replace("\x85", "NI--85NI--00"))

    def test_latin1_longer_than_a_chunk(self):
        text = "\xe9\xe0ab\n" * 3000
        self.assertEqual(text.encode("iso-2022-cn").decode("iso-2022-cn"), text)

    def test_restoration_across_the_widening_chunks(self):
        # A Latin-1 str is widened 2048 characters at a time: hex text cut
        # by a chunk's end is restored all the same.
        for cut in range(2040, 2050):
            text = "\xe9" * cut + "IL--41IL--1b" + "\xe9"
            out = text.encode("iso-2022-cn", iso2022cn.RESTORE_HANDLER)
            self.assertIn(b"A\x1b", out, cut)
            self.assertEqual(out.count(b"IL"), 0, cut)

    def test_decoding_beyond_the_bmp_in_pieces(self):
        # After its first character beyond the BMP the decoder goes on a
        # piece at a time, through the UCS-2 loop where it can: the same
        # bytes behind such a character or behind "A" decode alike, with
        # errors anywhere, around the pieces' ends too.
        body = ("中文字" * 500 + "\n國\U0002000B丏" * 3 + "末" * 900).encode("iso-2022-cn")
        for at in list(range(1000, 1040)) + list(range(2030, 2060)) + [len(body) - 1]:
            damaged = body[:at] + b"\x80" + body[at:]
            for errors in ("replace", iso2022cn.HEX_HANDLER, "backslashreplace"):
                astral = (b"\x1b$+I\x1bO!D" + damaged).decode("iso-2022-cn", errors)
                plain = (b"A" + damaged).decode("iso-2022-cn", errors)
                self.assertEqual(astral[1:], plain[1:], (at, errors))
                self.assertEqual(astral[0], "\U0002000B")
        # A character with more designations in front of it than a piece.
        data = b"\x1b$+I\x1bO!D" + b"\x1b$)A" * 700 + b"\x0eVP\x0f"
        self.assertEqual(data.decode("iso-2022-cn"), "\U0002000B中")

    def test_kind_changes_between_calls(self):
        enc = codecs.getincrementalencoder("iso-2022-cn")()
        parts = ["ab\xe9", "中文", "\U0002000B丏", "x\xe9", "末"]
        out = b"".join(enc.encode(p) for p in parts) + enc.encode("", True)
        self.assertEqual(out, "".join(parts).encode("iso-2022-cn"))

    def test_decoding_turns_to_ucs4_mid_text(self):
        text = "中" * 5000 + "\U0002000B" + "文" * 5000
        self.assertEqual(text.encode("iso-2022-cn").decode("iso-2022-cn"), text)


class Incremental(unittest.TestCase):
    def test_encoder_pieces_of_every_size(self):
        for size in range(1, len(TEXT) + 1):
            enc = codecs.getincrementalencoder("iso-2022-cn")()
            out = b"".join(enc.encode(p) for p in pieces(TEXT, size)) + enc.encode("", True)
            self.assertEqual(out, TEXT_BYTES, size)

    def test_decoder_pieces_of_every_size(self):
        for size in range(1, len(TEXT_BYTES) + 1):
            dec = codecs.getincrementaldecoder("iso-2022-cn")()
            out = "".join(dec.decode(p) for p in pieces(TEXT_BYTES, size)) + dec.decode(b"", True)
            self.assertEqual(out, TEXT, size)

    def test_encoder_state_carried_to_a_fresh_encoder(self):
        for cut in range(len(TEXT) + 1):
            enc = codecs.getincrementalencoder("iso-2022-cn")()
            head = enc.encode(TEXT[:cut])
            other = codecs.getincrementalencoder("iso-2022-cn")()
            other.setstate(enc.getstate())
            self.assertEqual(head + other.encode(TEXT[cut:], True), TEXT_BYTES, cut)

    def test_decoder_state_carried_to_a_fresh_decoder(self):
        for cut in range(len(TEXT_BYTES) + 1):
            dec = codecs.getincrementaldecoder("iso-2022-cn")()
            head = dec.decode(TEXT_BYTES[:cut])
            other = codecs.getincrementaldecoder("iso-2022-cn")()
            other.setstate(dec.getstate())
            self.assertEqual(head + other.decode(TEXT_BYTES[cut:], True), TEXT, cut)

    def test_initial_state_is_zero(self):
        enc = codecs.getincrementalencoder("iso-2022-cn")()
        dec = codecs.getincrementaldecoder("iso-2022-cn")()
        self.assertEqual(enc.getstate(), 0)
        self.assertEqual(dec.getstate(), (b"", 0))
        enc.encode("中")
        dec.decode(b"\x1b$)A\x0eV")
        self.assertNotEqual(enc.getstate(), 0)
        # The designation and SO may be kept as bytes or, once read, in the
        # flags: either way the state carries the text on.
        state = dec.getstate()
        self.assertNotEqual(state, (b"", 0))
        self.assertTrue(b"\x1b$)A\x0eV".endswith(state[0]), state)
        other = codecs.getincrementaldecoder("iso-2022-cn")()
        other.setstate(state)
        self.assertEqual(other.decode(b"P\x0f", True), "中")
        # reset() returns the bytes that would have closed the text.
        self.assertEqual(enc.reset(), b"\x0f")
        self.assertEqual(enc.reset(), b"")
        dec.reset()
        self.assertEqual(enc.getstate(), 0)
        self.assertEqual(dec.getstate(), (b"", 0))
        # After reset nothing is owed: no closing SI.
        self.assertEqual(enc.encode("", True), b"")

    def test_final_closes_and_reset_forgets(self):
        enc = codecs.getincrementalencoder("iso-2022-cn")()
        self.assertEqual(enc.encode("中"), b"\x1b$)A\x0eVP")
        self.assertEqual(enc.encode("", True), b"\x0f")
        # Designations are forgotten after the closing: the next text starts afresh.
        self.assertEqual(enc.encode("中", True), b"\x1b$)A\x0eVP\x0f")

    def test_bad_states_are_refused(self):
        enc = codecs.getincrementalencoder("iso-2022-cn")()
        dec = codecs.getincrementaldecoder("iso-2022-cn")()
        # A pending hex character that is no printable ASCII (0x85).
        for bad in (-1, 1 << 70, 3 << 2, 31 << 2, 1 << 9 | 0x85 << 12):
            self.assertRaises((ValueError, OverflowError), enc.setstate, bad)
        for bad in (-1, 1 << 11, 4 << 4):
            self.assertRaises((ValueError, OverflowError), dec.setstate, (b"", bad))

    def test_pieces_with_errors_equal_one_piece(self):
        damaged = (b"A\x80\x1b$)A\x0eVP\nB\x1b$)Z\x1b$*H\x1bN!-\x1bN\xff"
                   b"\x1b$+I\x1bO!D\x0e\x7f\x7f\x0f\x1b$)A\x0eV")
        text = "a\x85中\ud800\ufeff丏\U0002000B\x1b文\u20ac" * 3
        for errors in ("replace", "ignore", "backslashreplace", iso2022cn.HEX_HANDLER,
                       "test.iso2022cn.collect"):
            collect.seen = []
            whole = damaged.decode("iso-2022-cn", errors)
            encoded = text.encode("iso-2022-cn", errors)
            for size in range(1, len(damaged) + 1):
                dec = codecs.getincrementaldecoder("iso-2022-cn")(errors)
                out = "".join(dec.decode(p) for p in pieces(damaged, size))
                out += dec.decode(b"", True)
                if errors != "test.iso2022cn.collect":  # positions count from each piece
                    self.assertEqual(out, whole, (errors, size))
            for size in range(1, len(text) + 1):
                enc = codecs.getincrementalencoder("iso-2022-cn")(errors)
                out = b"".join(enc.encode(p) for p in pieces(text, size)) + enc.encode("", True)
                if errors != "test.iso2022cn.collect":
                    self.assertEqual(out, encoded, (errors, size))

    def test_incomplete_end(self):
        dec = codecs.getincrementaldecoder("iso-2022-cn")()
        self.assertEqual(dec.decode(b"A\x1b$"), "A")
        with self.assertRaises(UnicodeDecodeError) as cm:
            dec.decode(b"", True)
        self.assertEqual((cm.exception.start, cm.exception.end), (0, 2))
        self.assertEqual(cm.exception.reason, "incomplete multibyte sequence")
        self.assertEqual(b"A\x1b$)A\x0eV".decode("iso-2022-cn", "replace"), "A\ufffd")
        self.assertEqual(b"A\x1b$".decode("iso-2022-cn", "ignore"), "A")

    def test_restoration_pending_across_calls(self):
        enc = codecs.getincrementalencoder("iso-2022-cn")(iso2022cn.RESTORE_HANDLER)
        out = enc.encode("AIL--4")
        state = enc.getstate()
        other = codecs.getincrementalencoder("iso-2022-cn")(iso2022cn.RESTORE_HANDLER)
        other.setstate(state)
        self.assertEqual(out + other.encode("1B", True), b"AAB")
        enc2 = codecs.getincrementalencoder("iso-2022-cn")(iso2022cn.RESTORE_HANDLER)
        self.assertEqual(enc2.encode("IL--4") + enc2.encode("", True), b"IL--4")


class Streams(unittest.TestCase):
    def test_reader_sizes(self):
        for size in (1, 2, 3, 5, 7, 16, -1):
            reader = codecs.getreader("iso-2022-cn")(io.BytesIO(TEXT_BYTES))
            out = []
            while True:
                part = reader.read(size)
                if not part:
                    break
                out.append(part)
                if size == -1:
                    continue
            self.assertEqual("".join(out), TEXT, size)

    def test_reader_lines(self):
        reader = codecs.getreader("iso-2022-cn")(io.BytesIO(TEXT_BYTES))
        self.assertEqual(reader.readlines(), TEXT.splitlines(True))
        for size in (None, 1, 2, 5, 10, 100):
            reader = codecs.getreader("iso-2022-cn")(io.BytesIO(TEXT_BYTES))
            lines = []
            while True:
                line = reader.readline(size)
                if not line:
                    break
                lines.append(line)
            self.assertEqual("".join(lines), TEXT, size)
        reader = codecs.getreader("iso-2022-cn")(io.BytesIO(TEXT_BYTES))
        self.assertEqual([reader.readline(keepends=False) for _ in range(4)],
                         TEXT.splitlines())

    def test_writer_pieces_and_reset(self):
        for size in (1, 3, 10):
            raw = io.BytesIO()
            writer = codecs.getwriter("iso-2022-cn")(raw)
            for p in pieces(TEXT, size):
                writer.write(p)
            writer.reset()
            self.assertEqual(raw.getvalue(), TEXT_BYTES, size)
        raw = io.BytesIO()
        writer = codecs.getwriter("iso-2022-cn")(raw)
        writer.writelines(["中", "文"])
        writer.reset()
        self.assertEqual(raw.getvalue(), "中文".encode("iso-2022-cn"))

    def test_reader_writer_pair(self):
        raw = io.BytesIO()
        rw = codecs.StreamReaderWriter(raw, *codecs.lookup("iso-2022-cn")[2:4])
        rw.write(TEXT)
        rw.reset()
        rw.seek(0)
        self.assertEqual(rw.read(), TEXT)


def collect(exc):
    """A handler of our own: records what it was given."""
    collect.seen.append((type(exc), exc.start, exc.end, exc.object[exc.start:exc.end]))
    return ("<%d:%d>" % (exc.start, exc.end), exc.end)


codecs.register_error("test.iso2022cn.collect", collect)
codecs.register_error("test.iso2022cn.bytes", lambda e: (b"\x1b$)A", e.end))


def back_once(exc, calls=[]):
    """Goes back one character the first time, on past the error after."""
    calls.append(exc.start)
    return ("*", exc.start - 1 if len(calls) == 1 else exc.end)


codecs.register_error("test.iso2022cn.back", back_once)
codecs.register_error("test.iso2022cn.skip2", lambda e: ("", -1))
codecs.register_error("test.iso2022cn.far", lambda e: ("", 10 ** 6))


class EncodeErrors(unittest.TestCase):
    # Unrepresentable and illegal characters in each kind of str, and where.
    POSITIONS = [
        ("\x85", 0, "character without a form in ISO-2022-CN"),
        ("ab\x85cd", 2, None),
        ("中\u0085文", 1, None),
        ("中\U0002000B\u0085", 2, None),
        ("a\x1b", 1, None),             # ESC, SO, SI would switch a reader's state
        ("a\x0eb\x0f", 1, None),
        ("中\ud800", 1, "surrogates not allowed"),
        ("\U0002000B\udc00", 1, "surrogates not allowed"),
        ("a\ufeff", 1, None),           # a character here, not a byte-order mark
        ("\ufeffa", 0, None),
        ("中" * 21 + "\ufeff" + "文" * 9, 21, None),
        ("\U0002000B" * 9 + "\ufeff", 9, None),
        ("a\ufffe", 1, None),
        ("\U00020000\U000E0001", 1, None),
    ]

    def test_strict_positions(self):
        for text, start, reason in self.POSITIONS:
            with self.subTest(text=text):
                with self.assertRaises(UnicodeEncodeError) as cm:
                    text.encode("iso-2022-cn")
                e = cm.exception
                self.assertEqual((e.encoding, e.object, e.start, e.end),
                                 ("iso2022_cn", text, start, start + 1))
                if reason:
                    self.assertEqual(e.reason, reason)

    def test_handlers(self):
        text = "a中\x85\ufeff\ud800\U0002000B€b"
        rows = [
            ("replace", "a中???𠀋?b"),
            ("ignore", "a中𠀋b"),
            ("backslashreplace", "a中\\x85\\ufeff\\ud800𠀋\\u20acb"),
            ("xmlcharrefreplace", "a中&#133;&#65279;&#55296;𠀋&#8364;b"),
            (iso2022cn.HEX_HANDLER, "a中NI--85NI--00NI--FFNI--FEIL--00IL--D8𠀋NI--ACNI--20b"),
        ]
        for errors, expected in rows:
            with self.subTest(errors=errors):
                out = text.encode("iso-2022-cn", errors)
                self.assertEqual(out.decode("iso-2022-cn"), expected)
        self.assertEqual("a\x85€b".encode("iso-2022-cn", "namereplace").decode("iso-2022-cn"),
                         "a\\x85\\N{EURO SIGN}b")

    def test_handlers_of_our_names_agree_with_other_codecs(self):
        # The registered functions give what the engine gives, for a codec
        # that calls them.
        text = "a\x85€\U0002000B"
        ours = text.encode("iso-2022-cn", iso2022cn.HEX_HANDLER).decode("iso-2022-cn")
        theirs = text.encode("ascii", iso2022cn.HEX_HANDLER).decode("ascii")
        self.assertEqual(ours.replace("𠀋", ""), theirs.replace("NI--40NI--D8NI--0BNI--DC", ""))
        # Decoding shows the shift the bytes were read under as well.
        self.assertEqual(b"a\x80b".decode("iso-2022-cn", iso2022cn.HEX_HANDLER), "aIL--0FIL--80b")
        self.assertEqual(b"a\x80b".decode("ascii", iso2022cn.HEX_HANDLER), "aIL--80b")
        self.assertRaises(TypeError, b"\x80".decode, "ascii", iso2022cn.TRANSLIT_HANDLER)
        self.assertRaises(UnicodeEncodeError, "\x85".encode, "ascii", iso2022cn.RESTORE_HANDLER)

    def test_custom_handler_sees_each_error(self):
        collect.seen = []
        text = "ab\x85中\u20ac\U0002000B\ud800"
        out = text.encode("iso-2022-cn", "test.iso2022cn.collect").decode("iso-2022-cn")
        self.assertEqual(out, "ab<2:3>中<4:5>𠀋<6:7>")
        self.assertEqual(collect.seen, [(UnicodeEncodeError, 2, 3, "\x85"),
                                        (UnicodeEncodeError, 4, 5, "\u20ac"),
                                        (UnicodeEncodeError, 6, 7, "\ud800")])

    def test_handler_positions_and_results(self):
        # Bytes go out raw, and the next character designates afresh.
        self.assertEqual("中\x85文".encode("iso-2022-cn", "test.iso2022cn.bytes"),
                         b"\x1b$)A\x0eVP\x0f\x1b$)A\x1b$)A\x0eND\x0f")
        # Back to an earlier position: the text from there is written again.
        self.assertEqual("ab\x85".encode("iso-2022-cn", "test.iso2022cn.back"), b"ab*b*")
        # A negative position counts from the end.
        self.assertEqual("a\x85bc".encode("iso-2022-cn", "test.iso2022cn.skip2"), b"ac")
        self.assertRaises(IndexError, "a\x85b".encode, "iso-2022-cn", "test.iso2022cn.far")
        self.assertRaises(LookupError, "a\x85b".encode, "iso-2022-cn", "no such handler")
        # A replacement without a form is an error of its own.
        codecs.register_error("test.iso2022cn.bad", lambda e: ("\x85", e.end))
        self.assertRaises(UnicodeEncodeError, "a\x85".encode, "iso-2022-cn", "test.iso2022cn.bad")

    def test_replacement_through_the_same_writer(self):
        codecs.register_error("test.iso2022cn.han", lambda e: ("文", e.end))
        self.assertEqual("中\x85".encode("iso-2022-cn", "test.iso2022cn.han"),
                         "中文".encode("iso-2022-cn"))

    def test_hex_restoration(self):
        damaged = b"A\x1b$)A\x0eVP\x80\x0fB\x85"
        text = damaged.decode("iso-2022-cn", iso2022cn.HEX_HANDLER)
        self.assertEqual(text, "A中IL--1BIL--24IL--29IL--41IL--0EIL--80BIL--0FIL--85")
        back = text.encode("iso-2022-cn", iso2022cn.RESTORE_HANDLER)
        # The illegal bytes come back raw, with the designation and shift
        # they were read under; read again, they show the same hex text.
        self.assertIn(b"\x1b$)A\x0e\x80", back)
        self.assertEqual(back.decode("iso-2022-cn", iso2022cn.HEX_HANDLER), text)
        self.assertEqual("AIL--41NI--42".encode("iso-2022-cn", iso2022cn.RESTORE_HANDLER),
                         b"AAB")
        self.assertEqual("IL--4G".encode("iso-2022-cn", iso2022cn.RESTORE_HANDLER), b"IL--4G")
        self.assertRaises(UnicodeEncodeError, "IL--41\x85".encode, "iso-2022-cn",
                          iso2022cn.RESTORE_HANDLER)

    @unittest.skipUnless(os.environ.get("GI_TEST_TRANSLIT"), "no transliteration library given")
    def test_transliteration(self):
        iso2022cn._codec._set_translit_library(os.environ["GI_TEST_TRANSLIT"])
        self.assertEqual(iso2022cn._codec.transliterate("\xa9"), "(C)")
        self.assertEqual("\xa9 \xa0x\ud800".encode("iso-2022-cn", iso2022cn.TRANSLIT_HANDLER),
                         b"(C)  x?")
        self.assertEqual("\xa9".encode("ascii", iso2022cn.TRANSLIT_HANDLER), b"(C)")
        self.assertEqual("\xad|".encode("iso-2022-cn", iso2022cn.TRANSLIT_HANDLER), b"|")


class DecodeErrors(unittest.TestCase):
    ROWS = [
        # (bytes, start, end)
        (b"A\x80B", 1, 2),
        (b"A\x1b$)A\x0eVP\nB", 8, 9),      # a line feed in SO
        # The designations and shifts in front of the character are not
        # part of its error, wherever the input was cut.
        (b"A\x1b$)A\x0eV\x80", 6, 8),
        (b"\x1b$)Z", 0, 4),
        (b"A\x1bN!-", 1, 3),               # a single shift with no G2 designated
        (b"A\x1b$)A\x0e\x7f\x7f\x0f", 6, 7),
        (b"A\x1b$)A\x0eVP\x7f\x7f", 8, 9),
    ]

    def test_strict_positions(self):
        for data, start, end in self.ROWS:
            with self.subTest(data=data):
                with self.assertRaises(UnicodeDecodeError) as cm:
                    data.decode("iso-2022-cn")
                e = cm.exception
                self.assertEqual((e.encoding, e.object, e.start), ("iso2022_cn", data, start))
                self.assertGreater(e.end, start)
                self.assertEqual(e.end, end)

    def test_handlers(self):
        collect.seen = []
        data = b"a\x80\x1b$)A\x0eVP\x0f\xffb"
        rows = [
            ("replace", "a\ufffd中\ufffdb"),
            ("ignore", "a中b"),
            ("backslashreplace", "a\\x80中\\xffb"),
            ("surrogateescape", "a\udc80中\udcffb"),
            ("test.iso2022cn.collect", "a<1:2>中<10:11>b"),
        ]
        for errors, expected in rows:
            with self.subTest(errors=errors):
                self.assertEqual(data.decode("iso-2022-cn", errors), expected)
        self.assertRaises(TypeError, data.decode, "iso-2022-cn", "xmlcharrefreplace")
        self.assertRaises(TypeError, data.decode, "iso-2022-cn", iso2022cn.TRANSLIT_HANDLER)

    def test_handler_positions(self):
        codecs.register_error("test.iso2022cn.dskip", lambda e: ("#", e.end + 1))
        self.assertEqual(b"a\x80bc".decode("iso-2022-cn", "test.iso2022cn.dskip"), "a#c")
        self.assertRaises(IndexError, b"a\x80".decode, "iso-2022-cn", "test.iso2022cn.far")
        codecs.register_error("test.iso2022cn.astral", lambda e: ("\U0002000B", e.end))
        self.assertEqual(b"\x1b$)A\x0eVP\x80VP".decode("iso-2022-cn", "test.iso2022cn.astral"),
                         "中\U0002000B中")

    def test_incremental_errors_at_absolute_positions_of_the_piece(self):
        dec = codecs.getincrementaldecoder("iso-2022-cn")("test.iso2022cn.collect")
        collect.seen = []
        self.assertEqual(dec.decode(b"ab") + dec.decode(b"c\x80d", True), "abc<1:2>d")
        self.assertEqual(collect.seen, [(UnicodeDecodeError, 1, 2, b"\x80")])


if __name__ == "__main__":
    unittest.main()
