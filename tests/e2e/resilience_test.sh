#!/usr/bin/env bash
# The service under the faults an operator meets: a stalled relay, a full
# descriptor table, huge events with a reader that never reads, durations
# meant as "never", stops by signal, a second instance on the same socket.
#
#   resilience_test.sh SCENARIO BUILD_DIR CORPORA_DIR
#
# Scenarios: stall fdlimit memory durations second
set -u
scenario=$1
build=$2
corpora=$3

source "$(dirname "$0")/lib.sh"

# set_key KEY VALUE: replaces (or adds) a key of the translator table.
set_key() {
  if grep -q "^$1 = " "$dir/config.toml"; then
    sed -i "s|^$1 = .*|$1 = $2|" "$dir/config.toml"
  else
    sed -i "s|^\[translator\]$|[translator]\n$1 = $2|" "$dir/config.toml"
  fi
}

log_count() { grep -c -- "$1" "$dir/log"; }
alive() { kill -0 "$tpid" 2>/dev/null; }

stop_with() {  # stop_with SIGNAL: the exit status and the one log line
  kill "-$1" "$tpid"
  wait "$tpid"
  check "$1 gives status 0" test $? -eq 0
  check "one SIG$1 line" test "$(log_count " INFO tessaline_translator: SIG$1 received, shutting down$")" -eq 1
}

case $scenario in
stall)
  # A relay that stops sending (after whole messages) and never answers a
  # ping: the session ends after twice the idle timeout, /health turns 503,
  # and the service reconnects after the backoff.
  write_config
  set_key upstream_idle_timeout_secs 1
  set_key reconnect_min_delay_ms 3000
  set_key reconnect_max_delay_ms 3000
  start_replay "$corpora/pds-small.bin" --then stall
  start_translator
  check "connected at first" wait_until 10 health_is 200
  SECONDS=0
  check "the stall ends the session" wait_until 10 'test "$(log_count "err=upstream idle for 2 s")" -ge 1'
  check "within twice the timeout and a margin ($SECONDS s)" test "$SECONDS" -le 4
  check "/health 503 while reconnecting" health_is 503
  check "upstream_connected 0" test "$(metric tessaline_translator_upstream_connected)" -eq 0
  check "counted as an error" test "$(metric 'tessaline_translator_upstream_reconnects_total{cause="error"}')" -ge 1
  check "reconnects after the backoff" wait_until 10 'test "$(log_count "connecting to upstream")" -ge 2'
  check "connected again" wait_until 10 health_is 200
  stop_with TERM
  ;;

fdlimit)
  # With a small descriptor table, a storm of subscribers and of HTTP
  # connections makes accept fail; the service waits it out, logs it once per
  # run of failures and serves again when descriptors come back.
  write_config
  ( ulimit -n 48; NO_COLOR=1 exec "$bin" --config "$dir/config.toml" >>"$dir/log" 2>&1 ) &
  tpid=$!
  pids+=("$tpid")
  wait_until 10 test -S "$dir/sock" || { echo "FAILED: the socket never appeared"; failures=1; finish; }
  wait_until 10 'health_is 503'
  storm=()
  for i in $(seq 60); do
    "$tap" "$dir/sock" >/dev/null 2>&1 &
    storm+=("$!")
  done
  http=()
  for i in $(seq 60); do
    exec {fd}<>"/dev/tcp/127.0.0.1/$mport" && http+=("$fd")
  done
  check "the IPC accept failure is logged" \
    wait_until 10 'test "$(log_count "IPC accept failed, retrying err=Too many open files (os error 24)")" -ge 1'
  check "the HTTP accept failure is logged" \
    wait_until 10 'test "$(log_count "accept error: Too many open files (os error 24)")" -ge 1'
  sleep 1
  check "once per run of failures, not once per try" test "$(log_count "IPC accept failed")" -le 2
  check "the service lives on" alive
  kill "${storm[@]}" 2>/dev/null
  wait "${storm[@]}" 2>/dev/null
  for fd in "${http[@]}"; do exec {fd}>&-; done
  check "/health answers again" wait_until 10 health_is 503
  check "gone subscribers are let go" wait_until 10 'test "$(metric tessaline_translator_ipc_subscribers)" -eq 0'
  start_tap tap
  check "a new subscriber is served" wait_until 10 'test "$(metric tessaline_translator_ipc_subscribers)" -eq 1'
  start_replay "$corpora/pds-small.bin" --then hold
  expected_events pds-small >"$dir/want"
  wait_until 30 has_lines "$dir/tap.out" "$(lines "$dir/want")"
  normalize "$dir/tap.out" >"$dir/got"
  check "and gets every event" cmp -s "$dir/got" "$dir/want"
  stop_with INT
  ;;

