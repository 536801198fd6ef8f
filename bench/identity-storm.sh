#!/usr/bin/env bash
# Key lookups under load, the whole service in enforce against
# tests/e2e/did_directory.py on loopback.
#
#   bench/identity-storm.sh storm [BUILD_DIR] [N]
#
# N (100,000) commits of DIDs no directory knows (forge-corpus --storm: each
# a lookup answered 404), then the signed corpus's genuine frames
# (bench/signed_corpus.py), sent as fast as the service takes them. Prints
# the service's memory before the first frame, at its peak and at the end,
# how long the storm took, and how long after the storm's last frame was
# judged every genuine commit was accepted. (The genuine frames' seqs start
# again below the storm's: the cursor is not what is watched.)
#
#   bench/identity-storm.sh slow [BUILD_DIR]
#
# The signed corpus (with its #identity frames, one for every 25 frames) at
# 50 frames/s against a directory that takes 1 s per document: the delay of each event from its
# arrival at the service (time_us) to a subscriber, p50, p99 and max, over
# every event and over those of repositories whose key was already in hand.
# BASELINE (environment): another tessaline-translator binary, run the same
# way after this build's.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:?storm or slow}
build=${2:-$root/build/release}
n=${3:-100000}
corpora=$root/../shared/corpora
replay=$build/tools/tessaline-replay

source "$root/scripts/loopback.sh"
scratch TERM
scrape() { http_get_raw "$mport" /metrics 2>/dev/null | sed '1,/^\r$/d'; }
metric() { scrape | awk -v n="$1" '$1 == n { v = $2 } END { printf "%d\n", v }'; }
metric_sum() { scrape | awk -v n="$1" '$1 ~ "^"n"({|$)" { s += $2 } END { printf "%d\n", s }'; }
rss_kb() { awk '/^VmRSS/ { print $2 }' "/proc/$1/status"; }
hwm_kb() { awk '/^VmHWM/ { print $2 }' "/proc/$1/status"; }

python3 "$root/bench/signed_corpus.py" "$corpora/pds-signed.bin" "$corpora/pds-signed.audit.json" \
  "$dir/genuine.bin" --no-identity >/dev/null
genuine=$("$build/tools/tessaline-decode" "$dir/genuine.bin" | grep -cE '^#frame (commit|sync) ')

# start BIN DIRECTORY_MODE CORPUS RATE: the directory, the replay and the
# service; $tpid, $mport set.
start() {
  local bin=$1 dmode=$2 corpus=$3 rate=$4
  local dport rport
  dport=$(free_port)
  rport=$(free_port)
  mport=$(free_port)
  rm -rf "$dir/state" "$dir/sock"
  python3 "$root/tests/e2e/did_directory.py" "$dport" "$dmode" --docs "$corpora/pds-signed.did-docs.json" \
    >"$dir/directory.out" 2>&1 &
  pids+=("$!")
  # The first frame 15 s after the service connects: the subscriber is
  # there by then, even on a loaded machine.
  "$replay" "$corpus" --port "$rport" --rate "$rate" --then hold --delay-ms 15000 >"$dir/replay.out" 2>&1 &
  pids+=("$!")
  until grep -qs '^listening' "$dir/directory.out" && grep -qs '^listening' "$dir/replay.out"; do sleep 0.05; done
  loopback_config "$dir" "$rport" "$mport" warn >"$dir/config.toml"
  printf '[translator.verify]\nmode = "enforce"\nplc_url = "http://127.0.0.1:%s"\n' "$dport" >>"$dir/config.toml"
  "$bin" --config "$dir/config.toml" >"$dir/log" 2>&1 &
  tpid=$!
  pids+=("$tpid")
  until [ -S "$dir/sock" ]; do sleep 0.05; done
}

# stop_all: every process started, by its pid.
stop_all() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  pids=()
}

