#!/usr/bin/env bash
# Builds the Debian packages and installs, uses and removes them in an
# isolated root: a private mount namespace whose root is an overlay of the
# machine's with its changes in memory, so the machine stays as it was.
# Inside it, after `apt-get install ./iconv-cn_*.deb ./libicv-host*.deb`, the
# system's iconv converts to and from ISO-2022-CN-GI with no environment
# variable, its own ISO-2022-CN is left alone, and iconv-cn and the kit work
# from /usr; after removal every trace of them is gone from the C library's
# converters.
#
# usage: install_deb.sh SOURCE_DIR   (as root)
set -Eeuo pipefail
src=$(cd "$1" && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }
trap 'echo "FAIL: line $LINENO: $BASH_COMMAND" >&2' ERR
[ "$(id -u)" = 0 ] || { echo "needs root"; exit 77; }
unshare --mount true 2>/dev/null || { echo "cannot make a mount namespace here"; exit 77; }

t=$(mktemp -d /tmp/iconv-cn-deb.XXXXXX)
trap 'rm -rf "$t"' EXIT
gconv=/usr/lib/$(gcc -print-multiarch)/gconv
sum_before=$(md5sum "$gconv/gconv-modules.cache")

"$src/packaging/build-deb.sh" "$t/build" >"$t/build.log" 2>&1 ||
  fail "building the package: $(cat "$t/build.log")"
