#!/usr/bin/env bash
# End-to-end throughput: tessaline-replay sends a corpus as fast as it is
# taken, the translator decodes and fans out, N taps read and discard.
#
#   bench/e2e-bench.sh [BUILD_DIR] [SUBSCRIBERS] [LOOPS] [CORPUS] [RATE] [SINK]
#
# RATE paces the replay in frames/s (0, the default: as fast as it is taken);
# with it one can find the highest rate every subscriber keeps up with.
#
# Prints events/s end to end (until every tap has every event), translator
# CPU microseconds per event, its peak RSS and the lag drops.
#
# SINK "nats": the same run twice in a row, without and then with the
# JetStream sink into a file-backed stream on a local nats-server (the loops
# renumbered, so every event is distinct); the sink run ends when the stream
# has acknowledged every event. Prints both, the CPU the sink adds per
# event and nats-server's CPU per event. ROUNDS (environment, default 2)
# repeats the pair. With BASELINE, each round also runs the baseline with
# the sink on the same server and prints the CPU ratio of the two.
#
# SINK "verify": commit verification, the same run with mode = "off" and
# then "enforce", the CPU and events/s ratios of the two printed (ROUNDS,
# default 2, repeats the pair). The corpus (default pds-signed.bin) is a
# signed one with its *.audit.json and *.did-docs.json beside it; the frames
# signed with a key its DID later rotated away are left out, an #account
# deletion of each repository ends it, so that each loop's commits start
# their repositories afresh instead of replaying them (bench/signed_corpus.py),
# and the loops are renumbered. tests/e2e/did_directory.py
# serves the DID documents on loopback; each key is fetched once, and again
# after each of its DID's #identity frames (NO_IDENTITY=1 in the environment
# leaves those out: the corpus has one every 25 frames, far more than a
# relay). With a RATE, the enforce pass at that rate prints the share of one
# core it took.
#
# A RATE above 0 measures the live case: a pass at full speed first, then
# one at RATE, and both printed (a relay sends 500-2,000 frames/s, each
# message on its own, so the live cost per event is not the backlog's).
#
# BASELINE (environment): another tessaline-translator binary. Each pass then
# runs with it and with this build's, alternately, and the CPU ratio
# (this build / baseline) is printed: an A/B in one run. ROUNDS (default 2).
#
# The replay prepares its corpus (renumbering included) and listens before
# the translator starts; it holds back the first frame for DELAY_MS
# (environment, default 5000) after the translator connects, while the
# subscribers connect. The clock and the CPU figures start there: the run
# counts from the first frame.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
subs=${2:-8}
loops=${3:-20}
rate=${5:-0}
sink=${6:-}
corpus=${4:-$root/../shared/corpora/$([ "$sink" = verify ] && echo pds-signed || echo bench-10k).bin}
verify=""  # the [translator.verify] mode of a run, in the verify runs
bin=$build/translator/tessaline-translator
replay=$build/tools/tessaline-replay
tap=$build/tools/tessaline-tap

source "$root/scripts/loopback.sh"
scratch TERM  # TERM, not KILL: a profiler wrapped around the translator still writes its data
scrape() { http_get_raw "$mport" /metrics 2>/dev/null | sed '1,/^\r$/d'; }  # the /metrics body (empty until it answers)

metric_sum() {  # metric_sum NAME: the sum over the family's children
  scrape | awk -v n="$1" '$1 ~ "^"n"({|$)" { s += $2 } END { printf "%d\n", s }'
}

by_result() {  # by_result NAME: "RESULT COUNT, ..." for the family's children above 0
  scrape | awk -v n="$1" '$1 ~ "^"n"{" && $2 > 0 && match($1, /result="[^"]*"/) {
    printf "%s%s %d", sep, substr($1, RSTART + 8, RLENGTH - 9), $2; sep = ", " } END { print "" }'
}