case $mode in
storm)
  "$build/tests/forge-corpus" --storm "$corpora/pds-signed.bin" "$dir/storm.bin" "$n" 10000000
  cat "$dir/storm.bin" "$dir/genuine.bin" >"$dir/all.bin"
  start "$build/translator/tessaline-translator" normal "$dir/all.bin" 0
  until [ "$(metric_sum tessaline_translator_events_received_total)" -gt 0 ]; do
    before=$(rss_kb "$tpid")
    sleep 0.01
  done
  t0=$(date +%s.%N)
  peak=0
  storm_end=""
  while :; do
    rss=$(rss_kb "$tpid")
    [ "$rss" -gt "$peak" ] && peak=$rss
    if [ -z "$storm_end" ] && [ "$(metric 'tessaline_translator_verify_frames_total{result="unknown_key"}')" -ge "$n" ]; then
      storm_end=$(date +%s.%N)
      ok_at_end=$(metric 'tessaline_translator_verify_frames_total{result="ok"}')
    fi
    if [ -n "$storm_end" ] && [ "$(metric 'tessaline_translator_verify_frames_total{result="ok"}')" -ge "$genuine" ]; then
      break
    fi
    sleep 0.2
  done
  t1=$(date +%s.%N)
  echo "storm: $n commits of unknown DIDs in $(echo "$storm_end - $t0" | bc) s" \
    "($(metric 'tessaline_translator_identity_resolutions_total{result="not_found"}') lookups answered 404," \
    "$(scrape | awk '$1 ~ /^tessaline_translator_identity_not_asked_total/ && $2 > 0 { printf "%s %s ", $1, $2 }'))"
  echo "genuine: $genuine commit and #sync frames after it, all accepted $(echo "$t1 - $storm_end" | bc) s after" \
    "the storm's last frame was judged ($ok_at_end of them before)"
  echo "memory: $((before / 1024)) MB before the first frame, peak $((peak / 1024)) MB" \
    "(VmHWM $(($(hwm_kb "$tpid") / 1024)) MB), $(($(rss_kb "$tpid") / 1024)) MB at the end"
  stop_all
  ;;
slow)
  # delays BIN: the subscriber's figures for one run.
  python3 "$root/bench/signed_corpus.py" "$corpora/pds-signed.bin" "$corpora/pds-signed.audit.json" \
    "$dir/live.bin" >/dev/null
  events=$("$build/tools/tessaline-decode" "$dir/live.bin" | grep -vc '^#')
  delays() {
    start "$1" slow:1 "$dir/live.bin" 50
    python3 - "$dir/sock" "$events" <<'EOF'
import json, socket, struct, sys, time
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
s.settimeout(60)  # the stream over, or events lost: the figures of what came
want, got, delays, warm, seen = int(sys.argv[2]), 0, [], [], set()
buf = b""
deadline = time.time() + 600
while got < want and time.time() < deadline:
    try:
        chunk = s.recv(1 << 16)
    except socket.timeout:
        break
    if not chunk:
        break
    buf += chunk
    while len(buf) >= 4:
        (n,) = struct.unpack_from("<I", buf)
        if len(buf) < 4 + n:
            break
        ev = json.loads(buf[4:4 + n])
        buf = buf[4 + n:]
        d = time.time() * 1e6 - ev["time_us"]
        delays.append(d)
        if ev["did"] in seen:
            warm.append(d)
        seen.add(ev["did"])
        got += 1
def pct(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(p * len(xs)))] / 1000 if xs else float("nan")
if got < want:
    print(f"  (received {got} of {want} events)")
for name, xs in (("all events", delays), ("events of a repository seen before", warm)):
    print(f"  {name}: {len(xs)}, delay p50 {pct(xs, .5):.1f} ms, p99 {pct(xs, .99):.1f} ms, max {pct(xs, 1):.1f} ms")
EOF
    stop_all
  }
  echo "this build:"
  delays "$build/translator/tessaline-translator"
  if [ -n "${BASELINE:-}" ]; then
    echo "baseline $BASELINE:"
    delays "$BASELINE"
  fi
  ;;
*)
  echo "unknown mode $mode (storm, slow)" >&2
  exit 2
  ;;
esac
