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
keys=$(mktemp)
trap 'rm -f "$log" "$keys"' EXIT
# The strict build's -Wconversion is GCC's, which leaves sign changes alone;
# clang reads the same flag as also asking for -Wsign-conversion.
extra=-Wno-sign-conversion

# VORN_TIDY_CACHE=DIR (CI keeps it with the compiler cache): a file whose
# clang-preprocessed text, compile commands, .clang-tidy, extra argument and
# clang-tidy are those of a run without findings is not checked again. Only
# runs without findings are recorded; without the folder every file is checked.
checked=("${sources[@]}")
if [ -n "${VORN_TIDY_CACHE:-}" ]; then
  mkdir -p "$VORN_TIDY_CACHE"
  VORN_TIDY_SETTING=$({ clang-tidy --version; cat .clang-tidy; echo "$extra"; } | sha256sum | cut -d' ' -f1) \
    python3 - "$build/compile_commands.json" "$jobs" "${sources[@]/#/$PWD/}" >"$keys" <<'PY'
import concurrent.futures, hashlib, json, os, shlex, subprocess, sys
database, jobs, files = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
entries = {}
for entry in json.load(open(database)):
    entries.setdefault(os.path.realpath(os.path.join(entry["directory"], entry["file"])), []).append(entry)
def key(path):
    found = entries.get(os.path.realpath(path))
    if not found:
        return "absent"  # not in this build: run-clang-tidy has nothing to check
    digest = hashlib.sha256(os.environ["VORN_TIDY_SETTING"].encode())
    read = set()
    for entry in found:
        args = shlex.split(entry["command"])
        out = args.index("-o")
        del args[out:out + 2]
        digest.update(" ".join(args).encode())
        # What clang-tidy parses: clang's preprocessor with the same flags,
        # and every file that reaches it as written (comments, layout).
        pre = subprocess.run(["clang++"] + args[1:] + ["-E", "-Wno-unknown-warning-option", "-o", "-"],
                             cwd=entry["directory"], capture_output=True)
        if pre.returncode != 0:
            return "none"
        digest.update(pre.stdout)
        for line in pre.stdout.splitlines():
            if line.startswith(b"# ") and b' "' in line:
                name = line.split(b' "', 1)[1].rsplit(b'"', 1)[0].decode(errors="replace")
                read.add(os.path.join(entry["directory"], name))
    for name in sorted(read):
        if os.path.isfile(name):
            digest.update(name.encode())
            digest.update(open(name, "rb").read())
    return digest.hexdigest()
with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
    for path, k in zip(files, pool.map(key, files)):
        print(k, path)
PY
  checked=() unchanged=0
  while read -r k path; do
    [ "$k" = absent ] || [ "$k" = none ] || [ ! -e "$VORN_TIDY_CACHE/$k" ] || unchanged=$((unchanged + 1))
    [ "$k" = absent ] || { [ "$k" != none ] && [ -e "$VORN_TIDY_CACHE/$k" ]; } || checked+=("${path#"$PWD"/}")
  done <"$keys"
fi

if [ ${#checked[@]} -gt 0 ] &&
   ! run-clang-tidy -quiet -p "$build" -j "$jobs" -extra-arg="$extra" "${checked[@]/#/$PWD/}" >"$log" 2>&1; then
  grep -E 'error:|warning:' "$log" | sort -u || cat "$log"
  echo "check-tidy: findings above (fix them, or say why in .clang-tidy)" >&2
  exit 1
fi
if [ -n "${VORN_TIDY_CACHE:-}" ]; then
  while read -r k path; do
    [ "$k" = none ] || [ "$k" = absent ] || : >"$VORN_TIDY_CACHE/$k"
  done <"$keys"
fi
if [ "${unchanged:-0}" = 0 ]; then
  echo "check-tidy: ${#sources[@]} files, no findings"
else
  echo "check-tidy: ${#sources[@]} files, no findings ($unchanged as they were in an earlier check without findings)"
fi
