#!/usr/bin/env bash
# Which lines of the code under test a fuzz target's corpus reaches: builds the
# fuzz targets with clang's source-based coverage (in build/coverage, or
# $GI_COVERAGE_BUILD), replays the corpus once and prints llvm-cov's report per
# source file (lines, functions, regions), the tests' own files left out.
#
#   tools/fuzz_coverage.sh TARGET CORPUS_DIR...     e.g. fuzz_module build/sanitize/fuzz-corpus/module
set -euo pipefail
[ $# -ge 2 ] || { sed -n 2,7p "$0" >&2; exit 2; }
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${GI_COVERAGE_BUILD:-$root/build/coverage}"
target="$1"
shift
flags="-fprofile-instr-generate -fcoverage-mapping"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DGI_SANITIZE=ON -DGI_BENCHMARKS=OFF \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fprofile-instr-generate" \
  -DCMAKE_MODULE_LINKER_FLAGS="-fprofile-instr-generate" >/dev/null
cmake --build "$build" --target "$target" >/dev/null
rm -f "$build/$target".prof*
LLVM_PROFILE_FILE="$build/$target.profraw" "$build/tests/$target" -runs=0 "$@" 2>/dev/null
llvm-profdata merge -sparse "$build/$target.profraw" -o "$build/$target.profdata"
llvm-cov report "$build/tests/$target" -instr-profile="$build/$target.profdata" \
  -ignore-filename-regex='(^/usr/|/tests/)'