grep -v 'running with root privileges' "$t/build.log" | grep -v '\.deb$' | sed 's/^/lintian: /' || true
debs=$(ls "$t/build"/*.deb)
[ "$(echo "$debs" | wc -l)" = 3 ] || fail "packages: $debs"

cat >"$t/inside.sh" <<'INSIDE'
set -Eeuo pipefail
src=$1 t=$2 gconv=$3
debs=$(ls "$t/build"/*.deb)
fail() { echo "FAIL: $*" >&2; exit 1; }
trap 'echo "FAIL: in the isolated root, line $LINENO: $BASH_COMMAND" >&2' ERR
hex() { od -An -tx1 | tr -s ' \n' ' ' | sed 's/^ //;s/ $//'; }
sys() { env -i PATH=/usr/bin:/bin "$@"; }
hello=$src/samples/hello.txt
# The C library's own ISO-2022-CN, on the lines it can write (no plane 3).
own() { head -2 "$hello" | sys iconv -f UTF-8 -t ISO-2022-CN | hex; }
own_before=$(own)
list_before=$(sys iconv -l)
! sys iconv -f UTF-8 -t ISO-2022-CN-GI </dev/null 2>/dev/null || fail "ISO-2022-CN-GI known before"

# shellcheck disable=SC2086
DEBIAN_FRONTEND=noninteractive apt-get install -y $debs >"$t/apt-install.log" 2>&1 ||
  fail "apt-get install: $(cat "$t/apt-install.log")"

# The system's iconv, no GCONV_PATH: the bytes iconv-cn writes, and back.
want=$(sys iconv-cn -f UTF-8 "$hello" | hex)
got=$(sys iconv -f UTF-8 -t ISO-2022-CN-GI "$hello" | hex)
[ -n "$got" ] && [ "$got" = "$want" ] || fail "iconv -t ISO-2022-CN-GI gave $got, iconv-cn $want"
sys iconv -f UTF-8 -t ISO-2022-CN-GI "$hello" | sys iconv -f ISO2022CN-GI -t UTF-8 | cmp -s - "$hello" ||
  fail "iconv -f ISO2022CN-GI does not give the text back"
[ "$(own)" = "$own_before" ] || fail "the C library's ISO-2022-CN changed"
sys iconv -l >"$t/list"
grep -q 'ISO-2022-CN-GI//' "$t/list" || fail "iconv -l does not list ISO-2022-CN-GI"
got=$(printf '12\342\202\254' | sys iconv -f UTF-8 -t ISO-2022-CN-GI//TRANSLIT | hex)
[ "$got" = "31 32 45 55 52" ] || fail "iconv -t ISO-2022-CN-GI//TRANSLIT gave $got"
got=$(printf 'A\000\055\116B\000' | sys iconv -f UCS-2LE -t ISO-2022-CN-GI | hex)
[ "$got" = "41 1b 24 29 41 0e 56 50 0f 42" ] || fail "iconv -f UCS-2LE -t ISO-2022-CN-GI gave $got"
# //TRANSLIT from UCS-2LE too; by default a character without a form stops
# iconv with an error, after what came before it.
got=$(printf '1\0002\000\254\040' | sys iconv -f UCS-2LE -t ISO-2022-CN-GI//TRANSLIT | hex)
[ "$got" = "31 32 45 55 52" ] || fail "iconv -f UCS-2LE -t ISO-2022-CN-GI//TRANSLIT gave $got"
got=$(printf '12\342\202\254' | { sys iconv -f UTF-8 -t ISO-2022-CN-GI 2>/dev/null && echo ok || true; } | hex)
[ "$got" = "31 32" ] || fail "iconv -t ISO-2022-CN-GI did not stop at the euro sign: $got"
# GBK and Big5 through the C library's own decoders and the bridge: the
# bytes iconv-cn writes for the same text.
for from in GBK BIG5; do
  head -2 "$hello" | sys iconv -c -f UTF-8 -t $from >"$t/hello.$from" || true
  want=$(sys iconv -f $from -t UTF-8 "$t/hello.$from" | sys iconv-cn -f UTF-8 | hex)
  got=$(sys iconv -f $from -t ISO-2022-CN-GI "$t/hello.$from" | hex)
  [ -n "$got" ] && [ "$got" = "$want" ] || fail "iconv -f $from -t ISO-2022-CN-GI gave $got, iconv-cn $want"
done
# Every character of the BMP, through the C library's UTF-8 and the bridge's
# step from INTERNAL, gives the bytes iconv-cn gives through UCS-2LE (both
# dropping what has no form), and reads back through the step to INTERNAL
# as iconv-cn reads it.
python3 -c '
import sys
cs = [chr(c) for c in range(0x20, 0xFFFE) if not 0xD800 <= c <= 0xDFFF]
sys.stdout.write("".join(c + ("\n" if i % 61 == 60 else "") for i, c in enumerate(cs)))
' >"$t/bmp.txt"
sys iconv -c -f UTF-8 -t ISO-2022-CN-GI "$t/bmp.txt" >"$t/bmp.bridge" || true
sys iconv-cn -c -f UTF-8 "$t/bmp.txt" >"$t/bmp.cli" 2>/dev/null || true
cmp "$t/bmp.bridge" "$t/bmp.cli" || fail "the BMP through iconv(1) and through iconv-cn differ"
sys iconv -f ISO-2022-CN-GI -t UTF-8 "$t/bmp.cli" >"$t/bmp.back.bridge"
sys iconv-cn -f ISO-2022-CN -t UTF-8 "$t/bmp.cli" >"$t/bmp.back.cli"
cmp "$t/bmp.back.bridge" "$t/bmp.back.cli" || fail "the BMP read back by iconv(1) and by iconv-cn differ"
# iconv-cn from /usr, with the transliteration library at its fixed path.
[ -f /usr/lib/iconv/ideo_approx.so.1 ] || fail "no /usr/lib/iconv/ideo_approx.so.1"
got=$(printf '1\0002\000\254\040' | sys iconv-cn -f UCS-2LE --translit 2>"$t/err" | hex)
[ "$got" = "31 32 45 55 52" ] || fail "iconv-cn --translit gave $got: $(cat "$t/err")"
# The kit from the system's directories, through pkg-config and CMake.
cc -std=c11 -Wall -Wextra -Werror -pedantic "$src/examples/convert_file.c" -o "$t/convert_file" \
  -DICONV_CN_MODULE_DIR="\"$(pkg-config --variable=moduledir iconv-cn)\"" \
  $(pkg-config --cflags --libs iconv-cn) || fail "building the example on the package"
cmake -S "$src/examples" -B "$t/ex" -G Ninja >/dev/null && cmake --build "$t/ex" >/dev/null ||
  fail "building the example with the package's CMake package"
for ex in "$t/convert_file" "$t/ex/convert_file" "$t/ex/convert_file_static"; do
  [ "$(sys "$ex" UCS-2LE ISO-2022-CN "$src/samples/hello.ucs2le" | hex)" = \
    "$(sys iconv-cn -f UCS-2LE "$src/samples/hello.ucs2le" | hex)" ] || fail "$ex on the package"
done

DEBIAN_FRONTEND=noninteractive apt-get purge -y iconv-cn libicv-host1 libicv-host-dev \
  >"$t/apt-remove.log" 2>&1 ||
  fail "apt-get purge: $(cat "$t/apt-remove.log")"
! sys iconv -f UTF-8 -t ISO-2022-CN-GI </dev/null 2>/dev/null || fail "ISO-2022-CN-GI known after removal"
[ "$(sys iconv -l)" = "$list_before" ] || fail "iconv -l differs after removal"
[ ! -e "$gconv/ISO2022CN-GI.so" ] && [ ! -e "$gconv/gconv-modules.d/iso2022cn-gi.conf" ] ||
  fail "files left in $gconv"
[ "$(own)" = "$own_before" ] || fail "the C library's ISO-2022-CN changed after removal"
echo "installed, used and removed in the isolated root"
INSIDE

# The overlay's upper layer lives in a tmpfs of the namespace: it vanishes
# with it.
unshare --mount --propagation private bash -euo pipefail -c '
  t=$1
  mount -t tmpfs tmpfs "$t/ov" 2>/dev/null || { mkdir -p "$t/ov"; mount -t tmpfs tmpfs "$t/ov"; }
  mkdir "$t/ov/upper" "$t/ov/work" "$t/ov/root"
  mount -t overlay overlay -o lowerdir=/,upperdir="$t/ov/upper",workdir="$t/ov/work" "$t/ov/root"
  mount --rbind /proc "$t/ov/root/proc"
  mount --rbind /dev "$t/ov/root/dev"
  mount -t tmpfs tmpfs "$t/ov/root/run"
  shift
  chroot "$t/ov/root" bash "$@"
 ' _ "$t" "$t/inside.sh" "$src" "$t" "$gconv" || fail "in the isolated root"

# The machine as it was.
[ "$(md5sum "$gconv/gconv-modules.cache")" = "$sum_before" ] || fail "the machine's converter cache changed"
for p in iconv-cn libicv-host1 libicv-host-dev; do
  ! dpkg -s "$p" >/dev/null 2>&1 || fail "$p is installed on the machine"
done
[ ! -e "$gconv/gconv-modules.d/iso2022cn-gi.conf" ] || fail "the machine's gconv-modules.d changed"
echo "package built, installed, used and removed; the machine unchanged"
