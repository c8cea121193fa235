#!/usr/bin/env bash
# Installs the project as a package would be made and used: configured for a
# prefix, installed into a staging DESTDIR, the staged tree moved into that
# prefix, and the build tree moved away. The installed iconv-cn must then
# find its module and the transliteration library, whose path follows the
# prefix, with no setting at all.
#
# usage: install.sh SOURCE_DIR C_COMPILER CXX_COMPILER
set -euo pipefail
src=$1 cc=$2 cxx=$3
t=$(mktemp -d /tmp/iconv-cn-install.XXXXXX)
trap 'rm -rf "$t"' EXIT
prefix=$t/root/usr
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake -S "$src" -B "$t/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DGI_TESTS=OFF -DGI_BENCHMARKS=OFF \
  -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
cmake --build "$t/build" -j4 >/dev/null
DESTDIR=$t/stage cmake --install "$t/build" >/dev/null
# Nothing may land outside DESTDIR.
[ -z "$(find "$t/root" -mindepth 1 2>/dev/null)" ] || fail "files outside DESTDIR"
mv "$t/stage$t/root" "$t/root"
mv "$t/build" "$t/build.away"
chmod 000 "$t/build.away"

cn=$prefix/bin/iconv-cn
[ -x "$cn" ] || fail "no $cn"
[ -f "$prefix/share/man/man1/iconv-cn.1" ] || fail "no man page"

hex() { od -An -tx1 | tr -s ' \n' ' ' | sed 's/^ //;s/ $//'; }
run() { env -u ICONV_CN_MODULE_DIR -u GCONV_PATH "$cn" "$@"; }

# A, U+4E2D, B
got=$(printf 'A\000\055\116B\000' | run -f UCS-2LE | hex)
[ "$got" = "41 1b 24 29 41 0e 56 50 0f 42" ] || fail "conversion gave $got"
# "12" and the euro sign, which the library writes as EUR.
got=$(printf '1\0002\000\254\040' | run -f UCS-2LE --translit 2>"$t/err" | hex)
[ "$got" = "31 32 45 55 52" ] || fail "transliteration gave $got: $(cat "$t/err")"
! grep -q "not found" "$t/err" || fail "transliteration said: $(cat "$t/err")"
run -l >"$t/list" || fail "-l failed"
grep -q '^UCS-2LE -> ISO-2022-CN' "$t/list" || fail "-l listed: $(cat "$t/list")"
# The bridge finds the installed module beside it, for the C library's iconv.
gconv=$(dirname "$(find "$prefix" -path '*/gconv/gconv-modules')")
got=$(printf 'A\000\055\116B\000' | env GCONV_PATH="$gconv" iconv -f UCS-2LE -t ISO-2022-CN-GI | hex)
[ "$got" = "41 1b 24 29 41 0e 56 50 0f 42" ] || fail "iconv(1) through the bridge gave $got"
chmod 700 "$t/build.away"
echo "installed and working: $prefix"
