#!/usr/bin/env bash
# The system code against the real Windows API: cross-built with mingw-w64
# (Windows' own headers, preset win32) and its tests run under Wine, with one
# wineserver for the whole run in the build's own prefix.
set -euo pipefail
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive
VORN_WITH_WIN32=1 bash scripts/setup.sh

jobs=${VORN_JOBS:-$(nproc)}
start=$SECONDS
# VORN_CROSS_DEBUG_INFO=OFF (CI): the same optimization without debug
# information; nothing of this build is installed or read by a debugger.
nodebug=()
if [ "${VORN_CROSS_DEBUG_INFO:-ON}" = OFF ]; then
  nodebug=("-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG")
fi
cmake --preset win32 "${nodebug[@]}" >/dev/null
export WINEPREFIX=$PWD/build/win32/wineprefix WINEDEBUG=-all
mkdir -p "$WINEPREFIX"
wineserver=/usr/lib/wine/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver)
"$wineserver" -p
trap '"$wineserver" -k 2>/dev/null || true' EXIT
# Wine's services start with the first program of this wineserver and stay:
# started here (the prefix made if need be), they hold no test's output open,
# which CTest would otherwise wait on until its time runs out.
VORN_WINE=${VORN_WINE:-/usr/lib/wine/wine64}
if [ -d "$WINEPREFIX/dosdevices" ]; then
  "$VORN_WINE" wineboot </dev/null >/dev/null 2>&1
else
  "$VORN_WINE" wineboot -i </dev/null >/dev/null 2>&1
fi
cmake --build --preset win32 -j"$jobs"
built=$SECONDS
ctest --preset win32 -j"$jobs"
echo "win32: build $((built - start)) s, tests under Wine $((SECONDS - built)) s"
