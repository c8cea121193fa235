#!/usr/bin/env bash
# The decoder (ISO2022-CN%UCS-2LE) of this tree against that of another
# commit, side by side in one run: instructions per byte of ISO-2022-CN input
# under callgrind (one conversion of each corpus) and the throughput ratios
# of bench_reader, both modules and the two peers measured in the same
# process.
#
#   bench/decoder_baseline.sh [COMMIT [GOOGLE-BENCHMARK-ARGS...]]
#
# COMMIT (default main) is built in a temporary directory. Environment:
# GI_BUILD_DIR (default build/release), GI_BENCH_CORPORA (default
# BUILD/bench-corpora, made by bench/corpora.sh), REPETITIONS (default 5).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
base_rev="${1:-main}"
[ $# -gt 0 ] && shift
build="${GI_BUILD_DIR:-$root/build/release}"
reps="${REPETITIONS:-5}"
corpora="${GI_BENCH_CORPORA:-$build/bench-corpora}"

cmake --preset release >/dev/null
cmake --build "$build" --target bench_reader >/dev/null
[ -s "$corpora/prose.ucs2le" ] || bench/corpora.sh "$corpora"

base="$(mktemp -d)"
trap 'rm -rf "$base"' EXIT
git archive "$base_rev" | tar -x -C "$base"
cmake -S "$base" -B "$base/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ >/dev/null
cmake --build "$base/build" --target 'ISO2022-CN%UCS-2LE.so' >/dev/null

export GI_BENCH_CORPORA="$corpora" GI_BENCH_BASELINE_MODULE_DIR="$base/build/iconv"
echo "Instructions per byte of ISO-2022-CN input (callgrind, one conversion):"
printf '%-8s %10s %10s %10s %10s %10s\n' corpus bytes baseline this glibc ICU
for corpus in tech tech_tw prose verse; do
  [ -s "$corpora/$corpus.ucs2le" ] || continue
  out="$base/callgrind.$corpus"
  bytes=$(GI_BENCH_ONCE=$corpus valgrind --tool=callgrind -q --callgrind-out-file="$out" \
    --toggle-collect='*decode_module_text*' --toggle-collect='*decode_baseline_text*' \
    --toggle-collect='*decode_glibc_text*' --toggle-collect='*decode_icu_text*' \
    "$build/bench/bench_reader" | sed -n 's/^[a-z_]*: \([0-9]*\) bytes in.*/\1/p')
  callgrind_annotate --inclusive=yes "$out" 2>/dev/null | python3 -c '
import re, sys
bytes_in = int(sys.argv[1]); cost = {}
for line in sys.stdin:
    m = re.match(r"\s*([\d,]+) .*decode_(module|baseline|glibc|icu)_text", line)
    if m and m.group(2) not in cost:
        cost[m.group(2)] = int(m.group(1).replace(",", "")) / bytes_in
print(f"{sys.argv[2]:8} {bytes_in:10} " + " ".join(
    f"{cost.get(k, 0):10.2f}" for k in ("baseline", "module", "glibc", "icu")))
' "$bytes" "$corpus"
done

echo
echo "Throughput, MB/s of ISO-2022-CN input (median of $reps, one run):"
"$build/bench/bench_reader" --benchmark_repetitions="$reps" \
  --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
  --benchmark_format=json "$@" 2>/dev/null >"$base/reader.json"
python3 - "$base/reader.json" <<'EOF'
import json, sys
rates = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("aggregate_name") == "median":
        kind, corpus = b["run_name"].split("/")
        rates.setdefault(corpus, {})[kind] = b["bytes_per_second"] / 1e6
print(f"{'corpus':8} {'baseline':>9} {'this':>9} {'glibc':>9} {'ICU':>9}"
      "  this/baseline this/faster baseline/faster")
for c, r in rates.items():
    b, m, g, u = (r["decode_baseline"], r["decode_module"], r["decode_glibc"], r["decode_icu"])
    peer = max(g, u)
    print(f"{c:8} {b:9.1f} {m:9.1f} {g:9.1f} {u:9.1f}  {m / b:13.3f} {m / peer:11.3f} "
          f"{b / peer:15.3f}")
EOF
