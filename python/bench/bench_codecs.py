"""Throughput of the iso2022cn codec beside Python's own C codecs, on the
same text, side by side in one run.

    PYTHONPATH=build/release/python /usr/bin/python3 python/bench/bench_codecs.py [REPEAT]

Texts, from fortunes-zh (installed by bench/corpora.sh, or apt-get install
fortunes-zh): "prose", the mostly-Chinese fortunes of "chinese"; "verse",
the Tang and Song poems of "tang300" and "song100"; the fortunes' terminal
escapes removed, as bench/corpora.sh does. Each comparison runs on the part
of the text that both codecs can encode (GB 2312 for gb2312, Big5 for big5,
what iso2022_jp_2 holds for it), each text repeated to about 2 M characters.
Figures are millions of characters a second, the best of REPEAT runs
(default 7), and the ratio ours / theirs. The rows "verse4" give our side
the text as a 4-byte str (one character beyond the BMP in front): the
engine's loop through the descriptors, where the others take the pairs' own
loops.

    ... bench_codecs.py --callgrind

counts instructions per character instead, under valgrind's callgrind (a
run that converts the text less one that only prepares it), on 200,000
characters of each text.
"""

import os
import re
import subprocess
import sys
import tempfile
import time

import iso2022cn  # noqa: F401

FORTUNES = "/usr/share/games/fortunes/"
ESCAPES = re.compile(r"\x1b\[[0-9;]*[A-Za-z]")


def fortunes(name):
    with open(FORTUNES + name + ".u8", encoding="utf-8") as f:
        return ESCAPES.sub("", f.read()).replace("\x1b", "").split("\n%\n")


def prose():
    keep = [p for p in fortunes("chinese")
            if p and sum(c < "\x80" for c in p) < 0.3 * len(p)]
    return "\n".join(keep)


def verse():
    return "\n".join(fortunes("tang300") + fortunes("song100"))


def common(text, codec):
    ok = {c for c in set(text) if _encodes(c, codec) and _encodes(c, "iso-2022-cn")}
    return "".join(c for c in text if c in ok)


def _encodes(c, codec):
    try:
        c.encode(codec)
        return True
    except UnicodeEncodeError:
        return False


def grow(text, chars=2_000_000):
    return (text * (chars // max(len(text), 1) + 1))[:chars]


def best(fn, repeat):
    t = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        t = min(t, time.perf_counter() - t0)
    return t


ROWS = (("prose", prose, "gb2312"), ("prose", prose, "big5"), ("verse", verse, "gb2312"),
        ("verse", verse, "big5"), ("verse", verse, "iso2022_jp_2"))


def text_of(row, chars):
    name, make, peer = ROWS[row]
    return grow(common(make(), peer), chars)


def instructions(row, codec, op):
    """Instructions of one conversion of text `row` (its index) under callgrind."""
    counts = []
    for act in ("none", op):
        with tempfile.TemporaryDirectory() as d:
            out = os.path.join(d, "cg.out")
            # One hash seed, so that both runs prepare the text alike.
            subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out,
                            sys.executable, __file__, "--one", str(row), codec, act],
                           check=True, capture_output=True,
                           env=dict(os.environ, PYTHONHASHSEED="0"))
            with open(out) as f:
                counts.append(int(re.search(r"^summary: (\d+)", f.read(), re.M).group(1)))
    return counts[1] - counts[0]


def one(row, codec, act):
    text = text_of(row, 200_000)
    data = text.encode(codec)
    if act == "encode":
        text.encode(codec)
    elif act == "decode":
        data.decode(codec)


def callgrind():
    print("%-6s %-13s %9s %9s %6s   %9s %9s %6s" % ("text", "peer", "enc ours", "theirs",
                                                  "ratio", "dec ours", "theirs", "ratio"))
    for row, (name, make, peer) in enumerate(ROWS):
        n = len(text_of(row, 200_000))
        e_ours = instructions(row, "iso-2022-cn", "encode") / n
        e_theirs = instructions(row, peer, "encode") / n
        d_ours = instructions(row, "iso-2022-cn", "decode") / n
        d_theirs = instructions(row, peer, "decode") / n
        print("%-6s %-13s %9.1f %9.1f %6.2f   %9.1f %9.1f %6.2f" % (
            name, peer, e_ours, e_theirs, e_theirs / e_ours, d_ours, d_theirs,
            d_theirs / d_ours))
    print("(instructions per character; ratio theirs / ours)")


def main():
    if sys.argv[1:2] == ["--one"]:
        return one(int(sys.argv[2]), sys.argv[3], sys.argv[4])
    if sys.argv[1:2] == ["--callgrind"]:
        return callgrind()
    repeat = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    rows = [("prose", prose(), "gb2312"), ("prose", prose(), "big5"),
            ("verse", verse(), "gb2312"), ("verse", verse(), "big5"),
            ("verse", verse(), "iso2022_jp_2")]
    print("%-6s %-13s %9s %9s %6s   %9s %9s %6s" % ("text", "peer", "enc ours", "theirs",
                                                  "ratio", "dec ours", "theirs", "ratio"))
    # The last rows: our side given the same text as a 4-byte str (one
    # character beyond the BMP in front), which takes the engine's loop
    # through the UCS-4LE descriptor both ways instead of the pairs' loops.
    rows += [("verse4", verse(), "gb2312"), ("verse4", verse(), "big5")]
    for name, text, peer in rows:
        text = grow(common(text, peer))
        ours_t = "\U0002000B" + text[1:] if name.endswith("4") else text
        ours_b = ours_t.encode("iso-2022-cn")
        theirs_b = text.encode(peer)
        assert ours_b.decode("iso-2022-cn") == ours_t and theirs_b.decode(peer) == text
        n = len(text) / 1e6
        e_ours = best(lambda: ours_t.encode("iso-2022-cn"), repeat)
        e_theirs = best(lambda: text.encode(peer), repeat)
        d_ours = best(lambda: ours_b.decode("iso-2022-cn"), repeat)
        d_theirs = best(lambda: theirs_b.decode(peer), repeat)
        print("%-6s %-13s %9.1f %9.1f %6.2f   %9.1f %9.1f %6.2f" % (
            name, peer, n / e_ours, n / e_theirs, e_theirs / e_ours,
            n / d_ours, n / d_theirs, d_theirs / d_ours))


if __name__ == "__main__":
    main()
