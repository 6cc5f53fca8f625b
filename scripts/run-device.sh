#!/usr/bin/env bash
# Sets up and builds, makes a fresh simulated device and boots it.
# Usage: scripts/run-device.sh [DEVICE_DIR]   (default: build/device)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j"$(nproc)" --target vornshell vornsim vornpack 2>/dev/null ||
  cmake --build --preset default -j"$(nproc)" --target vornshell vornsim
dir=${1:-build/device}
build/default/bin/vornsim init "$dir" --force
build/default/bin/vornsim boot "$dir" --virtual-clock