memory)
  # Events of 141 KB with a subscriber that never reads: the ring is bounded
  # by bytes, so the service's memory stays near the bound; the backlog shows
  # while it grows. Then SIGTERM while a frame is half written: the reader,
  # resumed, gets the rest of that frame and a stream that ends on a boundary.
  python3 "$(dirname "$0")/corpus_pick.py" "$corpora/pds-small.bin" largest >"$dir/one.bin"
  best=$(($(stat -c %s "$dir/one.bin") - 4))
  for i in $(seq 20); do cat "$dir/one.bin"; done >"$dir/big.bin"
  write_config
  set_key broadcast_buffer_bytes 16777216
  # The growth is measured from the service's memory before any frame, so
  # that the size of the program itself does not count. The sanitizer build
  # holds freed memory back and shadows the rest: less held back, and a
  # wider margin (without the bound it still takes far more: 1,200 frames
  # of 141 KB).
  margin=40
  if grep -q __asan_init "$bin"; then
    export ASAN_OPTIONS="${ASAN_OPTIONS:-}:quarantine_size_mb=0"
    margin=72
  fi
  start_translator
  start_tap slow
  wait_until 10 'test "$(metric tessaline_translator_ipc_subscribers)" -eq 1'
  base=$(awk '/^VmRSS/ {print $2}' "/proc/$tpid/status")
  kill -STOP "$slow_pid"
  start_replay "$dir/big.bin" --loop 60 --then hold
  check "1200 large frames received" \
    wait_until 60 'test "$(metric "tessaline_translator_events_received_total{frame_type=\"commit\"}")" -ge 1200'
  peak=$(awk '/^VmHWM/ {print $2}' "/proc/$tpid/status")
  echo "peak RSS ${peak} kB, ${base} kB before the first frame, for 16 MiB of held events ($best-byte frames)"
  check "peak RSS grew less than the byte bound plus $margin MB" test "$((peak - base))" -lt $(((16 + margin) * 1024))
  check "the stalled subscriber's backlog shows" \
    wait_until 5 'test "$(metric tessaline_translator_ipc_max_backlog)" -gt 50'
  check "one subscriber connected" test "$(metric tessaline_translator_ipc_subscribers)" -eq 1
  kill -TERM "$tpid"
  # The reader resumes once the stop is under way (the listeners close
  # first), with a frame half written to it: the stop waits for that frame.
  check "the stop begins" wait_until 60 '! http_get /health >/dev/null 2>&1'
  kill -CONT "$slow_pid"
  wait "$tpid"
  check "SIGTERM gives status 0" test $? -eq 0
  check "one SIGTERM line" test "$(log_count " INFO tessaline_translator: SIGTERM received, shutting down$")" -eq 1
  wait "$slow_pid"
  check "the reader's stream ends on a frame boundary" test ! -s "$dir/slow.err"
  check "the reader got whole events" test "$(lines "$dir/slow.out")" -gt 0
  ;;

durations)
  # Durations meant as "never": no periodic cursor write, no overflow (the
  # sanitizer build stops at one), a reconnect wait that does not end.
  never=9223372036854775807
  write_config
  set_key cursor_flush_secs "$never"
  set_key upstream_idle_timeout_secs "$never"
  set_key reconnect_min_delay_ms "$never"
  set_key reconnect_max_delay_ms "$never"
  start_replay "$corpora/pds-small.bin" --then hold
  start_translator
  n=$(grep -c '^#frame commit' "$corpora/pds-small.expected")
  check "every frame arrives" \
    wait_until 30 'test "$(metric "tessaline_translator_events_received_total{frame_type=\"commit\"}")" -eq '"$n"
  check "no periodic cursor write" test ! -e "$dir/state/cursor"
  kill "$rpid"
  wait "$rpid" 2>/dev/null
  check "the session's end writes the cursor" wait_until 10 cursor_is "$(last_seq pds-small)"
  check "then waits practically for ever" wait_until 10 'test "$(log_count "reconnecting after backoff backoff_ms=$never")" -eq 1'
  sleep 1
  check "and lives on" alive
  stop_with TERM
  check "nothing undefined happened" test "$(log_count "runtime error")" -eq 0
  ;;

second)
  # A second instance with the same configuration leaves the first one's live
  # socket alone and stops with a clear error; the first keeps serving.
  write_config
  start_translator
  first=$tpid
  start_tap tap
  wait_until 10 'test "$(metric tessaline_translator_ipc_subscribers)" -eq 1'
  sed "s/^bind = .*/bind = \"127.0.0.1:$(free_port)\"/" "$dir/config.toml" >"$dir/second.toml"
  NO_COLOR=1 timeout 20 "$bin" --config "$dir/second.toml" >"$dir/second.log" 2>&1
  check "the second instance exits with status 1" test $? -eq 1
  check "and says why" grep -q "ERROR tessaline_translator: task exited with error task=\"ipc_server\" err=another process serves the IPC socket $dir/sock$" "$dir/second.log"
  check "the socket is still there" test -S "$dir/sock"
  start_replay "$corpora/pds-small.bin" --then hold
  expected_events pds-small >"$dir/want"
  wait_until 30 has_lines "$dir/tap.out" "$(lines "$dir/want")"
  normalize "$dir/tap.out" >"$dir/got"
  check "the first still serves its subscriber" cmp -s "$dir/got" "$dir/want"
  tpid=$first
  stop_with INT
  ;;

*)
  echo "unknown scenario $scenario"
  exit 2
  ;;
esac
finish
