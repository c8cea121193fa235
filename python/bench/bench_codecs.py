"""Throughput of the iso2022cn codec beside Python's own C codecs, on the
same text, side by side in one run.

    PYTHONPATH=build/release/python /usr/bin/python3 python/bench/bench_codecs.py \
        [--corpora DIR] [REPEAT]

Texts: the benchmark corpora of bench/corpora.sh (UCS-2LE files in DIR,
default build/release/bench-corpora): "prose" (Chinese prose of
fortunes-zh), "verse" (its Tang and Song poems), "tech" and "tech_tw"
(manual pages of manpages-zh, mostly ASCII). Each row runs on the part of a
text that both codecs can encode (GB 2312 for gb2312, Big5 for big5, JIS X
0208 for iso2022_jp, what iso2022_jp_2 holds for it), repeated to about 2 M
characters. Rows whose text is named with "/4" give our side the same
characters as a 4-byte str (one character beyond the BMP in front, which the
peers cannot encode); "ascii" is the lines of tech that are ASCII only, a
1-byte str. Figures are millions of characters a second, the best of REPEAT
runs (default 7), ours and theirs taken in turn, and the ratio ours /
theirs.

    ... bench_codecs.py [--corpora DIR] --base BUILD [REPEAT]

adds, in the same turns, the codec of another build of the package (its
extension in BUILD/iso2022cn, BUILD as in PYTHONPATH=BUILD) and the ratio
of ours to it.

    ... bench_codecs.py [--corpora DIR] --callgrind [ROW,...]

counts instructions per character instead, under valgrind's callgrind (a
run that converts the text less one that only prepares it), on 200,000
characters of each text (of the rows given by their numbers from 0, or of
all).
"""

import gc
import os
import re
import subprocess
import sys
import tempfile
import time

import iso2022cn  # noqa: F401

HERE = os.path.dirname(os.path.abspath(__file__))
CORPORA = os.path.join(HERE, "..", "..", "build", "release", "bench-corpora")
BEYOND_BMP = "\U0002000B"

# (text, peer); a text "NAME/4" is NAME as a 4-byte str on our side.
ROWS = (("prose", "gb2312"), ("prose", "big5"), ("prose", "iso2022_jp"),
        ("verse", "gb2312"), ("verse", "big5"), ("verse", "iso2022_jp_2"),
        ("tech", "gb2312"), ("tech_tw", "big5"), ("tech", "iso2022_jp_2"),
        ("ascii", "gb2312"), ("ascii", "iso2022_jp"),
        ("prose/4", "gb2312"), ("prose/4", "big5"), ("verse/4", "big5"),
        ("verse/4", "iso2022_jp_2"))


def corpus(name, corpora):
    if name == "ascii":
        return "\n".join(l for l in corpus("tech", corpora).split("\n") if l.isascii())
    with open(os.path.join(corpora, name.split("/")[0] + ".ucs2le"), "rb") as f:
        return f.read().decode("utf-16-le")


def common(text, codec):
    ok = {c for c in set(text) if _encodes(c, codec) and _encodes(c, "iso-2022-cn")}
    return "".join(c for c in text if c in ok)


def _encodes(c, codec):
    try:
        c.encode(codec)
        return True
    except UnicodeEncodeError:
        return False


def grow(text, chars):
    return (text * (chars // max(len(text), 1) + 1))[:chars]


def texts(row, corpora, chars=2_000_000):
    """Their text and ours for ROWS[row]: of the first 2 * chars characters
    of the corpus at most."""
    name, peer = ROWS[row]
    text = grow(common(corpus(name, corpora)[:2 * chars], peer), chars)
    ours = BEYOND_BMP + text[1:] if name.endswith("/4") else text
    return text, ours


def best_of(fns, repeat):
    """The best times of the calls, run in turn."""
    t = [float("inf")] * len(fns)
    for _ in range(repeat):
        for i, fn in enumerate(fns):
            t0 = time.perf_counter()
            fn()
            t[i] = min(t[i], time.perf_counter() - t0)
    return t


def base_codec(build):
    """The extension of another build, beside ours in this interpreter."""
    import glob
    import importlib.util
    path, = glob.glob(os.path.join(build, "iso2022cn", "_codec*.so"))
    found = importlib.util.spec_from_file_location("iso2022cn_base._codec", path)
    mod = importlib.util.module_from_spec(found)
    found.loader.exec_module(mod)
    return mod


def instructions(row, codec, op, corpora):
    """Instructions of one conversion of the text of ROWS[row] under callgrind."""
    counts = []
    for act in ("none", op):
        with tempfile.TemporaryDirectory() as d:
            out = os.path.join(d, "cg.out")
            # One hash seed, so that both runs prepare the text alike.
            subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out,
                            sys.executable, __file__, "--corpora", corpora, "--one", str(row),
                            codec, act],
                           check=True, capture_output=True,
                           env=dict(os.environ, PYTHONHASHSEED="0"))
            with open(out) as f:
                counts.append(int(re.search(r"^summary: (\d+)", f.read(), re.M).group(1)))
    return counts[1] - counts[0]


