#!/usr/bin/env bash
# The whole service with the real programs: tessaline-replay serves a corpus
# as the firehose, tessaline-translator decodes it, tessaline-tap (and other
# readers) take the events from the socket.
#
#   e2e_test.sh SCENARIO BUILD_DIR CORPORA_DIR README
#
# Scenarios: basic wanted readers drops kill9 malformed slow future
set -u
scenario=$1
build=$2
corpora=$3
readme=$4

source "$(dirname "$0")/lib.sh"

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
  check "no parse errors (every class exported, at 0)" \
    test "$(awk '/^tessaline_translator_parse_errors_total/ { n++; s += $2 } END { print n + 0, s + 0 }' "$dir/body")" = "7 0"
  check "the build's version" grep -q '^tessaline_translator_build_info{version="[0-9.]*"} 1$' "$dir/body"
  check "the time of the last frame" \
    test "$(metric tessaline_translator_last_frame_timestamp_seconds)" -ge "$(($(date +%s) - 60))"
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
  # The first malformed frame of each class, cut out of synth-small.
  python3 "$(dirname "$0")/corpus_pick.py" "$corpora/synth-small.bin" first-of-class \
    "$corpora/synth-small.manifest" >"$dir/bad.bin"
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

future)
  # A relay that answers the saved cursor with FutureCursor (as after a
  # switch of relays): the log says which cursor, which file and what to do.
  mkdir -p "$dir/state"
  echo 99999999 >"$dir/state/cursor"
  write_config
  start_replay "$corpora/pds-error-frame.bin" --then close
  start_translator
  check "the error frame is logged" \
    wait_until 10 "grep -q 'upstream #error frame — aborting connection error=FutureCursor' '$dir/log'"
  check "the hint names the cursor sent and the cursor file" \
    wait_until 10 "grep -q 'WARN tessaline_translator::upstream: the relay has no events after the cursor sent; a cursor saved from another relay is the usual cause: stop the service and remove the cursor file to start from the live stream cursor=99999999 cursor_file=\"$dir/state/cursor\"\$' '$dir/log'"
  stop_with_sigint
  ;;

*)
  echo "unknown scenario $scenario"
  exit 2
  ;;
esac
finish
