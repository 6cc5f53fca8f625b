#!/usr/bin/env bash
# The device's ABI: builds everything for 32-bit little-endian ARM
# (arm-linux-gnueabihf, preset arm) and runs every test under qemu-user.
set -euo pipefail
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive
VORN_WITH_ARM=1 bash scripts/setup.sh

jobs=${VORN_JOBS:-$(nproc)}
start=$SECONDS
# VORN_CROSS_DEBUG_INFO=OFF (CI): the same optimization without debug
# information; nothing of this build is installed or read by a debugger.
nodebug=()
if [ "${VORN_CROSS_DEBUG_INFO:-ON}" = OFF ]; then
  nodebug=("-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG")
fi
cmake --preset arm -DVORN_BUILD_BENCH=OFF "${nodebug[@]}" >/dev/null
cmake --build --preset arm -j"$jobs"
built=$SECONDS
ctest --preset arm -j"$jobs"
echo "arm: build $((built - start)) s, tests $((SECONDS - built)) s"
