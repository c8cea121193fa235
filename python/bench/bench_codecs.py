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
(default 7), and the ratio ours / theirs.
"""

import re
import sys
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


def main():
    repeat = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    rows = [("prose", prose(), "gb2312"), ("prose", prose(), "big5"),
            ("verse", verse(), "gb2312"), ("verse", verse(), "big5"),
            ("verse", verse(), "iso2022_jp_2")]
    print("%-6s %-13s %9s %9s %6s   %9s %9s %6s" % ("text", "peer", "enc ours", "theirs",
                                                  "ratio", "dec ours", "theirs", "ratio"))
    for name, text, peer in rows:
        text = grow(common(text, peer))
        ours_b = text.encode("iso-2022-cn")
        theirs_b = text.encode(peer)
        assert ours_b.decode("iso-2022-cn") == text and theirs_b.decode(peer) == text
        n = len(text) / 1e6
        e_ours = best(lambda: text.encode("iso-2022-cn"), repeat)
        e_theirs = best(lambda: text.encode(peer), repeat)
        d_ours = best(lambda: ours_b.decode("iso-2022-cn"), repeat)
        d_theirs = best(lambda: theirs_b.decode(peer), repeat)
        print("%-6s %-13s %9.1f %9.1f %6.2f   %9.1f %9.1f %6.2f" % (
            name, peer, n / e_ours, n / e_theirs, e_theirs / e_ours,
            n / d_ours, n / d_theirs, d_theirs / d_ours))


if __name__ == "__main__":
    main()
