#!/usr/bin/env bash
# Builds the release tree, makes the corpora, runs the benchmark programs and
# prints the ratios, all taken from this one run: a ratio of two figures
# measured side by side is what carries over between machines, a lone figure
# is not.
#
#   bench_module  the module against the C library's converter and ICU on
#                 each corpus (throughput, and instructions per input byte)
#   bench_engine  the engine's generic loop against memcpy on each corpus
#   bench_reader  the reverse module decoding each corpus's ISO-2022-CN
#                 against the C library's and ICU's decoders
#   bench_unicode the UTF-8 modules both ways against the C library's UTF-8
#                 to ISO-2022-CN-EXT//IGNORE (and back) and ICU's, and the
#                 UTF-16LE module beside the UCS-2LE module
#   bench_open    open and close, and a one-shot call on a short string,
#                 against the C library; run twice, with the transliteration
#                 library absent and installed (the engine takes it once for
#                 the process, so one run can show only one of the two)
#
#   steady loop   the share of the steady loops (callgrind, both ways): a
#                 corpus's characters regrouped into one long run a kind
#                 (every ASCII character in text order, line feeds included,
#                 then every character of GB 2312, then every other one, in
#                 text order), converted by iconv-cn -j 1; the share is the
#                 instructions of that text over those of the corpus, start-up
#                 taken off both. The characters are the same, so it is the
#                 corpus's rate over the rate the module reaches on them in
#                 its steady loops: 1 where the corpus costs nothing at run
#                 boundaries, line ends and set switches. Decoding: the same
#                 two texts as the forward module writes them.
#   parallel      iconv-cn on 2, 4, 8 threads and all cores (-j) on a large
#                 file (LARGE_MB MiB of the corpora one after another, default
#                 1024; 0 leaves it out), both ways, to /dev/null, to a file and
#                 through a pipe, each beside a run on one thread (-j 1), with
#                 the inputs in the page cache; the speed-up is the median over
#                 the repetitions of each pair's time on one over its time on N
#
#   bench/run.sh [GOOGLE-BENCHMARK-ARGS...]
#
# Environment:
#   GI_BUILD_DIR  build directory (default build/release, through the release
#                 preset; any other is configured the same way by hand)
#   REPETITIONS   repetitions of every benchmark (default 5); the tables show
#                 the median and the coefficient of variation across them
#   CALLGRIND     1 (the default when valgrind is installed) also counts the
#                 instructions of one conversion of each corpus under callgrind;
#                 0 leaves that out
#
# The JSON of the run and the callgrind profiles stay in BUILD/bench-results.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
build="${GI_BUILD_DIR:-$root/build/release}"
reps="${REPETITIONS:-5}"
if command -v valgrind >/dev/null; then callgrind="${CALLGRIND:-1}"; else callgrind=0; fi

