#!/usr/bin/env bash
# clang-tidy (.clang-tidy) over every non-test source of the host build; any
# finding fails. Usage: scripts/check-tidy.sh [BUILD_DIR] (a configured build
# with compile_commands.json; default build/default).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
jobs=${VORN_JOBS:-$(nproc)}
[ -f "$build/compile_commands.json" ] || { echo "check-tidy: no $build/compile_commands.json (configure first)" >&2; exit 2; }
# Tests and fuzz harnesses are left out: tests narrow and copy on purpose,
# harnesses are built by clang with the fuzz preset only.
mapfile -t sources < <(git ls-files '*.cpp' | grep -Ev '_test\.cpp$|^fuzz/|^build/' |
                       grep -E '^(shell|osupdate|appupdate|common|authgate|platform|devices|sspd|tools|bench)/')
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# The strict build's -Wconversion is GCC's, which leaves sign changes alone;
# clang reads the same flag as also asking for -Wsign-conversion.
if ! run-clang-tidy -quiet -p "$build" -j "$jobs" -extra-arg=-Wno-sign-conversion "${sources[@]/#/$PWD/}" >"$log" 2>&1; then
  grep -E 'error:|warning:' "$log" | sort -u || cat "$log"
  echo "check-tidy: findings above (fix them, or say why in .clang-tidy)" >&2
  exit 1
fi
echo "check-tidy: ${#sources[@]} files, no findings"
