#!/usr/bin/env bash
# libauthgate and the programs as a Linux user gets them, from a built tree
# (default: build/default):
#   1. cmake --install into a fresh prefix; no installed file may hold a path
#      of the build or source tree;
#   2. outside the tree, a C program built with pkg-config and a C++ program
#      built with find_package(authgate CONFIG), both running the security
#      course against sspd from the same prefix;
#   3. an outer project that takes the tree in with add_subdirectory and links
#      authgate::authgate (its program runs the course too);
#   4. the Debian package from cpack -G DEB: its dependencies and man pages,
#      unpacked into a scratch root (dpkg -x), sspd --version and
#      vornsim --help run from there.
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
jobs=$(nproc)

# Every program a user runs, the accounts tool once the build has it.
programs=(vornshell vornsim vornpack sspd authgate-demo)
[ -x "$build/bin/authgate-accounts" ] && programs+=(authgate-accounts)

echo "--- install into a fresh prefix"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
for program in "${programs[@]}"; do
  [ -x "$prefix/bin/$program" ] || fail "bin/$program not installed"
  [ -f "$prefix/share/man/man1/$program.1" ] || fail "no man page for $program"
done
libdir=$(dirname "$(find "$prefix" -name libauthgate.so.1 | head -1)")
[ -n "$libdir" ] || fail "libauthgate.so.1 not installed"
[ "$(readlink "$libdir/libauthgate.so")" = libauthgate.so.1 ] || fail "libauthgate.so is not the link to libauthgate.so.1"
readelf -d "$libdir/libauthgate.so.1" | grep -q 'SONAME.*\[libauthgate.so.1\]' || fail "soname is not libauthgate.so.1"
for f in "$prefix"/bin/* "$libdir"/lib*.so.1; do
  runpath=$(readelf -d "$f" | sed -n 's/.*R\(UN\)\{0,1\}PATH.*\[\(.*\)\]/\2/p')
  case "$runpath" in '' | '$ORIGIN' | '$ORIGIN/'*) ;; *) fail "$f has run path $runpath" ;; esac
done
if held=$(grep -rlF -e "$build" -e "$tree" "$prefix"); then
  fail "installed files hold a path of the build tree: $held"
fi
find "$prefix" -type f -o -type l | sed "s|^$prefix/|  |" | sort

# The service from the prefix, for every consumer below.
mkdir -p "$work/service"
"$prefix/bin/sspd" --socket "$work/service/ssp0.sock" --accounts "$work/service/accounts" \
  --hash-iterations 1000 >"$work/service/log" 2>&1 &
sspd_pid=$!
for _ in $(seq 100); do
  grep -q "listening" "$work/service/log" 2>/dev/null && break
  sleep 0.1
done
grep -q "listening" "$work/service/log" || fail "sspd did not start: $(cat "$work/service/log")"
export CE_DEVICE_SSP0=$work/service/ssp0.sock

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

echo "--- Debian package"
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/deb" >/dev/null)
deb=$(find "$work/deb" -maxdepth 1 -name '*.deb' | head -1)
[ -n "$deb" ] || fail "cpack made no .deb"
dpkg-deb --field "$deb" Package Version Depends
dpkg-deb --field "$deb" Depends | grep -q 'libssl3' || fail "the package does not depend on libssl3 (sspd)"
contents=$(dpkg-deb --contents "$deb")
for program in "${programs[@]}"; do
  grep -q "usr/bin/$program\$" <<<"$contents" || fail "the package has no $program"
  grep -q "usr/share/man/man1/$program.1" <<<"$contents" || fail "the package has no man page for $program"
done
root=$work/root
dpkg -x "$deb" "$root"
"$root/usr/bin/sspd" --version
"$root/usr/bin/vornsim" --help >/dev/null
if held=$(grep -rlF -e "$build" -e "$tree" "$root"); then
  fail "packaged files hold a path of the build tree: $held"
fi
echo "install-check: ok"
