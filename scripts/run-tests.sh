#!/usr/bin/env bash
# Sets up, builds and runs every test of the host build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)
# VORN_STRICT_WARNINGS=ON (CI): warnings are errors, see cmake/vorn_strict_warnings.cmake.
# VORN_TEST_DEBUG_INFO=OFF (CI): test programs without debug information.
cmake --preset default ${VORN_STRICT_WARNINGS:+-DVORN_STRICT_WARNINGS=$VORN_STRICT_WARNINGS} \
  ${VORN_TEST_DEBUG_INFO:+-DVORN_TEST_DEBUG_INFO=$VORN_TEST_DEBUG_INFO} >/dev/null
cmake --build --preset default -j"$jobs"
ctest --preset default -j"$jobs"