run_once() {  # run_once WITH_SINK [RATE]
local with_sink=$1 rate=${2:-$rate} end=""
rport=$(free_port)
mport=$(free_port)
loopback_config "$dir" "$rport" "$mport" warn >"$dir/config.toml"
rm -rf "$dir/state" "$dir/sock"
replay_args=()
if [ "$with_sink" = 1 ]; then
  printf '[translator.nats]\nurl = "nats://127.0.0.1:%s"\n' "$nport" >>"$dir/config.toml"
  replay_args=(--renumber)
fi
if [ -n "$verify" ]; then
  printf '[translator.verify]\nmode = "%s"\nplc_url = "http://127.0.0.1:%s"\n' "$verify" "$dport" >>"$dir/config.toml"
  replay_args=(--renumber)  # seqs that rise, as a relay's
fi

# The replay first, until it listens: whatever it prepares is done before
# the translator connects.
"$replay" "$corpus" --port "$rport" --rate "$rate" --loop "$loops" "${replay_args[@]}" --then hold \
  --delay-ms "${DELAY_MS:-5000}" >"$dir/replay.out" &
rpid=$!
pids+=("$rpid")
until grep -qs '^listening' "$dir/replay.out"; do
  kill -0 "$rpid" 2>/dev/null || { echo "tessaline-replay ended before it listened" >&2; exit 1; }
  sleep 0.05
done

${TESSALINE_BENCH_WRAP:-} "$bin" --config "$dir/config.toml" >"$dir/log" 2>&1 &
tpid=$!
pids+=("$tpid")
for _ in $(seq 200); do [ -S "$dir/sock" ] && break; sleep 0.05; done

tap_pids=()
for _ in $(seq "$subs"); do
  "$tap" "$dir/sock" --count "$total" >/dev/null &
  tap_pids+=("$!")
  pids+=("$!")
done
until [ "$(metric_sum tessaline_translator_ipc_subscribers)" -ge "$subs" ]; do sleep 0.05; done
if [ "$(metric_sum tessaline_translator_events_received_total)" -gt 0 ]; then
  echo "the first frame came before the subscribers were ready: raise DELAY_MS (now ${DELAY_MS:-5000})" >&2
  exit 1
fi

# The clock starts with the first frame; until then the translator only waits.
read -r _ _ _ _ _ _ _ _ _ _ _ _ _ ut st _ <"/proc/$tpid/stat"
cpu0=$((ut + st))
if [ "$with_sink" = 1 ]; then
  read -r _ _ _ _ _ _ _ _ _ _ _ _ _ ut st _ <"/proc/$npid/stat"
  ncpu0=$((ut + st))
fi
until [ "$(metric_sum tessaline_translator_events_received_total)" -gt 0 ]; do sleep 0.01; done
start=$(date +%s.%N)

# Until every tap has every event. Waiting on the taps costs nothing; only
# a watcher polls, slowly, so the bench takes little CPU from what it
# measures. A tap that lost events (lag) never counts to the end, so once
# the translator has every frame the taps get a few seconds more and are
# then stopped.
all_received() {
  [ "$(metric_sum tessaline_translator_events_received_total)" -ge "$frames" ] || return 1
  [ "$with_sink" != 1 ] || [ "$(metric_sum tessaline_translator_nats_acknowledged_total)" -ge "$total" ]
}
if [ "$subs" -gt 0 ]; then
  (
    until all_received; do sleep 0.25; done
    date +%s.%N >"$dir/all_in"
    sleep 5
    echo "some taps lost events (lag) and never reached the end; stopped them" >&2
    kill "${tap_pids[@]}" 2>/dev/null || true
  ) &
  watcher=$!
  pids+=("$watcher")
  wait "${tap_pids[@]}" 2>/dev/null || true
  end=$(date +%s.%N)
  if ! kill "$watcher" 2>/dev/null; then end=$(cat "$dir/all_in"); fi
else
  until all_received; do sleep 0.25; done
fi
end=${end:-$(date +%s.%N)}
read -r _ _ _ _ _ _ _ _ _ _ _ _ _ ut st _ <"/proc/$tpid/stat"
cpu1=$((ut + st))
hz=$(getconf CLK_TCK)
rss=$(awk '/^VmHWM:/ {print $2}' "/proc/$tpid/status")
lag=$(scrape | awk '$1 == "tessaline_translator_events_dropped_total{reason=\"ipc_lag\"}" { print $2 }')
received=$(metric_sum tessaline_translator_events_received_total)

acked=$(metric_sum tessaline_translator_nats_acknowledged_total)
failed=$(metric_sum tessaline_translator_nats_failed_total)
nats_cpu=0
if [ "$with_sink" = 1 ]; then
  read -r _ _ _ _ _ _ _ _ _ _ _ _ _ ut st _ <"/proc/$npid/stat"
  nats_cpu=$((ut + st - ncpu0))
fi
verified="" lookups="" cached=0
if [ -n "$verify" ] && [ "$verify" != off ]; then
  verified=$(by_result tessaline_translator_verify_frames_total)
  lookups=$(by_result tessaline_translator_identity_resolutions_total)
  cached=$(metric_sum tessaline_translator_identity_cache_entries)
fi
kill "$tpid" "$rpid" 2>/dev/null || true
wait "$tpid" "$rpid" 2>/dev/null || true
label=$([ "$with_sink" = 1 ] && echo "with the NATS sink" || echo "without a sink")
[ "$rate" = 0 ] || label="$label, $rate frames/s"
[ "$bin" = "$build/translator/tessaline-translator" ] || label="$label, baseline"
[ -n "$with_sink" ] || [ "$rate" != 0 ] || [ -n "${BASELINE:-}" ] || label=""
if [ -n "$verify" ]; then
  label="verify $verify"
  [ "$rate" = 0 ] || label="$label, $rate frames/s"
fi
awk -v f="$frames" -v e="$total" -v s="$start" -v t="$end" -v c0="$cpu0" -v c1="$cpu1" -v hz="$hz" \
    -v rss="$rss" -v lag="${lag:-0}" -v subs="$subs" -v got="$received" -v sink="$with_sink" -v label="$label" \
    -v acked="$acked" -v failed="$failed" -v ncpu="$nats_cpu" 'BEGIN {
  secs = t - s
  if (label != "") printf "[%s] ", label
  printf "subscribers %d: %d frames (%d received), %d events in %.2f s: %.0f frames/s, %.0f events/s end to end\n", subs, f, got, e, secs, f / secs, e / secs
  printf "translator CPU %.2f us/event (%.2f s), peak RSS %.1f MB, lag drops %d\n", (c1 - c0) / hz * 1e6 / e, (c1 - c0) / hz, rss / 1024, lag
  if (sink == 1)
    printf "stream: %d events acknowledged (%s), %d failed publishes; nats-server CPU %.2f us/event\n", acked, (acked >= e ? "none lost" : "SOME MISSING"), failed, ncpu / hz * 1e6 / e
}'
[ -z "$verify" ] || [ "$verify" = off ] || echo "frames verified: ${verified:-none}; key lookups: ${lookups:-none}; $cached keys cached at the end"
last_cpu=$((cpu1 - cpu0))
last_secs=$(awk -v s="$start" -v t="$end" 'BEGIN { print t - s }')
}

