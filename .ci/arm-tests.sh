#!/usr/bin/env bash
# The device's ABI: builds everything for 32-bit little-endian ARM
# (arm-linux-gnueabihf, preset arm) and runs every test under qemu-user.
set -euo pipefail
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive
VORN_WITH_ARM=1 bash scripts/setup.sh

jobs=${VORN_JOBS:-$(nproc)}
start=$SECONDS
cmake --preset arm -DVORN_BUILD_BENCH=OFF ${VORN_TEST_DEBUG_INFO:+-DVORN_TEST_DEBUG_INFO=$VORN_TEST_DEBUG_INFO} >/dev/null
cmake --build --preset arm -j"$jobs"
built=$SECONDS
ctest --preset arm -j"$jobs"
echo "arm: build $((built - start)) s, tests $((SECONDS - built)) s"
