#!/usr/bin/env bash
# End-to-end throughput: tessaline-replay sends a corpus as fast as it is
# taken, the translator decodes and fans out, N taps read and discard.
#
#   bench/e2e-bench.sh [BUILD_DIR] [SUBSCRIBERS] [LOOPS] [CORPUS] [RATE]
#
# RATE paces the replay in frames/s (0, the default: as fast as it is taken);
# with it one can find the highest rate every subscriber keeps up with.
#
# Prints events/s end to end (until every tap has every event), translator
# CPU microseconds per event, its peak RSS and the lag drops.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
subs=${2:-8}
loops=${3:-20}
corpus=${4:-$root/../shared/corpora/bench-10k.bin}
rate=${5:-0}
bin=$build/translator/tessaline-translator
replay=$build/tools/tessaline-replay
tap=$build/tools/tessaline-tap

source "$root/scripts/loopback.sh"
scratch TERM  # TERM, not KILL: a profiler wrapped around the translator still writes its data
scrape() { http_get_raw "$mport" /metrics | sed '1,/^\r$/d'; }  # the /metrics body

metric_sum() {  # metric_sum NAME: the sum over the family's children
  scrape | awk -v n="$1" '$1 ~ "^"n"({|$)" { s += $2 } END { printf "%d\n", s }'
}

rport=$(free_port)
mport=$(free_port)
loopback_config "$dir" "$rport" "$mport" warn >"$dir/config.toml"

${TESSALINE_BENCH_WRAP:-} "$bin" --config "$dir/config.toml" >"$dir/log" 2>&1 &
tpid=$!
pids+=("$tpid")
for _ in $(seq 200); do [ -S "$dir/sock" ] && break; sleep 0.05; done

# Frames and events of one pass, from the decoder program.
"$build/tools/tessaline-decode" "$corpus" >"$dir/decoded"
total=$(( $(grep -vc '^#' "$dir/decoded" || true) * loops ))
frames=$(( $(grep -c '^#' "$dir/decoded") * loops ))

tap_pids=()
for _ in $(seq "$subs"); do
  "$tap" "$dir/sock" --count "$total" >/dev/null &
  tap_pids+=("$!")
  pids+=("$!")
done
sleep 0.5

read -r _ _ _ _ _ _ _ _ _ _ _ _ _ ut st _ <"/proc/$tpid/stat"
cpu0=$((ut + st))
start=$(date +%s.%N)
"$replay" "$corpus" --port "$rport" --rate "$rate" --loop "$loops" --then hold >/dev/null &
pids+=("$!")

# Until every tap has every event. Waiting on the taps costs nothing; only
# a watcher polls, slowly, so the bench takes little CPU from what it
# measures. A tap that lost events (lag) never counts to the end, so once
# the translator has every frame the taps get a few seconds more and are
# then stopped.
all_received() { [ "$(metric_sum tessaline_translator_events_received_total)" -ge "$frames" ]; }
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
  until all_received; do sleep 0.02; done
fi
end=${end:-$(date +%s.%N)}
read -r _ _ _ _ _ _ _ _ _ _ _ _ _ ut st _ <"/proc/$tpid/stat"
cpu1=$((ut + st))
hz=$(getconf CLK_TCK)
rss=$(awk '/^VmHWM:/ {print $2}' "/proc/$tpid/status")
lag=$(scrape | awk '$1 == "tessaline_translator_events_dropped_total{reason=\"ipc_lag\"}" { print $2 }')
received=$(metric_sum tessaline_translator_events_received_total)

awk -v f="$frames" -v e="$total" -v s="$start" -v t="$end" -v c0="$cpu0" -v c1="$cpu1" -v hz="$hz" \
    -v rss="$rss" -v lag="${lag:-0}" -v subs="$subs" -v got="$received" 'BEGIN {
  secs = t - s
  printf "subscribers %d: %d frames (%d received), %d events in %.2f s: %.0f frames/s, %.0f events/s end to end\n", subs, f, got, e, secs, f / secs, e / secs
  printf "translator CPU %.2f us/event (%.2f s), peak RSS %.1f MB, lag drops %d\n", (c1 - c0) / hz * 1e6 / e, (c1 - c0) / hz, rss / 1024, lag
}'
