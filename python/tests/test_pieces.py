"""Damaged text decoded in pieces against the same text in one piece.

Stray escape sequences, single shifts, designations, shifts and bytes of
every sort put into real text and taken out of it; each text decoded with
every handler at once, a byte at a time, cut in two at every place (the
state carried to a fresh decoder at the cut), and in random pieces. Each way
gives the same characters, calls the handler on the same bytes at the same
places of the whole input, and strict raises at the same place."""

import codecs
import random
import unittest

import iso2022cn

CHARS = "ab \n\x00中文华國丏㐡\U0002000B\U00020094"
# Bytes that mean something to the reader wherever they stand, the first
# bytes of what it reads as one, and bytes it refuses.
DAMAGE = (b"\x1b", b"\x1bN", b"\x1bO", b"\x1b$", b"\x1b$)", b"\x1b$*", b"\x1b$+",
          b"\x1b$)A", b"\x1b$)G", b"\x1b$*H", b"\x1b$+I", b"\x1b$+J", b"\x1b$A", b"\x1b(B",
          b"\x0e", b"\x0f", b"!", b"O", b"$", b"\n", b"\x80", b"\xff")


class Recorder:
    """A handler of our own that tells the whole input's positions: the
    decoding driver says where the object of each call starts in it.
    `step` is where the handler has the codec go on, from the error's
    start: 0 for its end."""

    def __init__(self, step=0):
        self.base = 0
        self.seen = []
        self.step = step

    def __call__(self, exc):
        start, end = self.base + exc.start, self.base + exc.end
        self.seen.append((start, end, exc.reason, exc.object[exc.start:exc.end]))
        return ("<%d:%d>" % (start, end), exc.start + self.step if self.step else exc.end)


RECORDER = Recorder()
STEPPER = Recorder(step=1)  # goes on from the byte after the error's start
codecs.register_error("test.iso2022cn.pieces", RECORDER)
codecs.register_error("test.iso2022cn.pieces1", STEPPER)
HANDLERS = ("strict", "replace", "ignore", "backslashreplace", "surrogateescape",
            iso2022cn.HEX_HANDLER, "test.iso2022cn.pieces", "test.iso2022cn.pieces1")


def recorder_of(errors):
    return {"test.iso2022cn.pieces": RECORDER, "test.iso2022cn.pieces1": STEPPER}.get(errors)


def outcome(decode, errors):
    """What decode() gives: its text and what the handler saw, or where
    strict raised."""
    rec = recorder_of(errors)
    if rec is not None:
        rec.seen = []
        rec.base = 0
    try:
        text = decode()
    except UnicodeDecodeError as e:
        return ("raised", e.start, e.end, e.reason, e.object[e.start:e.end])
    return (text, list(rec.seen) if rec is not None else None)


def in_pieces(data, cuts, errors, carry=False):
    """data decoded incrementally, cut at the places given; with carry, each
    piece by a fresh decoder set to the state the last one left. A strict
    error's start and end are turned into the whole input's places."""
    rec = recorder_of(errors)
    dec = codecs.getincrementaldecoder("iso-2022-cn")(errors)
    out = []
    fed = 0
    bounds = [0] + list(cuts) + [len(data)]
    for k in range(len(bounds) - 1):
        piece = data[bounds[k]:bounds[k + 1]]
        final = k == len(bounds) - 2
        if carry and k > 0:
            state = dec.getstate()
            dec = codecs.getincrementaldecoder("iso-2022-cn")(errors)
            dec.setstate(state)
        # The object of the call is what the decoder kept and the piece.
        base = fed - len(dec.getstate()[0])
        if rec is not None:
            rec.base = base
        try:
            out.append(dec.decode(piece, final))
        except UnicodeDecodeError as e:
            # The object shown is the input from base on.
            assert e.object == data[base:base + len(e.object)], (e.object, base)
            raise UnicodeDecodeError(e.encoding, data, base + e.start, base + e.end,
                                     e.reason) from None
        fed += len(piece)
    return "".join(out)


def damaged_texts(seed, count):
    rng = random.Random(seed)
    for _ in range(count):
        text = "".join(rng.choice(CHARS) for _ in range(rng.randrange(1, 40)))
        data = bytearray(text.encode("iso-2022-cn"))
        for _ in range(rng.randrange(1, 5)):
            at = rng.randrange(len(data) + 1)
            if rng.random() < 0.2 and at < len(data):
                del data[at]
            else:
                data[at:at] = rng.choice(DAMAGE)
        yield bytes(data)


class Pieces(unittest.TestCase):
    def check(self, data, errors, rng):
        whole = outcome(lambda: data.decode("iso-2022-cn", errors), errors)
        ways = [("bytes", list(range(1, len(data))), False)]
        for cut in range(len(data) + 1):
            ways.append(("cut", [cut], False))
            ways.append(("carried", [cut], True))
        for _ in range(4):
            cuts = sorted(rng.sample(range(len(data) + 1), rng.randrange(len(data) // 2 + 1)))
            ways.append(("random", cuts, rng.random() < 0.5))
        for name, cuts, carry in ways:
            got = outcome(lambda: in_pieces(data, cuts, errors, carry), errors)
            if got != whole:
                self.fail("%s %r %r: %r in one piece, %r cut at %s"
                          % (name, errors, data, whole, got, cuts))

    def test_damaged_text_in_pieces(self):
        rng = random.Random(1922)
        for i, data in enumerate(damaged_texts(21, 200)):
            for errors in HANDLERS:
                with self.subTest(i=i, errors=errors):
                    self.check(data, errors, rng)

    def test_shifts_that_a_cut_ends_in(self):
        # The tails that the reader takes as state at a cut, although what
        # follows may make them part of an error.
        rng = random.Random(1)
        rows = [
            b"\x1b$+K\x1bO\x1bN",            # a single shift dropped before another
            b"\x1b$+I\x1bO\x1b$)A\x0eVP",     # dropped before a designation
            b"\x1b$+I\x1bO\x0e!",             # followed by SO
            b"\x1b$+I\x1b$*H\x1bO\x0f\x1bN!", # followed by SI
            b"\x1b$)A\x0e\x1bO\x1b",          # before an escape that ends the input
            b"\x1b$*H\x1bN\x1bN\x1bN!\x80",
            b"\x1b$)A\x0eV\x1b$",
            b"\x1b$)A\x0eVPV\x0f",
        ]
        for data in rows:
            for errors in HANDLERS:
                with self.subTest(data=data, errors=errors):
                    self.check(data, errors, rng)

    def test_a_long_run_of_shifts_is_not_kept_whole(self):
        # Shifts and designations alone, however many, do not pile up in
        # the decoder, nor does a single shift among them.
        for head in (b"", b"\x1b$+I\x1bO"):
            dec = codecs.getincrementaldecoder("iso-2022-cn")()
            for i in range(4000):
                dec.decode(head if i == 0 else b"\x0f")
                self.assertLessEqual(len(dec.getstate()[0]), 256)
            self.assertEqual(dec.decode(b"A", True), "A")


if __name__ == "__main__":
    unittest.main()
