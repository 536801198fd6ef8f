#!/usr/bin/env bash
# SIGINT at chosen moments, each run LOOPS times: with a subscriber parked, a
# subscriber reading, an HTTP connection open and the JetStream sink
# connected. Every stop gives status 0 and one outcome line, leaves no
# sanitizer report, ends each subscriber's stream on a frame boundary,
# needs no forced stop of the runtime, and writes no cursor after the
# signal (the file's content and modification time are compared).
#
#   stop_test.sh MOMENT BUILD_DIR CORPORA_DIR [LOOPS]
#
# Moments:
#   startup  as soon as the wait for the tasks began
#   burst    while frames stream in and subscribers take them
#   backoff  during the wait before a reconnect, the cursor written before
#   resync   while the sink has lost its server and waits to resend
set -u
scenario=$1
build=$2
corpora=$3
loops=${4:-3}

source "$(dirname "$0")/lib.sh"

command -v nats-server >/dev/null || { echo "FAILED: nats-server is not installed (scripts/install-deps.sh)"; exit 1; }

log_count() { grep -c -- "$1" "$dir/log"; }

nport=$(free_port)
start_nats() {
  nats-server -js -a 127.0.0.1 -p "$nport" -sd "$dir/js" >>"$dir/js.log" 2>&1 &
  nats_pid=$!
  pids+=("$nats_pid")
  wait_until 60 "grep -qs 'Server is ready' '$dir/js.log'" ||
    { echo "FAILED: nats-server never became ready"; tail "$dir/js.log"; failures=1; finish; }
}

# The cursor file as "content mtime", or "absent".
cursor_state() {
  if [ -e "$dir/state/cursor" ]; then
    printf '%s %s' "$(cat "$dir/state/cursor")" "$(stat -c %y "$dir/state/cursor")"
  else
    echo absent
  fi
}

# One run: start, reach the moment, SIGINT, check.
one_stop() {
  local run=$1 corpus=pds-small replay_args=(--then hold)
  rm -rf "$dir/state" "$dir/log" "$dir/sock" "$dir"/*.out "$dir"/*.err
  mkdir -p "$dir/state"
  # The main target at debug level: a forced stop of the runtime would show.
  local keys=("cursor_flush_secs = 3600")
  case $scenario in
    burst) corpus=bench-10k replay_args=(--loop 0 --rate 20000) ;;
    backoff) replay_args=(--then close) ;;
    resync) corpus=bench-10k replay_args=(--rate 5000 --then hold) ;;
  esac
  loopback_config "$dir" "$rport" "$mport" "info,tessaline_translator=debug" "${keys[@]}" >"$dir/config.toml"
  [ "$scenario" = backoff ] && sed -i 's/^reconnect_m\(in\|ax\)_delay_ms = .*/reconnect_m\1_delay_ms = 600000/' "$dir/config.toml"
  # A stream of its own for each run: the server keeps the earlier ones.
  printf '[translator.nats]\nurl = "nats://127.0.0.1:%s"\nstream = "STOP%s"\nsubject_prefix = "stop%s"\n' \
    "$nport" "$run" "$run" >>"$dir/config.toml"
  [ "$scenario" = resync ] && start_nats
  start_replay "$corpora/$corpus.bin" "${replay_args[@]}"
  start_translator
  start_tap second
  start_tap reader
  # An HTTP connection that sends nothing: its read waits.
  exec 5<>"/dev/tcp/127.0.0.1/$mport"
  wait_until 60 'test "$(metric tessaline_translator_ipc_subscribers)" -eq 2' ||
    check "run $run: both subscribers connected" false

  case $scenario in
    startup) ;;
    burst)
      check "run $run: frames flow" wait_until 60 'test "$(lines "$dir/reader.out")" -ge 300' ;;
    backoff)
      check "run $run: the session ended and waits to reconnect" \
        wait_until 60 'test "$(log_count "reconnecting after backoff backoff_ms=600000")" -ge 1'
      check "run $run: the session's end wrote the cursor" test -e "$dir/state/cursor" ;;
    resync)
      check "run $run: publishing" \
        wait_until 60 'test "$(metric "tessaline_translator_nats_acknowledged_total{stream=\"STOP$run\"}")" -ge 500'
      kill -9 "$nats_pid"
      wait "$nats_pid" 2>/dev/null
      check "run $run: the sink lost its server" wait_until 60 'test "$(log_count "NATS disconnected")" -ge 1' ;;
  esac

  local before
  before=$(cursor_state)
  kill -INT "$tpid"
  wait "$tpid"
  check "run $run: status 0" test $? -eq 0
  exec 5<&-
  wait "$second_pid" "$reader_pid" 2>/dev/null
  check "run $run: one outcome line" test "$(grep -c 'tessaline_translator: \(SIG\|task \)' "$dir/log")" -eq 1
  check "run $run: that line is the signal's" test "$(log_count " INFO tessaline_translator: SIGINT received, shutting down$")" -eq 1
  check "run $run: no sanitizer report" test "$(grep -c 'Sanitizer\|runtime error' "$dir/log")" -eq 0
  check "run $run: no forced stop" test "$(log_count "ignored cancellation")" -eq 0
  check "run $run: no cursor write after the signal" test "$(cursor_state)" = "$before"
  check "run $run: the streams end on a frame boundary" test ! -s "$dir/reader.err" -a ! -s "$dir/second.err"
  kill "$rpid" 2>/dev/null
  wait "$rpid" 2>/dev/null
  [ "$failures" -ne 0 ] && finish
}

case $scenario in
startup | burst | backoff | resync) ;;
*) echo "unknown moment $scenario"; exit 2 ;;
esac
[ "$scenario" != resync ] && start_nats
for run in $(seq "$loops"); do one_stop "$run"; done
echo "$loops stops at the moment $scenario"
finish
