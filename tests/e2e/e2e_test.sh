#!/usr/bin/env bash
# The whole service with the real programs: tessaline-replay serves a corpus
# as the firehose, tessaline-translator decodes it, tessaline-tap (and other
# readers) take the events from the socket.
#
#   e2e_test.sh SCENARIO BUILD_DIR CORPORA_DIR README
#
# Scenarios: basic wanted readers drops kill9 malformed slow
set -u
scenario=$1
build=$2
corpora=$3
readme=$4
bin=$build/translator/tessaline-translator
replay=$build/tools/tessaline-replay
tap=$build/tools/tessaline-tap

source "$(dirname "$0")/../../scripts/loopback.sh"
scratch KILL  # E2E_KEEP=1 keeps the directory for a look after a failure
source "$(dirname "$0")/../support/check.sh"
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
  wait_until 10 test -S "$dir/sock" || { echo "FAILED: the socket never appeared"; failures=1; finish; }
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
  wait_until 10 'grep -qs "^listening " "$dir/replay.out"' ||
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

case $scenario in
basic)
  # pds-small end to end: the events, the metrics, /health, the cursor, SIGINT.
  write_config
  start_translator
  start_tap tap
  wait_until 10 'test "$(connected_subscribers)" -ge 1'
  start_replay "$corpora/pds-small.bin" --then hold
  expected_events pds-small >"$dir/want"
  n=$(lines "$dir/want")
  wait_until 30 has_lines "$dir/tap.out" "$n"
  normalize "$dir/tap.out" >"$dir/got"
  check "the tap printed every event of pds-small, in order" cmp -s "$dir/got" "$dir/want"
  wait_until 10 'test "$(metric "tessaline_translator_events_received_total{frame_type=\"commit\"}")" -gt 0'
  check_metrics_agree pds-small
  check "no parse errors" test "$(grep -c '^tessaline_translator_parse_errors_total' "$dir/body")" -eq 0
  check "/health 200 while connected" health_is 200
  check "upstream_connected 1" test "$(metric tessaline_translator_upstream_connected)" -eq 1
  kill "$rpid"
  wait "$rpid" 2>/dev/null
  check "/health 503 once the upstream is gone" wait_until 10 health_is 503
  check "the cursor file holds the last seq" wait_until 10 cursor_is "$(last_seq pds-small)"
  check "cursor_seq gauge" test "$(metric tessaline_translator_cursor_seq)" -eq "$(last_seq pds-small)"
  stop_with_sigint
  wait "$tap_pid"
  check "the tap ends cleanly when the service stops" test $? -eq 0
  ;;

wanted)
  # Only the wanted collections' commits, and every account and identity event.
  write_config 'wanted_collections = ["app.bsky.feed.post", "app.bsky.graph.follow"]'
  start_translator
  start_tap tap
  wait_until 10 'test "$(connected_subscribers)" -ge 1'
  start_replay "$corpora/pds-small.bin" --then close
  expected_events pds-small |
    grep -E '"kind":"(account|identity)"|"collection":"(app\.bsky\.feed\.post|app\.bsky\.graph\.follow)"' >"$dir/want"
  n=$(lines "$dir/want")
  wait_until 30 has_lines "$dir/tap.out" "$n"
  check "the cursor reaches the last seq" wait_until 10 cursor_is "$(last_seq pds-small)"
  normalize "$dir/tap.out" >"$dir/got"
  check "only the wanted commits, every account and identity event" cmp -s "$dir/got" "$dir/want"
  filtered=$(( $(expected_events pds-small | wc -l) - n ))
  check "filtered commits counted ($filtered)" \
    test "$(metric 'tessaline_translator_events_dropped_total{reason="translator_filter"}')" -eq "$filtered"
  stop_with_sigint
  ;;

readers)
  # The README's Python and Node.js readers, beside the tap.
  write_config
  start_translator
  start_tap tap
  readers=(tap)
  extract() {  # extract LANG: the README's first code block in that language
    awk -v lang="$1" '$0 == "```" lang { on = 1; next } on && $0 == "```" { exit } on { print }' "$readme"
  }
  for reader in "python3 python py" "node js js"; do
    read -r cmd lang ext <<<"$reader"
    if command -v "$cmd" >/dev/null; then
      extract "$lang" >"$dir/reader.$ext"
      "$cmd" "$dir/reader.$ext" "$dir/sock" >"$dir/$cmd.out" 2>"$dir/$cmd.err" &
      pids+=("$!")
      eval "${cmd}_pid=$!"
      readers+=("$cmd")
    else
      echo "skipped: $cmd is not installed"
    fi
  done
  check "every reader connected" wait_until 20 'test "$(connected_subscribers)" -ge "${#readers[@]}"'
  start_replay "$corpora/pds-small.bin" --then close
  expected_events pds-small >"$dir/want"
  n=$(lines "$dir/want")
  for r in "${readers[@]}"; do
    wait_until 30 has_lines "$dir/$r.out" "$n"
    normalize "$dir/$r.out" >"$dir/got"
    check "$r printed every event" cmp -s "$dir/got" "$dir/want"
  done
  stop_with_sigint
  for r in "${readers[@]}"; do
    [ "$r" = tap ] && continue
    p=${r}_pid
    wait "${!p}"
    check "$r ends when the service stops" test $? -eq 0
  done
  ;;

