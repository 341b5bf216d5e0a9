#!/usr/bin/env bash
# The idle service's cost: processor time over a window (as a percentage of
# one core, from /proc/PID/stat) and resident memory (VmRSS, VmHWM from
# /proc/PID/status). Targets: below 0.3 % of a core and below 8 MB.
#
#   bash bench/service_idle.sh [path/to/KRN_Serv] [seconds]
#
# The service runs with a fresh temporary data folder and is stopped with
# SIGTERM at the end; its exit code and stop time are printed as well.
set -euo pipefail

serv="${1:-build/release/service/KRN_Serv}"
window="${2:-30}"
[[ -x "$serv" ]] || { echo "no KRN_Serv at $serv (give its path as the first argument)" >&2; exit 1; }

data="$(mktemp -d)"
trap 'rm -rf "$data"' EXIT

KRN_DATA_DIR="$data" "$serv" 2>"$data/stderr.txt" &
pid=$!
sleep 1  # past start-up and the first log save

ticks() {  # utime + stime of the process, in clock ticks
  awk '{ print $14 + $15 }' "/proc/$1/stat"
}
hz="$(getconf CLK_TCK)"
before="$(ticks "$pid")"
start_ns="$(date +%s%N)"
sleep "$window"
after="$(ticks "$pid")"
end_ns="$(date +%s%N)"

rss_kb="$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status")"
hwm_kb="$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status")"

stop_start_ns="$(date +%s%N)"
kill -TERM "$pid"
set +e
wait "$pid"
code=$?
set -e
stop_end_ns="$(date +%s%N)"

awk -v b="$before" -v a="$after" -v hz="$hz" -v s="$start_ns" -v e="$end_ns" \
    -v rss="$rss_kb" -v hwm="$hwm_kb" -v code="$code" -v ss="$stop_start_ns" -v se="$stop_end_ns" 'BEGIN {
  secs = (e - s) / 1e9
  cpu = (a - b) / hz
  printf "idle window         %.1f s\n", secs
  printf "processor time      %.3f s  (%.3f %% of one core; target < 0.3 %%)\n", cpu, 100 * cpu / secs
  printf "resident memory     %.2f MB now, %.2f MB peak  (target < 8 MB)\n", rss / 1024, hwm / 1024
  printf "stop after SIGTERM  %.0f ms, exit code %d\n", (se - ss) / 1e6, code
}'
