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
cat >"$dir/config.toml" <<TOML
[logging]
level = "info"
[translator]
upstream_url = "ws://127.0.0.1:$port/xrpc/com.atproto.sync.subscribeRepos"
cursor_path = "$dir/cursor"
ipc_socket_path = "$dir/events.sock"
reconnect_min_delay_ms = 100
reconnect_max_delay_ms = 1000
[translator.metrics]
bind = "127.0.0.1:$metrics"
TOML

NO_COLOR=1 "$bin/translator/tessaline-translator" --config "$dir/config.toml" >"$dir/log" 2>&1 &
pids+=("$!")
for _ in $(seq 100); do [ -S "$dir/events.sock" ] && break; sleep 0.1; done
"$bin/tools/tessaline-tap" "$dir/events.sock" &
pids+=("$!")
sleep 0.2
echo "replaying $corpus at $rate frames/s; metrics on http://127.0.0.1:$metrics/metrics; Ctrl-C stops" >&2
"$bin/tools/tessaline-replay" "$corpus" --port "$port" --rate "$rate" --then hold >/dev/null &
pids+=("$!")
wait
