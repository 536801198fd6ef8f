#!/usr/bin/env bash
# Offline demo, no internet needed: tessaline-replay serves a recorded
# firehose on loopback, the service decodes it, and tessaline-tap prints the
# events it receives on the socket, one JSON line each. Ctrl-C stops it all.
#
#   scripts/demo.sh [CORPUS] [FRAMES_PER_SECOND]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
corpus=$(realpath "${1:-../shared/corpora/pds-small.bin}")
rate=${2:-50}
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target tessaline-translator tessaline-replay tessaline-tap >/dev/null
bin=$root/build/release

dir=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -INT "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  echo "service log: $dir/log" >&2
}
trap cleanup EXIT
trap 'exit 0' INT TERM

source scripts/loopback.sh
port=$(free_port)
metrics=$(free_port)
loopback_config "$dir" "$port" "$metrics" info >"$dir/config.toml"

NO_COLOR=1 "$bin/translator/tessaline-translator" --config "$dir/config.toml" >"$dir/log" 2>&1 &
pids+=("$!")
for _ in $(seq 100); do [ -S "$dir/sock" ] && break; sleep 0.1; done
"$bin/tools/tessaline-tap" "$dir/sock" &
pids+=("$!")
sleep 0.2
echo "replaying $corpus at $rate frames/s; metrics on http://127.0.0.1:$metrics/metrics; Ctrl-C stops" >&2
"$bin/tools/tessaline-replay" "$corpus" --port "$port" --rate "$rate" --then hold >/dev/null &
pids+=("$!")
wait
