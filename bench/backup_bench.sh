#!/usr/bin/env bash
# The backup exchange between two KRN_Serv processes on this machine, one the
# other's backup server over 127.0.0.1, sending one incompressible file at
# the maximum speed ("Максимальная", no limit):
#   (1) throughput, against the design's ceiling of one 500,000-byte part per
#       client period of 100 ms (5,000,000 bytes per second); target >= 0.9;
#   (2) processor seconds per 100 MB on each side (utime + stime from
#       /proc/PID/stat), against `rsync -a` of the same file to another
#       folder measured in the same run (sender and receiver together);
#   (3) resident memory of each side during the transfer (VmRSS sampled every
#       0.1 s, and VmHWM at the end); target below 32 MB.
# The time from a file's save to its arrival is bench/backup_bench.cc.
#
#   bash bench/backup_bench.sh [KRN_Serv] [krnctl] [megabytes]
#
# Defaults: build/release/service/KRN_Serv, build/release/tools/krnctl/krnctl,
# 200 MB. The client offers its index after its first 30 s idle poll, so a run
# takes about 30 s plus the transfer. rsync is installed when missing.
set -euo pipefail

serv="${1:-build/release/service/KRN_Serv}"
krnctl="${2:-build/release/tools/krnctl/krnctl}"
megabytes="${3:-200}"
[[ -x "$serv" ]] || { echo "no KRN_Serv at $serv (give its path as the first argument)" >&2; exit 1; }
[[ -x "$krnctl" ]] || { echo "no krnctl at $krnctl (give its path as the second argument)" >&2; exit 1; }

if ! command -v rsync >/dev/null; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq rsync >/dev/null
fi

work="$(mktemp -d)"
server_pid=""
client_pid=""
cleanup() {
  for pid in $client_pid $server_pid; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in $client_pid $server_pid; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work"/{src,storage,server-data,client-data,rsync-copy}

bytes=$((megabytes * 1000000))
head -c "$bytes" /dev/urandom >"$work/src/big.bin"

port=""
for candidate in $(seq 4500 4600); do
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then port=$candidate; break; fi
done
[[ -n "$port" ]] || { echo "no free port between 4500 and 4600" >&2; exit 1; }

KRN_DATA_DIR="$work/server-data/" "$krnctl" server --port "$port" --storage "$work/storage" >/dev/null
KRN_DATA_DIR="$work/client-data/" "$krnctl" client add 127.0.0.1 "$port" --speed max >/dev/null
KRN_DATA_DIR="$work/client-data/" "$krnctl" dir add "$work/src" >/dev/null

KRN_DATA_DIR="$work/server-data/" "$serv" 2>"$work/server.err" &
server_pid=$!
for _ in $(seq 1 200); do
  grep -q "listening on port $port" "$work/server.err" && break
  sleep 0.05
done
KRN_DATA_DIR="$work/client-data/" "$serv" 2>"$work/client.err" &
client_pid=$!

ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
hwm_kb() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }
hz="$(getconf CLK_TCK)"

stored="$work/storage/$(hostname)$work/src/big.bin"
first_ns=""
first_size=0
max_rss_client=0
max_rss_server=0
deadline=$(($(date +%s) + 90 + megabytes))
while :; do
  size=$(stat -c %s "$stored" 2>/dev/null || echo 0)
  now_ns=$(date +%s%N)
  if [[ -z "$first_ns" && "$size" -gt 0 ]]; then
    first_ns=$now_ns
    first_size=$size
    cpu_client0=$(ticks "$client_pid")
    cpu_server0=$(ticks "$server_pid")
  fi
  if [[ -n "$first_ns" ]]; then
    r=$(rss_kb "$client_pid"); ((r > max_rss_client)) && max_rss_client=$r
    r=$(rss_kb "$server_pid"); ((r > max_rss_server)) && max_rss_server=$r
  fi
  if [[ "$size" -eq "$bytes" ]]; then
    done_ns=$now_ns
    cpu_client1=$(ticks "$client_pid")
    cpu_server1=$(ticks "$server_pid")
    break
  fi
  if (($(date +%s) > deadline)); then
    echo "the file did not arrive in time; stored size $size of $bytes" >&2
    tail -5 "$work/client.err" "$work/server.err" >&2
    exit 1
  fi
  sleep 0.1
done
hwm_client=$(hwm_kb "$client_pid")
hwm_server=$(hwm_kb "$server_pid")
cmp -s "$work/src/big.bin" "$stored" || { echo "the stored copy differs from the source" >&2; exit 1; }

TIMEFORMAT="%R %U %S"
rsync_times=$({ time rsync -a "$work/src/big.bin" "$work/rsync-copy/"; } 2>&1)
cmp -s "$work/src/big.bin" "$work/rsync-copy/big.bin" || { echo "rsync's copy differs" >&2; exit 1; }

awk -v bytes="$bytes" -v first="$first_size" -v f="$first_ns" -v d="$done_ns" -v hz="$hz" \
    -v c0="$cpu_client0" -v c1="$cpu_client1" -v s0="$cpu_server0" -v s1="$cpu_server1" \
    -v rc="$max_rss_client" -v rs="$max_rss_server" -v hc="$hwm_client" -v hs="$hwm_server" \
    -v rsync="$rsync_times" 'BEGIN {
  secs = (d - f) / 1e9
  moved = bytes - first
  rate = moved / secs
  per100 = 100e6 / moved
  split(rsync, r, " ")
  printf "file                      %d bytes of random data, at the maximum speed over 127.0.0.1\n", bytes
  printf "(1) throughput            %.0f bytes/s over %.1f s = %.3f of the 5,000,000 bytes/s ceiling (target >= 0.9)\n", rate, secs, rate / 5e6
  printf "(2) CPU per 100 MB        client %.2f s, server %.2f s; rsync -a (both ends) %.2f s (its wall time %.2f s)\n", (c1 - c0) / hz * per100, (s1 - s0) / hz * per100, (r[2] + r[3]) * 100e6 / bytes, r[1]
  # The kernel updates VmHWM lazily; the larger of it and the samples is the peak.
  if (hc < rc) hc = rc
  if (hs < rs) hs = rs
  printf "(3) resident memory       client %.1f MB sampled (peak %.1f MB), server %.1f MB sampled (peak %.1f MB) (target < 32 MB)\n", rc / 1024, hc / 1024, rs / 1024, hs / 1024
}'