def one(row, codec, act, corpora):
    text, ours = texts(row, corpora, 200_000)
    if codec.startswith("iso-2022-cn"):
        text = ours
    data = text.encode(codec)
    # No collection within the count, which would fall in one run and not
    # in the other.
    gc.collect()
    gc.disable()
    if act == "encode":
        text.encode(codec)
    elif act == "decode":
        data.decode(codec)


HEAD = "%-8s %-13s %9s %9s %6s   %9s %9s %6s"
LINE = "%-8s %-13s %9.1f %9.1f %6.2f   %9.1f %9.1f %6.2f"


def callgrind(corpora, rows):
    print(HEAD % ("text", "peer", "enc ours", "theirs", "ratio", "dec ours", "theirs", "ratio"))
    for row in rows:
        name, peer = ROWS[row]
        n = len(texts(row, corpora, 200_000)[0])
        e_ours = instructions(row, "iso-2022-cn", "encode", corpora) / n
        e_theirs = instructions(row, peer, "encode", corpora) / n
        d_ours = instructions(row, "iso-2022-cn", "decode", corpora) / n
        d_theirs = instructions(row, peer, "decode", corpora) / n
        print(LINE % (name, peer, e_ours, e_theirs, e_theirs / e_ours, d_ours, d_theirs,
                      d_theirs / d_ours), flush=True)
    print("(instructions per character; ratio theirs / ours)")


def main():
    args = sys.argv[1:]
    corpora = CORPORA
    if args[:1] == ["--corpora"]:
        corpora, args = args[1], args[2:]
    if args[:1] == ["--one"]:
        return one(int(args[1]), args[2], args[3], corpora)
    if args[:1] == ["--callgrind"]:
        rows = [int(r) for r in args[1].split(",")] if len(args) > 1 else range(len(ROWS))
        return callgrind(corpora, rows)
    base = None
    if args[:1] == ["--base"]:
        base, args = base_codec(args[1]), args[2:]
    repeat = int(args[0]) if args else 7
    head = HEAD % ("text", "peer", "enc ours", "theirs", "ratio", "dec ours", "theirs", "ratio")
    print(head + ("   %9s %6s %9s %6s" % ("enc base", "ratio", "dec base", "ratio") if base else ""))
    for row, (name, peer) in enumerate(ROWS):
        text, ours_t = texts(row, corpora)
        ours_b = ours_t.encode("iso-2022-cn")
        theirs_b = text.encode(peer)
        assert ours_b.decode("iso-2022-cn") == ours_t and theirs_b.decode(peer) == text
        n = len(text) / 1e6
        enc = [lambda: ours_t.encode("iso-2022-cn"), lambda: text.encode(peer)]
        dec = [lambda: ours_b.decode("iso-2022-cn"), lambda: theirs_b.decode(peer)]
        if base:
            assert base.encode(ours_t)[0] == ours_b and base.decode(ours_b)[0] == ours_t
            enc.append(lambda: base.encode(ours_t))
            dec.append(lambda: base.decode(ours_b))
        e = best_of(enc, repeat)
        d = best_of(dec, repeat)
        line = LINE % (name, peer, n / e[0], n / e[1], e[1] / e[0], n / d[0], n / d[1],
                       d[1] / d[0])
        if base:
            line += "   %9.1f %6.2f %9.1f %6.2f" % (n / e[2], e[2] / e[0], n / d[2], d[2] / d[0])
        print(line, flush=True)


if __name__ == "__main__":
    main()
