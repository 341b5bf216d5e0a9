#!/usr/bin/env bash
# Installs what is missing, builds what the main job needs (release build in
# build/release), and runs the main job. Until the service exists, the job
# writes a sample configuration document with krnctl into a temporary data
# folder and prints it back.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/install-deps.sh"

cmake -S "$top" -B "$top/build/release" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$top/build/release" --target krnctl -j"$(nproc)"
krnctl="$top/build/release/tools/krnctl/krnctl"

data=$(mktemp -d "${TMPDIR:-/tmp}/krn-data.XXXXXX")
trap 'rm -rf "$data"' EXIT
export KRN_DATA_DIR="$data/"

echo "== krnctl encode: sample configuration -> $data/Config.bin"
"$krnctl" encode "$top/tools/krnctl/sample-config.json" "$data/Config.bin"
echo "== Config.bin: $(stat -c %s "$data/Config.bin") bytes"
echo "== krnctl dump $data/Config.bin"
"$krnctl" dump "$data/Config.bin"
