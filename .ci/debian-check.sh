#!/usr/bin/env bash
# The Debian packages as a Debian user gets them:
#   1. dpkg-buildpackage -us -uc -b in a copy of the tree (the .deb files land
#      beside the copy, nothing in the tree), tests left to CI's own builds;
#   2. lintian over them (errors and warnings fail; each package's output and
#      file list are printed);
#   3. installed on this machine: the accounts folder's mode, every man page
#      opened with man --warnings, the units checked by systemd-analyze
#      verify where it exists, the installed C and C++ examples built and run
#      against the installed sspd;
#   4. purged again (also when a step fails): nothing of them is left.
#   bash .ci/debian-check.sh
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d /tmp/authgate-debian.XXXXXX)
packages=(libauthgate1 libauthgate-dev vornsim sspd)
installed=0 sspd_pid=""
apt_get() { DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 -y -qq "$@"; }
cleanup() {
  if [ -n "$sspd_pid" ]; then kill "$sspd_pid" 2>/dev/null || true; wait "$sspd_pid" 2>/dev/null || true; fi
  if [ "$installed" = 1 ]; then apt_get purge "${packages[@]}" >/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "debian-check: $*" >&2; exit 1; }
# shellcheck source=.ci/sspd-service.sh
. .ci/sspd-service.sh
jobs=${VORN_JOBS:-$(nproc)}

echo "--- dpkg-buildpackage -us -uc -b"
mkdir "$work/src"
git ls-files -co --exclude-standard -z | tar --null -cf - -T - | tar -xf - -C "$work/src"
# ccache (CI's launcher variables) keeps the second build of a machine short.
if ! (cd "$work/src" && DEB_BUILD_OPTIONS="nocheck parallel=$jobs" dpkg-buildpackage -us -uc -b -Pnocheck >"$work/build.log" 2>&1); then
  tail -50 "$work/build.log"
  fail "dpkg-buildpackage failed"
fi
debs=()
for p in "${packages[@]}"; do
  deb=$(find "$work" -maxdepth 1 -name "${p}_*.deb" | head -1)
  [ -n "$deb" ] || fail "no package $p"
  debs+=("$deb")
done

echo "--- lintian"
# The informational tags it keeps are named in debian/README.source.
lintian_rc=0
lintian_out=$(lintian --display-info --pedantic --fail-on error,warning "$work"/*.changes 2>&1) || lintian_rc=$?
grep -v '^running with root privileges' <<<"$lintian_out" || true
[ "$lintian_rc" = 0 ] || fail "lintian found errors or warnings"
for deb in "${debs[@]}"; do
  echo "$(dpkg-deb --field "$deb" Package): $(dpkg-deb --field "$deb" Depends)"
  dpkg-deb --contents "$deb" | awk '{ print "  " $6 ($7 ? " " $7 " " $8 : "") }' | grep -v '/$'
done

echo "--- install"
installed=1
apt_get install --no-install-recommends "${debs[@]}" >/dev/null
[ "$(stat -c %a /var/lib/sspd)" = 700 ] || fail "/var/lib/sspd is not mode 0700"
for page in vornsim.1 vornpack.1 vornshell.1 authgate-accounts.1 authgate-demo.1 libauthgate.3 device.conf.5 sspd.8; do
  section=${page##*.} name=${page%.*}
  file=$(man -w "$section" "$name") || fail "man $section $name: no page"
  case "$file" in *.gz) ;; *) fail "$file is not compressed" ;; esac
  warnings=$(MANWIDTH=80 man --warnings -E UTF-8 "$section" "$name" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man $section $name: $warnings"
done
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify /lib/systemd/system/sspd.socket /lib/systemd/system/sspd.service
fi

echo "--- the installed examples against the installed sspd"
mkdir -m 0700 "$work/service"
start_sspd /usr/sbin/sspd "$work/service"
examples=/usr/share/doc/libauthgate-dev/examples
cp -r "$examples" "$work/examples"
# shellcheck disable=SC2046
cc -std=c99 -pedantic-errors -Wall -Wextra -Werror $(pkg-config --cflags authgate) \
  "$work/examples/c/authgate_course.c" $(pkg-config --libs authgate) -o "$work/course_c"
printf 'c-secret\n' | "$work/course_c" ann
cmake -S "$work/examples/cxx" -B "$work/cxx-build" >/dev/null
cmake --build "$work/cxx-build" -j"$jobs" >/dev/null
printf 'cxx-secret\n' | "$work/cxx-build/authgate_course_cxx" bob
printf 'c-secret\n' | authgate-demo --user ann --password-file - >/dev/null
vornsim init "$work/device" --blocks 64 >/dev/null
vornsim map "$work/device" >/dev/null

echo "--- purge"
kill "$sspd_pid"; wait "$sspd_pid" 2>/dev/null || true; sspd_pid=""
apt_get purge "${packages[@]}" >/dev/null
installed=0
for p in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q installed; then fail "$p is still installed"; fi
done
[ ! -e /var/lib/sspd ] || fail "/var/lib/sspd is left after the purge"
echo "debian-check: ok"