if [ "$sink" = verify ]; then
  base=${corpus%.bin}
  python3 "$root/tests/e2e/did_directory.py" 0 normal --docs "$base.did-docs.json" >"$dir/directory.out" &
  pids+=("$!")
  until grep -qs '^listening' "$dir/directory.out"; do sleep 0.05; done
  dport=$(awk '{ print $2 }' "$dir/directory.out")
  python3 "$root/bench/signed_corpus.py" "$corpus" "$base.audit.json" "$dir/signed.bin" \
    ${NO_IDENTITY:+--no-identity}
  corpus=$dir/signed.bin
fi

# Frames and events of one pass, from the decoder program.
"$build/tools/tessaline-decode" "$corpus" >"$dir/decoded"
total=$(( $(grep -vc '^#' "$dir/decoded" || true) * loops ))
frames=$(( $(grep -c '^#' "$dir/decoded") * loops ))

if [ "$sink" = nats ]; then
  command -v nats-server >/dev/null || { echo "nats-server is not installed (scripts/install-deps.sh)" >&2; exit 1; }
  nport=$(free_port)
  for round in $(seq "${ROUNDS:-2}"); do
    rm -rf "$dir/js"
    nats-server -js -a 127.0.0.1 -p "$nport" -sd "$dir/js" >"$dir/nats.log" 2>&1 &
    npid=$!
    pids+=("$npid")
    for _ in $(seq 100); do grep -qs 'Server is ready' "$dir/nats.log" && break; sleep 0.05; done
    run_once 0
    cpu_without=$last_cpu
    run_once 1
    cpu_with=$last_cpu
    if [ -n "${BASELINE:-}" ]; then
      this_bin=$bin
      bin=$BASELINE
      run_once 1
      bin=$this_bin
      awk -v a="$last_cpu" -v b="$cpu_with" -v r="$round" 'BEGIN {
        printf "round %d: with the sink, translator CPU this build / baseline = %.2f\n", r, b / a }'
    fi
    kill "$npid"
    wait "$npid" 2>/dev/null || true
    awk -v a="$cpu_without" -v b="$cpu_with" -v hz="$hz" -v e="$total" -v r="$round" \
      'BEGIN { printf "round %d: the sink adds %.2f us of translator CPU per event\n\n", r, (b - a) / hz * 1e6 / e }'
  done
