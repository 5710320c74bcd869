#!/usr/bin/env bash
# Packages the build as a DEB (cpack -G DEB, from the built tree) and checks
# its contents and that every library its binaries link comes from a package
# it depends on.
#
#     deb_test.sh BUILD_DIR VERSION [--skip REASON]
set -euo pipefail
if [ "${3:-}" = --skip ]; then
  echo "skipped: $4"
  exit 77
fi
build=$(cd "$1" && pwd)
version=$2
here=$(cd "$(dirname "$0")" && pwd)
major=${version%%.*}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "deb_test: $*" >&2
  exit 1
}

(cd "$build" && cpack -G DEB -B "$work" >"$work/log" 2>&1) || fail "cpack: $(tail -5 "$work/log")"
deb=$work/sable_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || fail "no $(basename "$deb")"

dpkg-deb -c "$deb" | awk '{print $6}' >"$work/contents"
for path in ./usr/lib/libbrindle-sable-vits.so.$version ./usr/lib/libbrindle-sable-vits.so.$major \
  ./usr/lib/libbrindle-sable-vits.so ./usr/lib/libbrindle-sable-vits.a ./usr/include/sable.h \
  ./usr/include/sable.hpp ./usr/bin/sable-say ./usr/bin/sable-archive ./usr/lib/pkgconfig/sable.pc \
  ./usr/lib/cmake/sable/sableConfig.cmake ./usr/lib/cmake/sable/sableConfigVersion.cmake; do
  grep -qx -- "$path" "$work/contents" || fail "the package lacks $path"
done
# Every tool the build made is packaged.
for tool in "$build"/tools/sable-*; do
  [ -x "$tool" ] || continue
  grep -qx -- "./usr/bin/$(basename "$tool")" "$work/contents" || fail "the package lacks $(basename "$tool")"
done
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version $(dpkg-deb -f "$deb" Version)"

# Depends: package names, one per entry (alternatives and versions dropped).
dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/[|(].*//; s/ //g' | grep . >"$work/depends"
grep -qx espeak-ng-data "$work/depends" || fail "no dependency on espeak-ng's voice data"

dpkg-deb -x "$deb" "$work/root"
# ldconfig sits in /sbin, which a user's PATH may lack.
ldconfig=$(command -v ldconfig || echo /sbin/ldconfig)
for binary in "$work/root/usr/lib/libbrindle-sable-vits.so.$version" "$work/root"/usr/bin/*; do
  for lib in $(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    [ -e "$work/root/usr/lib/$lib" ] && continue # the package's own
    path=$("$ldconfig" -p | awk -v lib="$lib" '!found && $1 == lib && /x86-64/ {print $NF; found = 1}')
    [ -n "$path" ] || fail "$(basename "$binary") needs $lib, which the loader cannot find"
    owner=$(dpkg -S "$path" 2>/dev/null || dpkg -S "$(readlink -f "$path")" 2>/dev/null || dpkg -S "/usr$path" 2>/dev/null) ||
      fail "no Debian package holds $path"
    package=${owner%%:*}
    grep -qx "$package" "$work/depends" || fail "$(basename "$binary") needs $lib from $package, which Depends lacks"
  done
done
# The packaged sable.pc alone (no -dev package's .pc beside it, as on a
# machine with only the package's dependencies) links a C program against
# the packaged library, which then speaks.
root_lib=$work/root/usr/lib
flags=$(PKG_CONFIG_LIBDIR=$root_lib/pkgconfig pkg-config --cflags --libs sable 2>"$work/err") ||
  fail "the packaged sable.pc does not resolve on its own: $(head -1 "$work/err")"
# shellcheck disable=SC2086
cc -Wall -Werror "$here/consumer.c" -o "$work/consumer" $flags -Wl,-rpath,"$root_lib" 2>"$work/err" ||
  fail "a C program does not build with the packaged sable.pc: $(tail -3 "$work/err")"
"$work/consumer" "$version" "$build/test-voice.sable" >/dev/null 2>"$work/err" ||
  fail "the program built against the package: $(tail -3 "$work/err")"

echo "deb_test: $(basename "$deb") holds the library, headers, tools and package files; Depends covers every linked library"
