#!/usr/bin/env bash
# The main job: a working backup on this one machine. Installs what is
# missing, builds KRN_Serv and krnctl (release build in build/release), and
# runs KRN_Serv as its own backup server: it watches a demo folder and
# mirrors it, over 127.0.0.1, into a storage root beside it. Everything
# lives in build/demo/ (ignored by git):
#   build/demo/data/      the data folder (KRN_DATA_DIR): Config.bin, ServiceLog.txt, LocalIndex/
#   build/demo/watched/   the watched folder, with a few demo files
#   build/demo/storage/   the storage root: the mirror and its history folders
# Ctrl+C stops the service cleanly.
#
#   bash scripts/run.sh            (KRN_DEMO_PORT=N picks the port; default: the first free from 4321)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/install-deps.sh"

cmake -S "$top" -B "$top/build/release" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$top/build/release" --target KRN_Serv krnctl -j"$(nproc)"
serv="$top/build/release/service/KRN_Serv"
krnctl="$top/build/release/tools/krnctl/krnctl"

demo="$top/build/demo"
data="$demo/data"
watched="$demo/watched"
storage="$demo/storage"
mkdir -p "$data" "$watched" "$storage"
export KRN_DATA_DIR="$data/"

# A port nobody listens on (a connection attempt is refused).
port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
port="${KRN_DEMO_PORT:-}"
if [[ -z "$port" ]]; then
  for candidate in $(seq 4321 4400); do
    if ! port_in_use "$candidate"; then port=$candidate; break; fi
  done
fi
[[ -n "$port" ]] || { echo "run.sh: no free port between 4321 and 4400 (set KRN_DEMO_PORT)" >&2; exit 1; }

# Demo files, made once; edits made to them later are kept.
if [[ -z "$(ls -A "$watched")" ]]; then
  mkdir -p "$watched/notes" "$watched/Фотографии 2024"
  printf 'Karnhold demo.\nEdit, add or delete files in this folder and watch the storage follow.\n' >"$watched/readme.txt"
  printf 'plan:\n- back up\n- relax\n' >"$watched/notes/plan.txt"
  printf 'Отпуск на море.\n' >"$watched/Фотографии 2024/описание.txt"
  head -c 1200000 /dev/urandom >"$watched/Фотографии 2024/photo.raw"  # travels as three parts
fi

# The configuration, written as the configurator would: this computer's
# backup server, the watched folder, and this computer as its backup server.
rm -f "$data/Config.bin"
"$krnctl" server --port "$port" --storage "$storage" >/dev/null
"$krnctl" client add 127.0.0.1 "$port" --speed max >/dev/null
"$krnctl" dir add "$watched" >/dev/null

host=$(hostname)
mirror="$storage/$host${watched}"
cat <<EOF
== Karnhold demo: KRN_Serv backs up this computer to itself over 127.0.0.1:$port
   watched folder  $watched
   storage root    $storage
   mirror          $mirror
   history         ~KRN_History~ folders beside each replaced or deleted file in the mirror
   service log     $data/ServiceLog.txt (also below, as it happens)
   settings        KRN_DATA_DIR=$data/ $krnctl show
The files appear in the mirror within a minute (the service offers its index
after its first 30 s poll). Edits reach it 10 minutes after the last change to
a file (the settling time), deletions at once. The backup server listens on
port $port of every interface, as the service does. Ctrl+C stops it.

EOF

"$serv" &
pid=$!
stop() { kill -INT "$pid" 2>/dev/null || true; }
trap stop INT TERM

# Says once when every demo file with content is in the mirror.
(
  while kill -0 "$pid" 2>/dev/null; do
    missing=0
    while IFS= read -r -d '' file; do
      relative=${file#"$watched"}
      cmp -s "$file" "$mirror$relative" || missing=1
    done < <(find "$watched" -type f -size +0 -print0)
    if ((missing == 0)); then
      echo "== the demo files are mirrored under $mirror"
      break
    fi
    sleep 2
  done
) &
watcher=$!

set +e
wait "$pid"
code=$?
# A Ctrl+C interrupts the first wait; the service is still stopping.
while kill -0 "$pid" 2>/dev/null; do
  wait "$pid"
  code=$?
done
set -e
kill "$watcher" 2>/dev/null || true
wait "$watcher" 2>/dev/null || true
echo "== KRN_Serv stopped (exit code $code); the demo stays in $demo"
exit "$code"
