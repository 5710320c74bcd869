#!/usr/bin/env bash
# Installs the build into a temporary prefix, then uses it as other programs
# would: the SONAME and its links, a C program linked through pkg-config
# (shared, and static with the private dependencies), a CMake project through
# find_package(sable), and the installed tools.
#
#     install_test.sh BUILD_DIR VERSION [--skip REASON]
set -euo pipefail
if [ "${3:-}" = --skip ]; then
  echo "skipped: $4"
  exit 77
fi
build=$(cd "$1" && pwd)
version=$2
major=${version%%.*}
here=$(cd "$(dirname "$0")" && pwd)
voice=$build/test-voice.sable
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset LD_LIBRARY_PATH PKG_CONFIG_PATH CMAKE_PREFIX_PATH

fail() {
  echo "install_test: $*" >&2
  exit 1
}
needed() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
pc=$(find "$prefix" -name sable.pc)
[ -n "$pc" ] || fail "no sable.pc under the prefix"
libdir=$(dirname "$(dirname "$pc")")

# The real file, the SONAME link and the development link.
real=libbrindle-sable-vits.so.$version
soname=libbrindle-sable-vits.so.$major
[ -f "$libdir/$real" ] || fail "no $real"
[ "$(readelf -d "$libdir/$real" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')" = "$soname" ] || fail "SONAME is not $soname"
[ "$(readlink "$libdir/$soname")" = "$real" ] || fail "$soname does not point to $real"
[ "$(readlink "$libdir/libbrindle-sable-vits.so")" = "$soname" ] || fail "the development link does not point to $soname"
! readelf -d "$libdir/$real" | grep -qE 'RPATH|RUNPATH' || fail "the installed library keeps a run path"
[ -f "$libdir/libbrindle-sable-vits.a" ] || fail "no static library"

export PKG_CONFIG_PATH=$libdir/pkgconfig
[ "$(pkg-config --modversion sable)" = "$version" ] || fail "pkg-config reports $(pkg-config --modversion sable)"
# Linking the shared library needs no other package's .pc file: a machine
# with the runtime packages only (the DEB's dependencies) has none.
PKG_CONFIG_LIBDIR=$libdir/pkgconfig pkg-config --cflags --libs sable >/dev/null 2>"$work/err" ||
  fail "sable.pc needs other .pc files for shared linking: $(head -1 "$work/err")"

# C, shared, through pkg-config.
# shellcheck disable=SC2046
cc -Wall -Werror "$here/consumer.c" -o "$work/shared" $(pkg-config --cflags --libs sable) -Wl,-rpath,"$libdir"
needed "$work/shared" | grep -qx "$soname" || fail "the shared consumer does not need $soname"
"$work/shared" "$version" "$voice" >/dev/null 2>"$work/err" || fail "shared consumer: $(tail -3 "$work/err")"

# C, static: everything the archive's objects call comes from Libs.private.
# shellcheck disable=SC2046
cc -Wall -Werror "$here/consumer.c" -o "$work/static" -Wl,--as-needed -Wl,-Bstatic -lbrindle-sable-vits \
  -Wl,-Bdynamic $(pkg-config --static --cflags --libs sable) 2>"$work/err" || fail "static link: $(tail -5 "$work/err")"
! needed "$work/static" | grep -q libbrindle-sable-vits || fail "the static consumer still needs the shared library"
"$work/static" "$version" "$voice" >/dev/null 2>"$work/err" || fail "static consumer: $(tail -3 "$work/err")"

# CMake, through find_package; a major version it is not is refused.
cmake -S "$here/cmake_consumer" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" -DSABLE_WANT_VERSION="$version" \
  >"$work/err" 2>&1 || fail "find_package(sable $version): $(tail -5 "$work/err")"
cmake --build "$work/cmake" >"$work/err" 2>&1 || fail "CMake consumer: $(tail -5 "$work/err")"
"$work/cmake/consumer" "$version" "$voice" >/dev/null 2>"$work/err" || fail "CMake consumer: $(tail -3 "$work/err")"
if cmake -S "$here/cmake_consumer" -B "$work/cmake-next" -DCMAKE_PREFIX_PATH="$prefix" \
  -DSABLE_WANT_VERSION="$((major + 1)).0" >/dev/null 2>&1; then
  fail "find_package(sable $((major + 1)).0) accepted version $version"
fi

# Every tool the build made is installed; the installed ones run from the
# prefix, on the installed library.
for tool in "$build"/tools/sable-*; do
  [ -x "$tool" ] || continue
  [ -x "$prefix/bin/$(basename "$tool")" ] || fail "$(basename "$tool") is not installed"
done
for tool in "$prefix"/bin/sable-*; do
  name=$(basename "$tool")
  [ "$("$tool" --version)" = "$name $version" ] || fail "$name --version"
done
# A tool that loads the shared library loads the installed one (sable-say and
# sable-archive carry the library's code themselves: they use its internals).
for tool in "$prefix"/bin/sable-*; do
  loaded=$(ldd "$tool" | awk -v lib="$soname" '$1 == lib {print $3}')
  [ -z "$loaded" ] || [ "$(readlink -f "$loaded")" = "$(readlink -f "$libdir/$soname")" ] ||
    fail "$(basename "$tool") loads $loaded, not the installed $soname"
done
"$prefix/bin/sable-say" -m "$voice" -o "$work/say.wav" "Installed." 2>"$work/err" || fail "sable-say: $(cat "$work/err")"
[ -s "$work/say.wav" ] || fail "sable-say wrote nothing"
echo "install_test: installed under a prefix; pkg-config (shared, static), find_package and the tools work"