drops)
  # The upstream drops every connection after a random number of frames;
  # each reconnection resumes from the cursor file and every event arrives.
  write_config
  start_translator
  start_tap tap
  wait_until 10 'test "$(connected_subscribers)" -ge 1'
  after=$((10 + RANDOM % 50))
  echo "the upstream drops each connection after $after frames"
  start_replay "$corpora/pds-small.bin" --drop-after "$after" --then close
  expected_events pds-small | sort -u >"$dir/want"
  missing() { normalize "$dir/tap.out" | sort -u | comm -13 - "$dir/want" | wc -l; }
  check "every event arrived at least once" wait_until 60 'test "$(missing)" -eq 0'
  check "the cursor reaches the last seq" wait_until 10 cursor_is "$(last_seq pds-small)"
  drops=$(metric 'tessaline_translator_upstream_reconnects_total{cause="clean_eof"}')
  check "the connection was dropped and resumed ($drops times)" test "$drops" -ge $((478 / after - 1))
  check "the resumed connections asked from the cursor" grep -q 'connecting to upstream .*starting_cursor=Some(' "$dir/log"
  stop_with_sigint
  ;;

kill9)
  # kill -9 while the cursor is written after every frame: the file is never
  # torn or empty.
  write_config 'cursor_flush_secs = 0'
  start_replay "$corpora/bench-10k.bin" --loop 0
  for round in 1 2 3 4 5 6; do
    start_translator
    wait_until 10 test -s "$dir/state/cursor"
    sleep "0.$((RANDOM % 5 + 1))"
    kill -9 "$tpid"
    wait "$tpid" 2>/dev/null
    value=$(cat "$dir/state/cursor")
    check "round $round: the cursor file holds a whole number ($value)" grep -qxE '[0-9]+' "$dir/state/cursor"
  done
  ;;

malformed)
  # Malformed frames (one of each decode error class) among good ones are
  # counted by class and skipped.
  declare -A want_class=()
  offset=0
  index=0
  : >"$dir/bad.bin"
  # The first malformed frame of each class, cut out of synth-small.
  while IFS=$'\t' read -r kind _ line; do
    len=$(od -An -tu4 -j "$offset" -N4 "$corpora/synth-small.bin" | tr -d ' ')
    class=${line#\#error }
    if [ "$kind" = malformed ] && [ "$class" != upstream_error ] && [ -z "${want_class[$class]:-}" ]; then
      want_class[$class]=1
      dd if="$corpora/synth-small.bin" bs=1 skip="$offset" count=$((4 + len)) status=none >>"$dir/bad.bin"
    fi
    offset=$((offset + 4 + len))
    index=$((index + 1))
    [ "${#want_class[@]}" -eq 6 ] && break
  done <"$corpora/synth-small.manifest"
  # pds-small with them after its first frame (the #info frame).
  first=$(od -An -tu4 -N4 "$corpora/pds-small.bin" | tr -d ' ')
  { head -c $((4 + first)) "$corpora/pds-small.bin"
    cat "$dir/bad.bin"
    tail -c +$((5 + first)) "$corpora/pds-small.bin"; } >"$dir/mixed.bin"
  write_config
  start_translator
  start_tap tap
  wait_until 10 'test "$(connected_subscribers)" -ge 1'
  start_replay "$dir/mixed.bin" --then hold
  expected_events pds-small >"$dir/want"
  wait_until 30 has_lines "$dir/tap.out" "$(lines "$dir/want")"
  normalize "$dir/tap.out" >"$dir/got"
  check "the good frames' events all arrived, in order" cmp -s "$dir/got" "$dir/want"
  for class in "${!want_class[@]}"; do
    check "parse_errors{class=$class} = 1" \
      test "$(metric "tessaline_translator_parse_errors_total{class=\"$class\"}")" -eq 1
  done
  check "still connected" health_is 200
  stop_with_sigint
  ;;

slow)
  # A subscriber that stops reading loses the oldest events; another one
  # loses nothing and is not held up.
  write_config 'broadcast_buffer = 1024'
  start_translator
  start_tap fast --count 60000
  start_tap stalled
  wait_until 10 'test "$(connected_subscribers)" -ge 2'
  kill -STOP "$stalled_pid"
  start_replay "$corpora/bench-10k.bin" --loop 0 --then hold
  check "the reading subscriber got 60000 events" wait_until 60 has_lines "$dir/fast.out" 60000
  wait "$fast_pid"
  check "the reading subscriber ended normally" test $? -eq 0
  kill -CONT "$stalled_pid"
  # Far more than the socket could have held while it was stopped.
  check "the stalled subscriber kept its connection and reads again" wait_until 60 has_lines "$dir/stalled.out" 20000
  lag=$(metric 'tessaline_translator_events_dropped_total{reason="ipc_lag"}')
  check "the stalled subscriber's losses are counted ($lag)" test "$lag" -gt 0
  check "and logged" grep -q 'WARN tessaline_translator::ipc_server: IPC subscriber lagged lag=' "$dir/log"
  stop_with_sigint
  ;;

*)
  echo "unknown scenario $scenario"
  exit 2
  ;;
esac
finish
