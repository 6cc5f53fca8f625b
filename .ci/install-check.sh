#!/usr/bin/env bash
# libauthgate and the programs as a Linux user gets them, from a built tree
# (default: build/default):
#   1. cmake --install into a fresh prefix; no installed file may hold a path
#      of the build or source tree;
#   2. outside the tree, a C program built with pkg-config and a C++ program
#      built with find_package(authgate CONFIG), both running the security
#      course against sspd from the same prefix;
#   3. an outer project that takes the tree in with add_subdirectory and links
#      authgate::authgate (its program runs the course too).
# The Debian packages have their own check (.ci/debian-check.sh).
#   bash .ci/install-check.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
tree=$(pwd -P)
build=$(cd "${1:-build/default}" && pwd -P)
work=$(mktemp -d /tmp/authgate-install.XXXXXX)
sspd_pid=""
cleanup() {
  if [ -n "$sspd_pid" ]; then kill "$sspd_pid" 2>/dev/null || true; wait "$sspd_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "install-check: $*" >&2; exit 1; }
# shellcheck source=.ci/sspd-service.sh
. .ci/sspd-service.sh
jobs=$(nproc)

# Every program a user runs (the service in sbin, page in section 8).
programs=(bin/vornshell:1 bin/vornsim:1 bin/vornpack:1 sbin/sspd:8 bin/authgate-demo:1 bin/authgate-accounts:1)

echo "--- install into a fresh prefix"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
for entry in "${programs[@]}"; do
  program=${entry%:*} section=${entry#*:}
  [ -x "$prefix/$program" ] || fail "$program not installed"
  [ -f "$prefix/share/man/man$section/${program#*/}.$section" ] || fail "no man page for $program"
done
for page in man3/libauthgate.3 man5/device.conf.5; do
  [ -f "$prefix/share/man/$page" ] || fail "no man page $page"
done
libdir=$(dirname "$(find "$prefix" -name libauthgate.so.1 | head -1)")
[ -n "$libdir" ] || fail "libauthgate.so.1 not installed"
[ "$(readlink "$libdir/libauthgate.so")" = libauthgate.so.1 ] || fail "libauthgate.so is not the link to libauthgate.so.1"
readelf -d "$libdir/libauthgate.so.1" | grep -q 'SONAME.*\[libauthgate.so.1\]' || fail "soname is not libauthgate.so.1"
# The platform layer is private: no link name, off the loader's path.
[ -f "$libdir/authgate/libvornplatform.so.1" ] || fail "libvornplatform.so.1 is not in lib/authgate"
[ ! -e "$libdir/libvornplatform.so.1" ] && [ ! -e "$libdir/authgate/libvornplatform.so" ] ||
  fail "libvornplatform has a public name"
for f in "$prefix"/bin/* "$prefix"/sbin/* "$libdir"/lib*.so.1 "$libdir"/authgate/lib*.so.1; do
  runpath=$(readelf -d "$f" | sed -n 's/.*R\(UN\)\{0,1\}PATH.*\[\(.*\)\]/\2/p')
  case "$runpath" in '' | '$ORIGIN' | '$ORIGIN/'*) ;; *) fail "$f has run path $runpath" ;; esac
done
if held=$(grep -rlF -e "$build" -e "$tree" "$prefix"); then
  fail "installed files hold a path of the build tree: $held"
fi
find "$prefix" -type f -o -type l | sed "s|^$prefix/|  |" | sort

# The service from the prefix, for every consumer below.
mkdir -p "$work/service"
start_sspd "$prefix/sbin/sspd" "$work/service"

# Consumers are copied out of the tree, so nothing of it is on their paths.
cp -r packaging/consumers "$work/consumers"

echo "--- C consumer, pkg-config"
export PKG_CONFIG_PATH="$libdir/pkgconfig"
cc=${CC:-cc}
# shellcheck disable=SC2046
"$cc" -std=c99 -pedantic-errors -Wall -Wextra -Werror $(pkg-config --cflags authgate) \
  "$work/consumers/c/authgate_course.c" $(pkg-config --libs authgate) \
  -Wl,-rpath,"$(pkg-config --variable=libdir authgate)" -o "$work/course_c"
printf 'c-secret\n' | "$work/course_c" ann

echo "--- C++ consumer, find_package(authgate CONFIG)"
cmake -S "$work/consumers/cxx" -B "$work/cxx-build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cxx-build" -j"$jobs" >/dev/null
printf 'cxx-secret\n' | "$work/cxx-build/authgate_course_cxx" bob

echo "--- add_subdirectory from an outer project"
cmake -S packaging/subproject -B "$work/outer-build" -DVORN_SOURCE_DIR="$tree" >/dev/null
cmake --build "$work/outer-build" --target authgate_course -j"$jobs" >/dev/null
printf 'outer-secret\n' | "$work/outer-build/authgate_course" carol

echo "install-check: ok"