elif [ "$sink" = verify ]; then
  rates=(0)
  [ "$rate" = 0 ] || rates=(0 "$rate")
  for round in $(seq "${ROUNDS:-2}"); do
    for r in "${rates[@]}"; do
      verify=off
      run_once "" "$r"
      cpu_off=$last_cpu secs_off=$last_secs
      verify=enforce
      run_once "" "$r"
      awk -v a="$cpu_off" -v b="$last_cpu" -v sa="$secs_off" -v sb="$last_secs" -v hz="$hz" -v r="$r" -v n="$round" 'BEGIN {
        printf "round %d, %s: enforce / off: translator CPU per event %.2fx, events/s %.2fx", n,
          (r == 0 ? "full speed" : r " frames/s"), b / a, sa / sb
        if (r != 0) printf "; at this rate the translator takes %.1f%% of one core with enforce, %.1f%% with off", b / hz / sb * 100, a / hz / sa * 100
        printf "\n\n" }'
    done
  done
elif [ -n "$sink" ]; then
  echo "unknown sink '$sink' (nats, verify)" >&2
  exit 2
else
  builds=("$bin")
  [ -z "${BASELINE:-}" ] || builds=("$BASELINE" "$bin")
  rates=(0)
  [ "$rate" = 0 ] || rates=(0 "$rate")
  rounds=1
  [ -z "${BASELINE:-}" ] || rounds=${ROUNDS:-2}
  this_bin=$bin
  for round in $(seq "$rounds"); do
    for r in "${rates[@]}"; do
      declare -A cpu=()
      for b in "${builds[@]}"; do
        bin=$b
        run_once "" "$r"
        cpu[$b]=$last_cpu
      done
      bin=$this_bin
      if [ -n "${BASELINE:-}" ]; then
        awk -v a="${cpu[$BASELINE]}" -v b="${cpu[$this_bin]}" -v r="$r" -v n="$round" 'BEGIN {
          printf "round %d, %s: translator CPU this build / baseline = %.2f\n\n", n, (r == 0 ? "full speed" : r " frames/s"), b / a }'
      fi
    done
  done
fi
