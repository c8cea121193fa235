#!/usr/bin/env bash
# Installs the project as a user without privileges does: the user nobody
# configures, builds and installs it under a prefix of its own, with no
# DESTDIR. Nothing may change outside the prefix and the build tree; the
# installed iconv-cn then converts, transliterates and lists with no setting,
# and the example program is built against the installed kit through
# pkg-config and through CMake, and run.
#
# usage: install_user.sh SOURCE_DIR C_COMPILER CXX_COMPILER   (as root)
set -Eeuo pipefail
src=$1 cc=$2 cxx=$3
fail() { echo "FAIL: $*" >&2; exit 1; }
trap 'echo "FAIL: line $LINENO: $BASH_COMMAND" >&2' ERR
[ "$(id -u)" = 0 ] || { echo "needs root, to run as the user nobody"; exit 77; }
id nobody >/dev/null 2>&1 || { echo "no user nobody"; exit 77; }

t=$(mktemp -d /tmp/iconv-cn-user.XXXXXX)
trap 'rm -rf "$t"' EXIT
chmod 755 "$t"
mkdir "$t/src" "$t/work"
# The sources as a copy the user can read, without the build trees.
tar -C "$src" --exclude=./build --exclude=./.git -cf - . | tar -C "$t/src" -xf -
chown nobody "$t/work"
w=$t/work prefix=$t/work/prefix

# What the user could change outside its own tree: files it owns, and
# world-writable ones changed since now. Listed before and after.
stamp=$t/stamp
touch "$stamp"
sleep 1
# (Files of other programs come and go during the scan: find's complaints
# about them are no finding. Other runs of this test, from other build trees
# at the same time, work as nobody in trees of their own like ours, their
# compilers' temporary files inside them.)
outside() {
  { find / /dev/shm -xdev \( -path "$t" -o -path '/tmp/iconv-cn-user.*' -o -path /proc -o -path /sys \) -prune -o \
    \( -user nobody -o \( -type f -perm -0002 -newer "$stamp" \) \) -print 2>/dev/null || true; } | sort
}
outside >"$t/before"

as_user() {
  setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups \
    env -i PATH="$PATH" HOME="$w/home" TMPDIR="$w/home" LANG=C.UTF-8 "$@"
}
as_user bash -euo pipefail -c '
  w=$1 cc=$2 cxx=$3 src=$4
  mkdir -p "$w/home"
  cmake -S "$src" -B "$w/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DGI_TESTS=OFF -DGI_BENCHMARKS=OFF -DCMAKE_INSTALL_PREFIX="$w/prefix" >/dev/null
  cmake --build "$w/build" -j4 >/dev/null
  cmake --install "$w/build" >"$w/install.log"
' _ "$w" "$cc" "$cxx" "$t/src" || fail "build or install as nobody (rc $?): $(cat "$w/install.log" 2>/dev/null)"
! grep -q -i warning "$w/install.log" || fail "install warned: $(cat "$w/install.log")"

cn=$prefix/bin/iconv-cn
hex() { od -An -tx1 | tr -s ' \n' ' ' | sed 's/^ //;s/ $//'; }
run() { as_user "$cn" "$@"; }
[ -x "$cn" ] || fail "no $cn"
translit=$(find "$prefix" -name ideo_approx.so.1)
[ "$translit" = "$prefix/lib/iconv/ideo_approx.so.1" ] || fail "transliteration library at '$translit'"
# A, U+4E2D, B
got=$(printf 'A\000\055\116B\000' | run -f UCS-2LE | hex)
[ "$got" = "41 1b 24 29 41 0e 56 50 0f 42" ] || fail "conversion gave $got"
# "12" and the euro sign, which the library writes as EUR.
got=$(printf '1\0002\000\254\040' | run -f UCS-2LE --translit 2>"$t/err" | hex)
[ "$got" = "31 32 45 55 52" ] || fail "transliteration gave $got: $(cat "$t/err")"
! grep -q "not found" "$t/err" || fail "transliteration said: $(cat "$t/err")"
run -l >"$t/list" || fail "-l failed"
grep -q '^UCS-2LE -> ISO-2022-CN' "$t/list" || fail "-l listed: $(cat "$t/list")"
grep -q '^ISO-2022-CN -> UCS-2LE' "$t/list" || fail "-l listed: $(cat "$t/list")"

