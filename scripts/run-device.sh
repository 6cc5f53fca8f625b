#!/usr/bin/env bash
# Sets up and builds, makes a fresh simulated device, drops an update into its
# update folder (an OS image, a boot loader and application data) and boots it:
# the first boot applies the update and restarts, the second starts the new
# product application.
# Usage: scripts/run-device.sh [DEVICE_DIR]   (default: build/device)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j"$(nproc)" --target vornshell vornsim vornpack
bin=build/default/bin
dir=${1:-build/device}
update="$dir/fs/flashdisk/Q7M3R-Update"

"$bin/vornsim" init "$dir" --force

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
head -c $((3 * 1024 * 1024)) /dev/urandom > "$work/nk.raw"
head -c $((16384 + 4 * 131072)) /dev/urandom > "$work/eboot.nb0"
"$bin/vornpack" os "$work/nk.raw" --start 0x80020000 --launch 0x80021000 --version 150401 --language ENG \
  -o "$update/Q7nk_150401.bin"
"$bin/vornpack" eboot "$work/eboot.nb0" -o "$update/Q7boot_150401.nb0"
mkdir -p "$update/APP_DATA/apps" "$update/APP_DATA/sound"
echo "product application, new version" > "$update/APP_DATA/apps/MelTask.exe"
head -c 200000 /dev/urandom > "$update/APP_DATA/sound/chime.wav"

# The progress and the summary of each boot; every trace line is in the trace file.
"$bin/vornsim" boot "$dir" --virtual-clock --quiet
echo
"$bin/vornsim" toc "$dir"
echo
echo "the trace of the last boot: $dir/trace.log"