if [ "$build" = "$root/build/release" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target bench_engine bench_module bench_reader bench_open \
    bench_unicode iconv-cn
else
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ >/dev/null
  cmake --build "$build" --target bench_engine bench_module bench_reader bench_open \
    bench_unicode iconv-cn
fi
cli="$build/src/cli/iconv-cn"

export GI_BENCH_CORPORA="$build/bench-corpora"
bench/corpora.sh "$GI_BENCH_CORPORA"

results="$build/bench-results"
mkdir -p "$results"
rm -f "$results"/*.json "$results"/callgrind.*

# Random interleaving runs the repetitions of all benchmarks of a program in
# a shuffled order, so that a slow spell of the machine does not fall on one
# side of a ratio only.
args=(--benchmark_repetitions="$reps" --benchmark_enable_random_interleaving=true
      --benchmark_report_aggregates_only=true --benchmark_out_format=json)
"$build/bench/bench_engine" "${args[@]}" --benchmark_out="$results/engine.json" "$@"
"$build/bench/bench_module" "${args[@]}" --benchmark_out="$results/module.json" "$@"
"$build/bench/bench_reader" "${args[@]}" --benchmark_out="$results/reader.json" "$@"
"$build/bench/bench_unicode" "${args[@]}" --benchmark_out="$results/unicode.json" "$@"
for translit in absent installed; do
  GI_BENCH_TRANSLIT=$translit "$build/bench/bench_open" "${args[@]}" \
    --benchmark_out="$results/open.$translit.json" "$@"
done

if [ "$callgrind" = 1 ]; then
  for corpus in tech tech_tw prose verse; do
    [ -s "$GI_BENCH_CORPORA/$corpus.ucs2le" ] || continue
    echo "callgrind: one conversion of $corpus by each converter" >&2
    GI_BENCH_ONCE=$corpus valgrind --tool=callgrind -q \
      --callgrind-out-file="$results/callgrind.module.$corpus" \
      --toggle-collect='*module_text*' --toggle-collect='*glibc_text*' \
      --toggle-collect='*icu_text*' "$build/bench/bench_module" >/dev/null
    GI_BENCH_ONCE=$corpus valgrind --tool=callgrind -q \
      --callgrind-out-file="$results/callgrind.engine.$corpus" \
      --toggle-collect='*engine_text_one_call*' --toggle-collect='*engine_text_streamed*' \
      --toggle-collect='*memcpy_text*' "$build/bench/bench_engine" >/dev/null
    GI_BENCH_ONCE=$corpus valgrind --tool=callgrind -q \
      --callgrind-out-file="$results/callgrind.reader.$corpus" \
      --toggle-collect='*decode_module_text*' --toggle-collect='*decode_glibc_text*' \
      --toggle-collect='*decode_icu_text*' "$build/bench/bench_reader" \
      >"$results/reader-sizes.$corpus"
    GI_BENCH_ONCE=$corpus valgrind --tool=callgrind -q \
      --callgrind-out-file="$results/callgrind.unicode.$corpus" \
      --toggle-collect='*_module_text*' --toggle-collect='*_glibc_text*' \
      --toggle-collect='*_icu_text*' "$build/bench/bench_unicode" \
      >"$results/unicode-sizes.$corpus"
  done
fi

if [ "$callgrind" = 1 ]; then
  # The steady-loop texts (see the header), and each text's ISO-2022-CN.
  steady="$GI_BENCH_CORPORA/steady"
  mkdir -p "$steady"
  : >"$steady/empty.ucs2le"
  for corpus in tech tech_tw prose verse; do
    [ -s "$GI_BENCH_CORPORA/$corpus.ucs2le" ] || continue
    python3 - "$GI_BENCH_CORPORA/$corpus.ucs2le" "$steady/$corpus.ucs2le" <<'PY'
import sys
text = open(sys.argv[1], "rb").read().decode("utf-16-le")
def gb(c):
    try:
        return len(c.encode("gb2312")) == 2
    except UnicodeEncodeError:
        return False
ascii_ = [c for c in text if ord(c) < 0x80]
rest = [c for c in text if ord(c) >= 0x80]
gb2312 = [c for c in rest if gb(c)]
other = [c for c in rest if not gb(c)]
open(sys.argv[2], "wb").write("".join(ascii_ + gb2312 + other).encode("utf-16-le"))
PY
    for t in "$corpus" "$corpus.steady"; do
      src="$GI_BENCH_CORPORA/$corpus.ucs2le"
      [ "$t" = "$corpus" ] || src="$steady/$corpus.ucs2le"
      "$cli" -j 1 -s -f UCS-2LE "$src" >"$steady/$t.iso" || true
    done
  done
  "$cli" -j 1 -f UCS-2LE "$steady/empty.ucs2le" >"$steady/empty.iso"
  echo "callgrind: iconv-cn on each corpus and its steady-loop text, both ways" >&2
  for t in empty tech tech.steady tech_tw tech_tw.steady prose prose.steady verse verse.steady; do
    base="${t%.steady}"
    if [ "$t" = "$base" ] && [ "$t" != empty ]; then src="$GI_BENCH_CORPORA/$t.ucs2le"
    else src="$steady/$base.ucs2le"; fi
    [ -e "$src" ] || continue
    valgrind --tool=callgrind -q --callgrind-out-file="$results/steady.forward.$t" \
      "$cli" -j 1 -s -f UCS-2LE "$src" >/dev/null || true
    valgrind --tool=callgrind -q --callgrind-out-file="$results/steady.decode.$t" \
      "$cli" -j 1 -s -f ISO-2022-CN -t UCS-2LE "$steady/$t.iso" >/dev/null || true
  done
fi

# The parallel converter on a large file: each run's start and end, in
# seconds, into $results/parallel.txt as "direction sink threads start end
# pair load" (pair: the repetition and the N of the pair it is in; load: the
# one-minute load average after it).
large_mb="${LARGE_MB:-1024}"
if [ "$large_mb" -gt 0 ]; then
  large="$GI_BENCH_CORPORA/large.ucs2le"
  # Made afresh unless it is the size asked for (within one round of the corpora).
  size="$(stat -c %s "$large" 2>/dev/null || echo 0)"
  if [ "$size" -lt $((large_mb << 20)) ] || [ "$size" -gt $(((large_mb + 17) << 20)) ]; then
    : >"$large"
    while [ "$(stat -c %s "$large")" -lt $((large_mb << 20)) ]; do
      cat "$GI_BENCH_CORPORA"/{tech,tech_tw,prose,verse}.ucs2le >>"$large"
    done
  fi
  "$cli" -s -f UCS-2LE "$large" >"$GI_BENCH_CORPORA/large.iso" || true
  # Written to the disk now, not by the write-back during the timed runs.
  sync "$large" "$GI_BENCH_CORPORA/large.iso"
  cores="$(nproc)"
  echo "parallel: iconv-cn on 2, 4, 8 and $cores threads beside 1, $large_mb MiB, both ways" >&2
  : >"$results/parallel.txt"
  # Both inputs in the page cache, and the program and its modules loaded
  # once, before anything is timed: every run reads the same cached input.
  cat "$large" "$GI_BENCH_CORPORA/large.iso" >/dev/null
  "$cli" -s -j 1 -f UCS-2LE "$large" >/dev/null || true
  "$cli" -s -f ISO-2022-CN -t UCS-2LE "$GI_BENCH_CORPORA/large.iso" >/dev/null || true
  out="$results/parallel.out"
  one_run() {  # direction sink threads pair: one timed run, into parallel.txt
    local in
    if [ "$1" = forward ]; then in=("-f" "UCS-2LE" "$large")
    else in=("-f" "ISO-2022-CN" "-t" "UCS-2LE" "$GI_BENCH_CORPORA/large.iso"); fi
    # A file is written afresh, with nothing of the last run's left to be
    # written back while this one runs (its write-back is its own).
    if [ "$2" = file ]; then rm -f "$out"; fi
    local t0=$EPOCHREALTIME
    case $2 in
      null) "$cli" -s -j "$3" "${in[@]}" >/dev/null || true ;;
      file) "$cli" -s -j "$3" "${in[@]}" >"$out" || true ;;
      pipe) "$cli" -s -j "$3" "${in[@]}" | cat >/dev/null || true ;;
    esac
    local t1=$EPOCHREALTIME
    if [ "$2" = file ]; then sync "$out"; fi
    read -r load _ </proc/loadavg
    echo "$1 $2 $3 $t0 $t1 $4 $load" >>"$results/parallel.txt"
  }
  # Each time on N threads is taken in a pair with one on one thread, side
  # by side, the pair's order turned round every repetition: a ratio of two
  # runs a second apart is what the machine's other work leaves alone.
  for rep in $(seq "$reps"); do
    for direction in forward decode; do
      for sink in null file pipe; do
        for j in 2 4 8 "$cores"; do
          if [ $((rep % 2)) -eq 1 ]; then order=(1 "$j"); else order=("$j" 1); fi
          for k in "${order[@]}"; do one_run "$direction" "$sink" "$k" "$rep:$j"; done
        done
      done
    done
  done
  rm -f "$results/parallel.out"
fi

python3 - "$results" "$GI_BENCH_CORPORA" <<'EOF'
import glob, json, os, re, subprocess, sys

results, corpora = sys.argv[1], sys.argv[2]

def load(name, rate="bytes_per_second"):
    path = os.path.join(results, name)
    if not os.path.exists(path) or os.path.getsize(path) == 0:
        return {}  # that program measured nothing (a filter that matched nothing)
    with open(path) as f:
        data = json.load(f)
    out = {}
    for b in data["benchmarks"]:
        agg = b.get("aggregate_name")
        if agg in ("median", "cv") and rate in b:
            out.setdefault(b["run_name"], {})[agg] = b[rate]
            if "unmapped" in b and agg == "median":
                out[b["run_name"]]["unmapped"] = b["unmapped"]
    return out

engine, module, reader = load("engine.json"), load("module.json"), load("reader.json")
corpus_names = ("tech", "tech_tw", "prose", "verse", "mix")
names = [c for c in corpus_names
         if any(k.endswith("/" + c) or ("/" + c + "/") in k
                for k in list(engine) + list(module) + list(reader))]

def mbs(d, key):
    r = d.get(key)
    return r["median"] / 1e6 if r else None

def cell(d, key):
    r = d.get(key)
    if not r:
        return f"{'-':>16}"
    return f"{r['median'] / 1e6:9.1f} ±{100 * r.get('cv', 0):4.1f}%"

def ratio(a, b):
    return f"{a / b:8.3f}" if a and b else f"{'-':>8}"

print()
print("Throughput in MB/s (10^6 bytes of UCS-2LE input per second), median of the")
print("repetitions, ± their coefficient of variation; ratios of the medians.")
print()
print("module/glibc and module/ICU: the module's throughput over the peer's; above 1")
print("the module is faster. module/faster: over the faster of the two peers on that")
print("corpus (named), the figure the module is held to.")
print()
print(f"{'corpus':8} {'module':>16} {'glibc':>16} {'ICU':>16}   module/glibc module/ICU "
      f"module/faster")
for c in names:
    m, g, u = mbs(module, "module/" + c), mbs(module, "glibc/" + c), mbs(module, "icu/" + c)
    if m is None:
        continue
    faster = max(((x, n) for x, n in ((g, "glibc"), (u, "ICU")) if x), default=(None, ""))
    print(f"{c:8} {cell(module, 'module/' + c)} {cell(module, 'glibc/' + c)} "
          f"{cell(module, 'icu/' + c)}   {ratio(m, g):>12} {ratio(m, u):>10} "
          f"{ratio(m, faster[0])} {faster[1]}")
print()
print(f"{'corpus':8} {'engine 1 call':>16} {'engine 4 KiB out':>16} {'memcpy':>16}   "
      f"1call/memcpy 4k/memcpy 4k/1call")
for c in names:
    a, s, mc = (mbs(engine, f"engine/{c}/one_call"), mbs(engine, f"engine/{c}/out_4k"),
                mbs(engine, f"memcpy/{c}"))
    if a is None:
        continue
    print(f"{c:8} {cell(engine, f'engine/{c}/one_call')} {cell(engine, f'engine/{c}/out_4k')} "
          f"{cell(engine, f'memcpy/{c}')}   {ratio(a, mc):>12} {ratio(s, mc):>10} {ratio(s, a):>9}")

print()
print("Decoding, in MB/s of ISO-2022-CN input (the forward module's output of each corpus):")
print(f"{'corpus':8} {'module':>16} {'glibc':>16} {'ICU':>16}   module/glibc module/ICU module/faster")
for c in names:
    m, g, u = (mbs(reader, "decode_module/" + c), mbs(reader, "decode_glibc/" + c),
               mbs(reader, "decode_icu/" + c))
    if m is None:
        continue
    peer = max(x for x in (g, u) if x) if (g or u) else None
    print(f"{c:8} {cell(reader, 'decode_module/' + c)} {cell(reader, 'decode_glibc/' + c)} "
          f"{cell(reader, 'decode_icu/' + c)}   {ratio(m, g):>12} {ratio(m, u):>10} {ratio(m, peer):>13}")

unmapped = [(c, [module.get(f"{k}/{c}", {}).get("unmapped") for k in ("module", "glibc", "icu")])
            for c in names]
if any(any(v is not None for v in u) for _, u in unmapped):
    print()
    print("Characters not encoded (replaced or skipped): "
          + "; ".join(f"{c}: module {u[0]:.0f}, glibc {u[1]:.0f}, ICU {u[2]:.0f}"
                      for c, u in unmapped if None not in u))

unicode = load("unicode.json")
if unicode:
    print()
    print("UTF-8 and UTF-16LE, in MB/s of input (UTF-8, UTF-16LE, or for decoding the")
    print("forward module's ISO-2022-CN), the same text as above:")
    print(f"{'corpus':8} {'UTF-8 module':>16} {'glibc':>16} {'ICU':>16}   module/glibc module/ICU module/faster")
    for c in names:
        m, g, u = (mbs(unicode, "utf8/" + c), mbs(unicode, "glibc_utf8/" + c),
                   mbs(unicode, "icu_utf8/" + c))
        if m is None:
            continue
        peer = max(x for x in (g, u) if x) if (g or u) else None
        print(f"{c:8} {cell(unicode, 'utf8/' + c)} {cell(unicode, 'glibc_utf8/' + c)} "
              f"{cell(unicode, 'icu_utf8/' + c)}   {ratio(m, g):>12} {ratio(m, u):>10} {ratio(m, peer):>13}")
    print(f"{'decoding':8} {'to UTF-8':>16} {'glibc':>16} {'ICU':>16}")
    for c in names:
        m, g, u = (mbs(unicode, "decode_utf8/" + c), mbs(unicode, "decode_glibc_utf8/" + c),
                   mbs(unicode, "decode_icu_utf8/" + c))
        if m is None:
            continue
        peer = max(x for x in (g, u) if x) if (g or u) else None
        print(f"{c:8} {cell(unicode, 'decode_utf8/' + c)} {cell(unicode, 'decode_glibc_utf8/' + c)} "
              f"{cell(unicode, 'decode_icu_utf8/' + c)}   {ratio(m, g):>12} {ratio(m, u):>10} {ratio(m, peer):>13}")
    print(f"{'corpus':8} {'UTF-16LE module':>16} {'UCS-2LE module':>16}   utf16le/ucs2le")
    for c in names:
        a, b = mbs(unicode, "utf16le/" + c), mbs(unicode, "ucs2le/" + c)
        if a is None:
            continue
        print(f"{c:8} {cell(unicode, 'utf16le/' + c)} {cell(unicode, 'ucs2le/' + c)}   {ratio(a, b):>14}")

# Decoding is counted per byte of its own input, ISO-2022-CN: the size of
# the text bench_reader decodes, as it reports it.
reader_sizes = {}
for p in glob.glob(os.path.join(results, "reader-sizes.*")):
    m = re.search(r": (\d+) bytes in", open(p).read())
    if m:
        reader_sizes[p.rsplit(".", 1)[1]] = int(m.group(1))

profiles = sorted(p for p in glob.glob(os.path.join(results, "callgrind.*"))
                  if ".unicode." not in p)
if profiles:
    line = re.compile(r"^\s*([\d,]+) .*?::(\w+)\(")
    columns = (("module_text", "module"), ("glibc_text", "glibc"), ("icu_text", "ICU"),
               ("engine_text_one_call", "engine 1 call"), ("engine_text_streamed", "engine 4k"),
               ("memcpy_text", "memcpy"), ("decode_module_text", "decode module"),
               ("decode_glibc_text", "decode glibc"), ("decode_icu_text", "decode ICU"))
    per_byte = {}
    for p in profiles:
        corpus = p.rsplit(".", 1)[1]
        size = os.path.getsize(os.path.join(corpora, corpus + ".ucs2le"))
        text = subprocess.run(["callgrind_annotate", "--inclusive=yes", p],
                              capture_output=True, text=True).stdout
        counts = per_byte.setdefault(corpus, {})
        for l in text.splitlines():
            m = line.match(l)
            if m and m.group(2) in dict(columns) and m.group(2) not in counts:
                n = reader_sizes.get(corpus) if m.group(2).startswith("decode_") else size
                counts[m.group(2)] = int(m.group(1).replace(",", "")) / n if n else None
    print()
    print("Instructions per input byte, one conversion of the whole text (callgrind):")
    print("per byte of UCS-2LE, the decoders' per byte of the ISO-2022-CN they read;")
    print("module/faster: the module's count over the lower of the two peers' (below 1")
    print("the module needs fewer).")
    print()
    print(f"{'corpus':8} " + " ".join(f"{t:>13}" for _, t in columns) + "   module/faster")
    for c in corpus_names:
        k = per_byte.get(c)
        if not k:
            continue
        peers = [k[f] for f in ("glibc_text", "icu_text") if f in k]
        best = min(peers) if peers else None
        print(f"{c:8} " + " ".join(f"{k[f]:13.2f}" if k.get(f) is not None else f"{'-':>13}"
                                   for f, _ in columns)
              + f"   {ratio(k.get('module_text'), best)}")

uprofiles = sorted(glob.glob(os.path.join(results, "callgrind.unicode.*")))
if uprofiles:
    line = re.compile(r"^\s*([\d,]+) .*?::(\w+)\(")
    # Each converter's input: UTF-8, UTF-16LE or ISO-2022-CN bytes.
    ucolumns = (("utf8_module_text", "UTF-8 module", 0), ("utf8_glibc_text", "glibc", 0),
                ("utf8_icu_text", "ICU", 0), ("decode_utf8_module_text", "decode module", 2),
                ("decode_utf8_glibc_text", "decode glibc", 2), ("decode_utf8_icu_text", "decode ICU", 2),
                ("utf16le_module_text", "UTF-16LE mod", 1), ("ucs2le_module_text", "UCS-2LE mod", 1))
    print()
    print("Instructions per input byte of the UTF-8 and UTF-16LE modules and the peers")
    print("(callgrind, one conversion of the whole text; bytes of UTF-8, of UTF-16LE, or")
    print("for decoding of ISO-2022-CN):")
    print(f"{'corpus':8} " + " ".join(f"{t:>13}" for _, t, _ in ucolumns))
    for p in uprofiles:
        corpus = p.rsplit(".", 1)[1]
        sizes_file = os.path.join(results, "unicode-sizes." + corpus)
        m = re.search(r"(\d+) bytes of UTF-8, (\d+) of UTF-16LE, (\d+) of ISO-2022-CN",
                      open(sizes_file).read()) if os.path.exists(sizes_file) else None
        if not m:
            continue
        sizes = [int(x) for x in m.groups()]
        text = subprocess.run(["callgrind_annotate", "--inclusive=yes", p],
                              capture_output=True, text=True).stdout
        counts = {}
        for l in text.splitlines():
            mm = line.match(l)
            if mm and mm.group(2) not in counts:
                counts[mm.group(2)] = int(mm.group(1).replace(",", ""))
        print(f"{corpus:8} " + " ".join(
            f"{counts[f] / sizes[k]:13.2f}" if f in counts else f"{'-':>13}" for f, _, k in ucolumns))

# Open and close, and the one-shot call: cost is time per operation (wall
# clock, all threads together), the ratio the module's over the C library's
# as measured in the same run of the program.
opens = {t: load(f"open.{t}.json", "items_per_second") for t in ("absent", "installed")}
if any(opens.values()):
    def cost(run, key):
        r = run.get(key)
        return (1e9 / r["median"], 100 * r.get("cv", 0)) if r else None

    def ns(c):
        return f"{c[0]:9.1f} ±{c[1]:4.1f}%" if c else f"{'-':>16}"

    print()
    print("Open and close, and a one-shot call on a short string (42 characters of ASCII")
    print("and Chinese): nanoseconds per operation (wall clock; on several threads, of")
    print("all threads together, so a row that scales gets cheaper), median ± its")
    print("coefficient of variation. module/glibc: the module's cost over the C")
    print("library's, both from the same run; at or below 1 the module is as cheap.")
    print()
    print(f"{'operation, transliteration library':44} {'module ns':>16} {'glibc ns':>16}"
          f"   module/glibc")
    rows = [(f"open_close/module/translit_{{t}}/real_time/threads:{n}",
             f"open_close/glibc/real_time/threads:{n}", f"open+close, {n:2} thread{'s' if n > 1 else ''}")
            for n in (1, 8, 16)]
    rows += [("oneshot/module/translit_{t}/real_time", "oneshot/glibc_open_convert_close/real_time",
              "one-shot vs open+iconv+close"),
             ("oneshot/module/translit_{t}/real_time", "oneshot/glibc_convert/real_time",
              "one-shot vs iconv on an open cd")]
    for t in ("absent", "installed"):
        run = opens[t]
        for mkey, gkey, what in rows:
            m, g = cost(run, mkey.format(t=t)), cost(run, gkey)
            if m or g:
                print(f"{what + ', ' + t:44} {ns(m)} {ns(g)}   "
                      f"{ratio(m and m[0], g and g[0]):>12}")


def total_ir(path):
    if not os.path.exists(path):
        return None
    for l in open(path):
        if l.startswith("summary:") or l.startswith("totals:"):
            return int(l.split()[1])
    return None

steady_dir = os.path.join(corpora, "steady")
if glob.glob(os.path.join(results, "steady.forward.*")):
    print()
    print("Steady-loop share (callgrind, iconv-cn -j 1, start-up taken off): the")
    print("instructions of the corpus's characters regrouped into long runs over those")
    print("of the corpus; 1 where run boundaries, line ends and set switches cost")
    print("nothing. Instructions per byte of input (UCS-2LE; decoding: ISO-2022-CN).")
    print()
    print(f"{'corpus':8} {'fwd corpus':>11} {'fwd steady':>11} {'fwd share':>10}   "
          f"{'dec corpus':>11} {'dec steady':>11} {'dec share':>10}")
    for c in ("tech", "tech_tw", "prose", "verse"):
        row = []
        for d, ext in (("forward", ".ucs2le"), ("decode", ".iso")):
            e = total_ir(os.path.join(results, f"steady.{d}.empty"))
            a = total_ir(os.path.join(results, f"steady.{d}.{c}"))
            b = total_ir(os.path.join(results, f"steady.{d}.{c}.steady"))
            if None in (e, a, b):
                row += [None, None, None]
                continue
            if d == "forward":
                na = nb = os.path.getsize(os.path.join(corpora, c + ".ucs2le"))
            else:
                na = os.path.getsize(os.path.join(steady_dir, c + ".iso"))
                nb = os.path.getsize(os.path.join(steady_dir, c + ".steady.iso"))
            row += [(a - e) / na, (b - e) / nb, (b - e) / (a - e)]
        if row[0] is None and row[3] is None:
            continue
        f = lambda x, w: f"{x:{w}.2f}" if x is not None else f"{'-':>{w}}"
        print(f"{c:8} {f(row[0], 11)} {f(row[1], 11)} {f(row[2], 10)}   "
              f"{f(row[3], 11)} {f(row[4], 11)} {f(row[5], 10)}")

par = os.path.join(results, "parallel.txt")
if os.path.exists(par) and os.path.getsize(par) > 0:
    import statistics
    one = {}    # (direction, sink): times on one thread
    pairs = {}  # (direction, sink, N, repetition): {threads: time}
    loads = []
    for l in open(par):
        d, sink, j, t0, t1, pair, load = l.split()
        rep, n = pair.split(":")
        t = float(t1) - float(t0)
        pairs.setdefault((d, sink, int(n), rep), {})[int(j)] = t
        if int(j) == 1:
            one.setdefault((d, sink), []).append(t)
        loads.append(float(load))
    threads = sorted({k[2] for k in pairs})
    size = os.path.getsize(os.path.join(corpora, "large.ucs2le"))
    print()
    print(f"iconv-cn on a large file ({size / 2**20:.0f} MiB of UCS-2LE; decoding its "
          "ISO-2022-CN): seconds on")
    print("one thread (median of its runs) and the speed-up on N threads: the median")
    print("over the repetitions of each pair's time on one thread over its time on N,")
    print("the two runs side by side. The machine may be shared: the speed-up holds")
    print(f"only for the cores that were free (load average {min(loads):.1f} to "
          f"{max(loads):.1f}, median {statistics.median(loads):.1f}).")
    print()
    print(f"{'direction':10} {'sink':6} {'1 thread s':>11} " +
          " ".join(f"{'x' + str(j):>7}" for j in threads))
    for d in ("forward", "decode"):
        for sink in ("null", "file", "pipe"):
            if (d, sink) not in one:
                continue
            cells = []
            for j in threads:
                r = [p[1] / p[j] for (pd, ps, n, _), p in pairs.items()
                     if (pd, ps, n) == (d, sink, j) and 1 in p and j in p]
                cells.append(f"{statistics.median(r):7.2f}" if r else f"{'-':>7}")
            print(f"{d:10} {sink:6} {statistics.median(one[(d, sink)]):11.3f} " + " ".join(cells))
EOF
