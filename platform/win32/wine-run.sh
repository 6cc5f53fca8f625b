#!/usr/bin/env bash
# Runs one program of the Windows build under Wine. The device's file system
# root becomes the root of a drive of its own for this run (a free letter,
# held by a lock while the program runs), so that "\NAND\apps" resolves as on
# the device. The program learns the drive and the folder it maps from
# VORN_WINE_DRIVE and VORN_WINE_SCRATCH (a Windows path; the drive is its
# "fs" folder). WINEPREFIX must name a prepared prefix (.ci/win32-tests.sh).
set -uo pipefail
: "${WINEPREFIX:?WINEPREFIX must name the Wine prefix of the Windows build}"
wine=${VORN_WINE:-/usr/lib/wine/wine64}
export WINEDEBUG=${WINEDEBUG:--all}
if [ ! -d "$WINEPREFIX/dosdevices" ]; then
  mkdir -p "$WINEPREFIX"
  (
    flock 9
    # Wine's services outlive wineboot: they must not inherit the lock or the
    # caller's output, or every waiter (and CTest, reading the output) hangs.
    [ -d "$WINEPREFIX/dosdevices" ] || "$wine" wineboot -i </dev/null >/dev/null 2>&1 9>&-
  ) 9>"$WINEPREFIX.lock"
fi
scratch=$(mktemp -d "${TMPDIR:-/tmp}/vorn-wine.XXXXXX") || exit 125
mkdir -p "$scratch/fs"
locks="$WINEPREFIX/vorn-drive-locks"
mkdir -p "$locks"
letter=
for l in d e f g h i j k l m n o p q r s t u v w x y; do
  exec {fd}>"$locks/$l"
  if flock -n "$fd"; then letter=$l; break; fi
  exec {fd}>&-
done
if [ -z "$letter" ]; then
  echo "wine-run: no free drive letter" >&2
  rm -rf "$scratch"
  exit 125
fi
ln -sfn "$scratch/fs" "$WINEPREFIX/dosdevices/$letter:"
VORN_WINE_DRIVE="$letter:" VORN_WINE_SCRATCH="Z:${scratch//\//\\}" "$wine" "$@"
rc=$?
rm -f "$WINEPREFIX/dosdevices/$letter:"
rm -rf "$scratch"
exit $rc
