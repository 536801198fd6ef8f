# Helpers of the end-to-end scripts: the scratch directory, the programs
# started in it, waits, /metrics readers; sourced after $build, $corpora and
# $scenario are set.
bin=$build/translator/tessaline-translator
replay=$build/tools/tessaline-replay
tap=$build/tools/tessaline-tap
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/loopback.sh"
scratch KILL  # E2E_KEEP=1 keeps the directory for a look after a failure
source "$(dirname "${BASH_SOURCE[0]}")/../support/check.sh"
finish() {
  if [ "$failures" -ne 0 ]; then
    echo "--- translator log (tail)"
    tail -n 40 "$dir/log" 2>/dev/null
    exit 1
  fi
  exit 0
}

# Polls a condition (evaluated afresh each time) for up to $1 seconds.
wait_until() {
  local secs=$1
  shift
  local end=$((SECONDS + secs))
  while ! eval "$*"; do
    [ "$SECONDS" -ge "$end" ] && return 1
    sleep 0.05
  done
}

# http_get PATH: the status code on standard output, the body in $dir/body.
http_get() {
  http_get_raw "$mport" "$1" >"$dir/response" || return 1
  sed '1,/^\r$/d' "$dir/response" >"$dir/body"
  head -n1 "$dir/response" | awk '{print $2}'
}

# metric 'name{label="value"}': the sample's value, 0 when absent.
metric() {
  http_get /metrics >/dev/null
  awk -v n="$1" '$1 == n { v = $2 } END { print v + 0 }' "$dir/body"
}

rport=$(free_port)
mport=$(free_port)
write_config() { loopback_config "$dir" "$rport" "$mport" info "$@" >"$dir/config.toml"; }

start_translator() {
  NO_COLOR=1 "$bin" --config "$dir/config.toml" >>"$dir/log" 2>&1 &
  tpid=$!
  pids+=("$tpid")
  wait_until 60 test -S "$dir/sock" || { echo "FAILED: the socket never appeared"; failures=1; finish; }
}

connected_subscribers() { grep -c 'IPC subscriber connected' "$dir/log"; }

# start_tap NAME [ARGS...]: its lines go to $dir/NAME.out
start_tap() {
  local name=$1
  shift
  "$tap" "$dir/sock" "$@" >"$dir/$name.out" 2>"$dir/$name.err" &
  pids+=("$!")
  eval "${name}_pid=$!"
}

start_replay() {  # start_replay CORPUS [ARGS...]
  "$replay" "$@" --port "$rport" >"$dir/replay.out" 2>&1 &
  rpid=$!
  pids+=("$rpid")
  # Generous: under the sanitizers on a loaded machine, loading a large
  # corpus takes seconds.
  wait_until 60 'grep -qs "^listening " "$dir/replay.out"' ||
    { echo "FAILED: the replay never listened"; cat "$dir/replay.out"; failures=1; finish; }
}

# Event lines with the receive time blanked out.
normalize() { sed 's/"time_us":[0-9]*/"time_us":0/' "$@"; }
lines() { [ -f "$1" ] && wc -l <"$1" || echo 0; }
has_lines() { [ "$(lines "$1")" -ge "$2" ]; }
expected_events() { grep -v '^#' "$corpora/$1.expected" | normalize; }
last_seq() { grep '^#frame' "$corpora/$1.expected" | awk '$3 != "none" { s = $3 } END { print s }'; }
cursor_is() { [ "$(cat "$dir/state/cursor" 2>/dev/null)" = "$1" ]; }
health_is() { [ "$(http_get /health)" = "$1" ]; }

# Every frame type and every event kind of the corpus, counted on /metrics.
check_metrics_agree() {
  local corpus=$1 type n kind
  while read -r n type; do
    check "received{frame_type=$type} = $n" \
      test "$(metric "tessaline_translator_events_received_total{frame_type=\"$type\"}")" -eq "$n"
  done < <(grep '^#frame' "$corpora/$corpus.expected" | awk '{print $2}' | sort | uniq -c)
  while read -r n kind; do
    check "emitted{kind=$kind} = $n" \
      test "$(metric "tessaline_translator_events_emitted_total{kind=\"$kind\"}")" -eq "$n"
  done < <(grep -v '^#' "$corpora/$corpus.expected" | grep -o '^{"did":"[^"]*","time_us":[0-9]*,"kind":"[a-z]*"' |
           sed 's/.*"kind":"//; s/"$//' | sort | uniq -c)
}

stop_with_sigint() {
  kill -INT "$tpid"
  wait "$tpid"
  check "SIGINT gives status 0" test $? -eq 0
  check "one SIGINT line" test "$(grep -c ' INFO tessaline_translator: SIGINT received, shutting down$' "$dir/log")" -eq 1
}

