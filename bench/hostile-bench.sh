#!/usr/bin/env bash
# What hostile commit frames cost the whole service in enforce:
# tessaline-replay serves a corpus of them (bench/hostile_corpus.cpp: a tree
# of one node of many entries, the frame creating many of them),
# tests/e2e/did_directory.py their DID documents, and the translator's CPU
# time and memory over the run are printed per MB of frames, with the
# signed corpus's genuine commits beside them for scale.
#
#   bench/hostile-bench.sh [BUILD_DIR] [BASELINE]
#
# BASELINE: another tessaline-translator binary, run after this build on
# each case marked "both" (the larger cases cost a build with quadratic
# proofs more memory than this machine has to spare).
#
# Per case: the frames verified by result, the translator's CPU seconds
# from the first frame to the last verdict and per MB of frames, its peak
# RSS, and that peak less its RSS before the first frame, per MB.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
baseline=${2:-}
corpora=$root/../shared/corpora
replay=$build/tools/tessaline-replay
forge=$build/bench/hostile-corpus

source "$root/scripts/loopback.sh"
scratch TERM
scrape() { http_get_raw "$mport" /metrics 2>/dev/null | sed '1,/^\r$/d'; }
metric_sum() {  # metric_sum NAME: the sum over the family's children
  scrape | awk -v n="$1" '$1 ~ "^"n"({|$)" { s += $2 } END { printf "%d\n", s }'
}
by_result() {
  scrape | awk '$1 ~ /^tessaline_translator_verify_frames_total\{/ && $2 > 0 && match($1, /result="[^"]*"/) {
    printf "%s%s %d", sep, substr($1, RSTART + 8, RLENGTH - 9), $2; sep = ", " } END { print "" }'
}
cpu_ticks() { local f; read -r -a f <"/proc/$1/stat"; echo $((f[13] + f[14])); }
status_kb() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }

# run BIN LABEL CORPUS DOCS LOOPS: one run of the service over the corpus.
run() {
  local bin=$1 label=$2 corpus=$3 docs=$4 loops=$5 frames bytes dport rport dpid rpid tpid cpu0 rss0 cpu1 hwm
  # The frames the verifier checks, and the bytes of all.
  frames=$(( $("$build/tools/tessaline-decode" "$corpus" | grep -cE '^#frame (commit|sync) ') * loops ))
  bytes=$(( ($(stat -c %s "$corpus") - 4 * $(grep -c '^#' <("$build/tools/tessaline-decode" "$corpus"))) * loops ))
  python3 "$root/tests/e2e/did_directory.py" 0 normal --docs "$docs" >"$dir/directory.out" 2>&1 &
  dpid=$!
  pids+=("$dpid")
  until grep -qs '^listening' "$dir/directory.out"; do sleep 0.05; done
  dport=$(awk '{ print $2 }' "$dir/directory.out")
  rport=$(free_port)
  mport=$(free_port)
  "$replay" "$corpus" --port "$rport" --loop "$loops" --renumber --then hold --delay-ms 2000 >"$dir/replay.out" &
  rpid=$!
  pids+=("$rpid")
  until grep -qs '^listening' "$dir/replay.out"; do sleep 0.05; done
  rm -rf "$dir/state" "$dir/sock"
  mkdir -p "$dir/state"
  loopback_config "$dir" "$rport" "$mport" warn >"$dir/config.toml"
  printf '[translator.verify]\nmode = "enforce"\nplc_url = "http://127.0.0.1:%s"\n' "$dport" >>"$dir/config.toml"
  "$bin" --config "$dir/config.toml" >"$dir/log" 2>&1 &
  tpid=$!
  pids+=("$tpid")
  until [ "$(metric_sum tessaline_translator_upstream_connected)" = 1 ]; do sleep 0.05; done
  cpu0=$(cpu_ticks "$tpid")
  rss0=$(status_kb "$tpid" VmRSS)
  until [ "$(metric_sum tessaline_translator_verify_frames_total)" -ge "$frames" ]; do
    kill -0 "$tpid" 2>/dev/null || { echo "$label: the translator ended"; tail -5 "$dir/log"; return 1; }
    sleep 0.2
  done
  cpu1=$(cpu_ticks "$tpid")
  hwm=$(status_kb "$tpid" VmHWM)
  local results
  results=$(by_result)
  kill "$tpid" "$rpid" "$dpid" 2>/dev/null || true
  wait "$tpid" "$rpid" "$dpid" 2>/dev/null || true
  awk -v l="$label" -v f="$frames" -v b="$bytes" -v c="$((cpu1 - cpu0))" -v hz="$(getconf CLK_TCK)" -v h="$hwm" \
      -v r0="$rss0" -v res="$results" 'BEGIN {
    mb = b / 1e6
    printf "%-44s %5d checked, %8.2f MB: CPU %7.2f s, %8.1f ms/MB; peak RSS %7.1f MB, %7.1f MB/MB over idle (%s)\n",
      l, f, mb, c / hz, c / hz * 1000 / mb, h / 1024, (h - r0) / 1024 / mb, res }'
}

# KIND ENTRIES OPS FRAMES WHO: WHO "both" runs the baseline too.
cases=(
  "unsigned 2500 2500 4 both"       # the frames as seen, 0.37 MB each
  "unsigned 5000 5000 4 both"       # 0.75 MB
  "unsigned 20000 20000 4 after"    # 3 MB, as seen
  "unsigned 105000 105000 1 after"  # 15.8 MB, about the most a relay sends in one WebSocket frame
  "unsigned 35000 200 4 both"       # within the ops and blocks bounds, 1.96 MB
  "signed 1024 200 200 both"        # within every bound, signed by the repository's key
)
for c in "${cases[@]}"; do
  read -r kind entries ops n who <<<"$c"
  mkdir -p "$dir/corpus"
  "$forge" "$dir/corpus" "$kind" "$entries" "$ops" "$n" >/dev/null
  label="$kind, $entries entries, $ops ops"
  run "$build/translator/tessaline-translator" "$label" "$dir/corpus/hostile.bin" "$dir/corpus/hostile.did-docs.json" 1
  if [ -n "$baseline" ] && [ "$who" = both ]; then
    run "$baseline" "  baseline" "$dir/corpus/hostile.bin" "$dir/corpus/hostile.did-docs.json" 1
  fi
done

# For scale: the signed corpus's genuine commits, ten times over, each pass
# ending with its repositories deleted so the next starts them afresh.
python3 "$root/bench/signed_corpus.py" "$corpora/pds-signed.bin" "$corpora/pds-signed.audit.json" "$dir/signed.bin" >/dev/null
run "$build/translator/tessaline-translator" "genuine: pds-signed x10" "$dir/signed.bin" "$corpora/pds-signed.did-docs.json" 10
[ -z "$baseline" ] || run "$baseline" "  baseline" "$dir/signed.bin" "$corpora/pds-signed.did-docs.json" 10
