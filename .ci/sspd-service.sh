# shellcheck shell=bash
# Sourced by the install checks: starts an installed sspd for the consumers
# they build. The caller defines fail() and stops "$sspd_pid" on exit.

# start_sspd PROGRAM FOLDER: sspd listening on FOLDER/ssp0.sock (accounts and
# log beside it), its pid in sspd_pid, CE_DEVICE_SSP0 pointing at it.
start_sspd() {
  local program=$1 folder=$2
  "$program" --socket "$folder/ssp0.sock" --accounts "$folder/accounts" \
    --hash-iterations 1000 >"$folder/log" 2>&1 &
  # shellcheck disable=SC2034 # the caller stops it
  sspd_pid=$!
  for _ in $(seq 100); do
    grep -q "listening" "$folder/log" 2>/dev/null && break
    sleep 0.1
  done
  grep -q "listening" "$folder/log" || fail "sspd did not start: $(cat "$folder/log")"
  export CE_DEVICE_SSP0=$folder/ssp0.sock
}
