#!/usr/bin/env bash
# Offline demo, no internet needed: tessaline-replay serves a recorded
# firehose on loopback, the service decodes it, and tessaline-tap prints the
# events it receives on the socket, one JSON line each. Ctrl-C stops it all.
#
#   scripts/demo.sh [--nats] [CORPUS] [FRAMES_PER_SECOND]
#
# CORPUS is a file, or the name of one in ../shared/corpora (pds-small,
# synth-small, bench-10k); pds-small by default.
#
# --nats: a local nats-server with JetStream too; the service publishes
# every event to its stream, and tessaline-tap prints them from the stream
# (as a program on another machine would read them) instead of the socket.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
corpora=$root/../shared/corpora
nats=0
if [ "${1:-}" = --nats ]; then
  nats=1
  shift
fi
name=${1:-pds-small}
rate=${2:-50}
if [ -f "$name" ]; then
  corpus=$(realpath "$name")
elif [ -f "$corpora/$name.bin" ]; then
  corpus=$(realpath "$corpora/$name.bin")
elif [ -f "$corpora/$name" ]; then
  corpus=$(realpath "$corpora/$name")
else
  echo "no corpus '$name': give a file, or one of:" >&2
  for f in "$corpora"/*.bin; do [ -e "$f" ] && echo "  $(basename "$f" .bin)" >&2; done
  exit 2
fi
scripts/install-deps.sh
source scripts/programs.sh
build_programs
bin=$root/build/release

dir=$(mktemp -d)
pids=()
# Each program runs in a session of its own, so that Ctrl-C reaches this
# script alone, which then stops them one by one, last started first: the
# reader while the service (and NATS) it reads from is still there, the
# service while NATS is, and so on. Stopped all at once, the reader and the
# service each waited for a NATS server that had already gone.
start() {
  setsid "$@" &
  pids+=("$!")
}
cleanup() {
  local i p
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    p=${pids[i]}
    kill -INT "$p" 2>/dev/null || continue
    for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  echo "service log: $dir/log" >&2
}
trap cleanup EXIT
trap 'exit 0' INT TERM
echo "service log: $dir/log" >&2

source scripts/loopback.sh
metrics=$(free_port)

# The relay first, so the service's first connection finds it; its first
# frame waits a moment, so the tap is there to print it.
start "$bin/tools/tessaline-replay" "$corpus" --port 0 --rate "$rate" --then hold --delay-ms 1000 >"$dir/replay" 2>&1
for _ in $(seq 100); do grep -q '^listening' "$dir/replay" && break; sleep 0.05; done
port=$(awk -F'[:/]' '/^listening/ { print $5 }' "$dir/replay")
[ -n "$port" ] || { echo "tessaline-replay did not start:" >&2; cat "$dir/replay" >&2; exit 1; }
loopback_config "$dir" "$port" "$metrics" info >"$dir/config.toml"
if [ "$nats" = 1 ]; then
  nport=$(free_port)
  start nats-server -js -a 127.0.0.1 -p "$nport" -sd "$dir/jetstream" >"$dir/nats.log" 2>&1
  for _ in $(seq 100); do grep -qs 'Server is ready' "$dir/nats.log" && break; sleep 0.05; done
  printf '[translator.nats]\nurl = "nats://127.0.0.1:%s"\n' "$nport" >>"$dir/config.toml"
fi

start env NO_COLOR=1 "$bin/translator/tessaline-translator" --config "$dir/config.toml" >"$dir/log" 2>&1
for _ in $(seq 100); do [ -S "$dir/sock" ] && break; sleep 0.1; done
echo "replaying $corpus at $rate frames/s; metrics on http://127.0.0.1:$metrics/metrics; Ctrl-C stops" >&2
if [ "$nats" = 1 ]; then
  echo "reading the JetStream stream on nats://127.0.0.1:$nport (subject tessaline.>)" >&2
  start "$bin/tools/tessaline-tap" --nats "nats://127.0.0.1:$nport" --subject 'tessaline.>'
else
  start "$bin/tools/tessaline-tap" "$dir/sock"
fi
wait
