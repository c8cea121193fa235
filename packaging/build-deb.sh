#!/usr/bin/env bash
# Builds the Debian package: a release build for the prefix /usr laid out as
# the package is, packed by CPack, then checked by lintian when it is there.
#
# usage: packaging/build-deb.sh [BUILD_DIR]   (default build/deb)
# The packages are left in BUILD_DIR, iconv-cn_VERSION_ARCH.deb (the
# modules, iconv-cn, the bridge), libicv-host1_... (the host library) and
# libicv-host-dev_... (the kit); their paths are the last lines printed.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
b=${1:-$src/build/deb}
cmake -S "$src" -B "$b" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
  -DGI_TESTS=OFF -DGI_BENCHMARKS=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr -DGI_DEBIAN_PACKAGE=ON >/dev/null
cmake --build "$b" -j4 >/dev/null
(cd "$b" && rm -f ./*.deb && cpack -G DEB >cpack.log 2>&1) || { cat "$b/cpack.log" >&2; exit 1; }
debs=$(ls "$b"/*.deb)
if command -v lintian >/dev/null; then
  # shellcheck disable=SC2086
  lintian --fail-on error $debs
fi
echo "$debs"