# The kit: the example built through pkg-config (shared and static library)
# and through the CMake package, each converting the sample and reporting
# illegal input.
as_user bash -euo pipefail -c '
  w=$1 cc=$2 src=$3 prefix=$1/prefix
  export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
  flags="-std=c11 -Wall -Wextra -Werror -pedantic"
  moduledir=$(pkg-config --variable=moduledir iconv-cn)
  mkdir -p "$w/ex"
  $cc $flags "$src/examples/convert_file.c" -o "$w/ex/pc_shared" \
    -DICONV_CN_MODULE_DIR="\"$moduledir\"" $(pkg-config --cflags --libs iconv-cn) \
    -Wl,-rpath,"$(pkg-config --variable=libdir iconv-cn)"
  $cc $flags "$src/examples/convert_file.c" -o "$w/ex/pc_static" \
    -DICONV_CN_MODULE_DIR="\"$moduledir\"" $(pkg-config --cflags iconv-cn) \
    "$(pkg-config --variable=libdir iconv-cn)/libicv_host.a" $(pkg-config --libs-only-l --static iconv-cn | sed "s/-licv_host//")
  cmake -S "$src/examples" -B "$w/ex/cmake" -G Ninja -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
  cmake --build "$w/ex/cmake" >/dev/null
' _ "$w" "$cc" "$t/src" || fail "building the example against the kit"
ldd "$w/ex/pc_shared" | grep "$prefix/lib/libicv_host.so.1" >/dev/null || fail "pc_shared: $(ldd "$w/ex/pc_shared")"
! ldd "$w/ex/pc_static" | grep libicv_host >/dev/null || fail "pc_static links the shared library"
ldd "$w/ex/cmake/convert_file" | grep "$prefix/lib/libicv_host.so.1" >/dev/null || fail "cmake build: $(ldd "$w/ex/cmake/convert_file")"
printf 'A\000\055\116B\000\000\330C\000' >"$t/bad.ucs2le"
for ex in pc_shared pc_static cmake/convert_file cmake/convert_file_static; do
  got=$(as_user "$w/ex/$ex" UCS-2LE ISO-2022-CN "$t/src/samples/hello.ucs2le" | hex)
  ref=$(run -f UCS-2LE "$t/src/samples/hello.ucs2le" | hex)
  [ -n "$got" ] && [ "$got" = "$ref" ] || fail "$ex converted the sample to $got, iconv-cn to $ref"
  # The reverse module brings the text back.
  as_user "$w/ex/$ex" UCS-2LE ISO-2022-CN "$t/src/samples/hello.ucs2le" >"$t/x.cn"
  cmp -s <(as_user "$w/ex/$ex" ISO-2022-CN UCS-2LE "$t/x.cn") "$t/src/samples/hello.ucs2le" ||
    fail "$ex: the round trip differs"
  rc=0; got=$(as_user "$w/ex/$ex" UCS-2LE ISO-2022-CN "$t/bad.ucs2le" 2>"$t/err" | hex) || rc=$?
  [ "$rc" = 1 ] && [ "$got" = "41 1b 24 29 41 0e 56 50 0f 42" ] &&
    grep -q "illegal input sequence at byte 6" "$t/err" ||
    fail "$ex on illegal input: rc $rc, output $got, said $(cat "$t/err")"
  rc=0; as_user "$w/ex/$ex" UCS-2LE NOSUCH "$t/bad.ucs2le" 2>"$t/err" >/dev/null || rc=$?
  [ "$rc" = 1 ] && [ -s "$t/err" ] || fail "$ex with no module: rc $rc"
done

# Installed to another prefix than the configured one, or with the library's
# path set outside the prefix (a build tree from before the path followed the
# prefix holds /usr/lib/iconv/ideo_approx.so.1): still nothing outside, and a
# warning that says why --translit will not find the library.
as_user bash -euo pipefail -c '
  w=$1
  cmake --install "$w/build" --prefix "$w/other" >"$w/other.log" 2>&1
  cmake -S "$2" -B "$w/build" -DGI_TRANSLIT_LIBRARY=/usr/lib/iconv/ideo_approx.so.1 >"$w/outside.log" 2>&1
  cmake --build "$w/build" -j4 >/dev/null
  cmake --install "$w/build" >>"$w/outside.log" 2>&1
' _ "$w" "$t/src" || fail "installing elsewhere as nobody: $(cat "$w/other.log" "$w/outside.log" 2>/dev/null)"
said() { tr -s ' \n' '  ' <"$1" | grep -F "$2" >/dev/null; }  # CMake wraps its warnings
said "$w/other.log" "configure with -DCMAKE_INSTALL_PREFIX=$w/other" ||
  fail "no warning for another prefix: $(cat "$w/other.log")"
[ -f "$w/other/lib/iconv/ideo_approx.so.1" ] || fail "no library under the other prefix"
said "$w/outside.log" "outside the prefix $prefix: it is not installed" ||
  fail "no warning for a path outside the prefix: $(cat "$w/outside.log")"

outside >"$t/after"
diff "$t/before" "$t/after" >&2 || fail "files changed outside the prefix and the build tree"
echo "installed by nobody and working: $prefix"
