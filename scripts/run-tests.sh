#!/usr/bin/env bash
# Sets up, builds and runs every test of the host build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)
# VORN_STRICT_WARNINGS=ON (CI): warnings are errors, see cmake/vorn_strict_warnings.cmake.
cmake --preset default ${VORN_STRICT_WARNINGS:+-DVORN_STRICT_WARNINGS=$VORN_STRICT_WARNINGS} >/dev/null
cmake --build --preset default -j"$jobs"
ctest --preset default -j"$jobs"
