#!/usr/bin/env bash
# Verification against each repository's history, with the real programs:
# tessaline-replay serves corpora made from the signed one
# (verify_history.py), a loopback directory serves the DID documents, the
# service runs with [translator.verify].
#
#   verify_history_test.sh SCENARIO BUILD_DIR CORPORA_DIR
#
# Scenarios:
#   enforce, audit  a commit left out (chain_break: passed), a prevData
#                   altered (inversion_mismatch), an older commit sent again
#                   (rev_not_increasing): counted exactly, refused in enforce
#   kill9           kill -9 mid-stream with enforce, then a restart: the
#                   frames sent again from the cursor are emitted exactly as
#                   without verification, none refused, the state file whole
#   replays         enforce: older genuine commits sent again under seq 1,
#                   their own seq, after a huge seq, after a forged deletion,
#                   after an older #sync; an #account of the DID "\0format":
#                   all refused, and the state file opens again after a
#                   restart
#   second          a second service on the same state file is refused,
#                   naming the first's pid
#   full_disk       writes to the state file fail for a while (the file size
#                   limit of the running service lowered): said once, the
#                   cursor stays, /health says why; then all goes on, with
#                   no chain_break and every event emitted
set -u
scenario=$1
build=$2
corpora=$3
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
decode=$build/tools/tessaline-decode

python3 "$here/verify_history.py" "$corpora/pds-signed.bin" "$dir" || { echo "FAILED: corpora"; exit 1; }
"$here/did_directory.py" 0 normal --docs "$corpora/pds-signed.did-docs.json" >"$dir/directory.out" 2>&1 &
pids+=("$!")
wait_until 30 'grep -qs "^listening " "$dir/directory.out"' || { echo "FAILED: the directory never listened"; exit 1; }
dport=$(awk '/^listening / {print $2}' "$dir/directory.out")
verify_config() {  # verify_config MODE [TRANSLATOR KEYS...]
  local mode=$1
  shift
  write_config "$@"
  printf '[translator.verify]\nmode = "%s"\nplc_url = "http://127.0.0.1:%s"\n' "$mode" "$dport" >>"$dir/config.toml"
}
failed_frames() {  # the frames counted as anything but ok
  http_get /metrics >/dev/null
  awk '/^tessaline_translator_verify_frames_total\{/ && !/result="ok"/ { s += $2 } END { print s + 0 }' "$dir/body"
}
checked_frames() {
  http_get /metrics >/dev/null
  awk '/^tessaline_translator_verify_frames_total\{/ { s += $2 } END { print s + 0 }' "$dir/body"
}
# events_of CORPUS [SEQ...]: the corpus's events in order, normalised,
# without those of the frames with the given seqs.
events_of() {
  local corpus=$1
  shift
  "$decode" "$corpus" | awk -v skip=" $* " '
    /^#frame/ { drop = index(skip, " " $3 " ") > 0; next }
    /^#/ { next }
    !drop' | normalize
}
signed_frames() { "$decode" "$1" | grep -cE '^#frame (commit|sync) '; }
last_seq_of() { "$decode" "$1" | awk '/^#frame/ && $3 != "none" { s = $3 } END { print s }'; }
# serve_to_tap MODE CORPUS: the service in MODE with a subscriber, the corpus
# served to it, until the cursor passes its last frame; then every signed
# frame counted once.
serve_to_tap() {
  verify_config "$1"
  start_translator
  start_tap tap
  wait_until 30 'test "$(connected_subscribers)" -ge 1'
  start_replay "$2" --then hold
  check "the cursor passes every frame" wait_until 60 cursor_is "$(last_seq_of "$2")"
  check "every signed frame counted once" test "$(checked_frames)" -eq "$(signed_frames "$2")"
}
# tap_got WHAT: the subscriber's events, once it has as many as $dir/want.
tap_got() {
  wait_until 30 has_lines "$dir/tap.out" "$(lines "$dir/want")"
  sleep 0.5
  normalize "$dir/tap.out" >"$dir/got"
  check "$1" cmp -s "$dir/got" "$dir/want"
}

case $scenario in
enforce | audit)
  serve_to_tap "$scenario" "$dir/history.bin"
  while IFS=$'\t' read -r seq result; do
    check "$result counted once (seq $seq)" \
      test "$(metric "tessaline_translator_verify_frames_total{result=\"$result\"}")" -eq 1
  done <"$dir/history.table"
  check "nothing else failed" test "$(failed_frames)" -eq 3
  refused=""
  [ "$scenario" = enforce ] && refused=$(awk '$2 != "chain_break" { printf "%s ", $1 }' "$dir/history.table")
  # shellcheck disable=SC2086
  events_of "$dir/history.bin" $refused >"$dir/want"
  tap_got "the events: every frame's$([ "$scenario" = enforce ] && echo " but the refused ones'")"
  check "a WARN names the replayed commit" grep -q 'WARN tessaline_translator::verify: frame failed verification .* seq=1000000 reason="rev_not_increasing" detail="rev .* is not above the last accepted ' "$dir/log"
  check "a WARN names the break" grep -q 'reason="chain_break" detail="prevData .* is not the last accepted data ' "$dir/log"
  ;;

kill9)
  # The cursor lags the state (written every second): after the kill the
  # relay sends again frames the state has already taken in.
  verify_config enforce 'cursor_flush_secs = 1'
  start_replay "$dir/clean.bin" --rate 400 --then hold
  start_translator
  wait_until 60 test -s "$dir/state/cursor"
  wait_until 60 '[ "$(cat "$dir/state/cursor")" -ge 500 ]'
  kill -9 "$tpid"
  wait "$tpid" 2>/dev/null
  kill "$rpid"
  wait "$rpid" 2>/dev/null
  cursor=$(cat "$dir/state/cursor")
  check "the state file beside the cursor" test -s "$dir/state/cursor.state"
  check "no refusal before the kill" test "$(grep -c 'frame failed verification' "$dir/log")" -eq 0
  mv "$dir/log" "$dir/log.1"
  rm -f "$dir/sock"  # the killed process's, which no one serves
  start_translator
  start_tap tap
  wait_until 30 'test "$(connected_subscribers)" -ge 1'
  # The relay again, from the cursor: every frame after it, some of them
  # taken in by the state before the kill.
  start_replay "$dir/clean.bin" --then hold
  skip=$("$decode" "$dir/clean.bin" | awk -v c="$cursor" '/^#frame/ && $3 != "none" && $3 <= c { printf "%s ", $3 }')
  # shellcheck disable=SC2086
  events_of "$dir/clean.bin" $skip >"$dir/want"
  last=$(last_seq_of "$dir/clean.bin")
  check "the cursor passes every frame" wait_until 90 cursor_is "$last"
  check "no frame failed after the restart" test "$(failed_frames)" -eq 0
  check "frames after the cursor were checked" test "$(checked_frames)" -gt 0
  wait_until 30 has_lines "$dir/tap.out" "$(lines "$dir/want")"
  normalize "$dir/tap.out" >"$dir/got"
  check "the events after the cursor, exactly as without verification" cmp -s "$dir/got" "$dir/want"
  check "a state file that was killed under writes opens again" grep -q 'commit verification on' "$dir/log"
  stop_with_sigint
  ;;

replays)
  serve_to_tap enforce "$dir/replays.bin"
  check "each replay refused as rev_not_increasing" \
    test "$(metric 'tessaline_translator_verify_frames_total{result="rev_not_increasing"}')" -eq "$(lines "$dir/replays.table")"
  check "nothing else failed" test "$(failed_frames)" -eq "$(lines "$dir/replays.table")"
  { events_of "$dir/clean.bin"; events_of "$dir/replays-passed.bin"; } >"$dir/want"
  tap_got "the events: the clean stream's and the forged deletion's, none of the replays'"
  check "the DID that is not one named" grep -q 'reason="malformed_commit" detail="not a DID"' "$dir/log"
  stop_with_sigint
  mv "$dir/log" "$dir/log.1"
  start_translator
  check "the state file opens again" wait_until 30 grep -q "'commit verification on'" "$dir/log"
  ;;

second)
  verify_config enforce
  start_translator
  # Another service of its own but for the state file.
  mkdir -p "$dir/other"
  sed -e "s|$dir/sock|$dir/other/sock|; s|$dir/state/cursor|$dir/other/cursor|" \
    -e "s|127.0.0.1:$mport|127.0.0.1:$(free_port)|" "$dir/config.toml" >"$dir/other/config.toml"
  printf 'state_path = "%s/state/cursor.state"\n' "$dir" >>"$dir/other/config.toml"
  NO_COLOR=1 timeout 30 "$bin" --config "$dir/other/config.toml" >"$dir/other/log" 2>&1
  check "the second service exits with an error" test $? -eq 1
  check "naming the file and the first's pid" grep -q "repository state file $dir/state/cursor.state: in use by another process (pid $tpid): one service per state file" "$dir/other/log"
  check "the first goes on" kill -0 "$tpid"
  stop_with_sigint
  ;;

full_disk)
  verify_config enforce 'cursor_flush_secs = 1'
  # SIGXFSZ ignored, so that a write past the limit fails as a full disk's
  # would; the log through a pipe, which the limit does not touch.
  (trap '' XFSZ; NO_COLOR=1 exec "$bin" --config "$dir/config.toml") > >(cat >>"$dir/log") 2>&1 &
  tpid=$!
  pids+=("$tpid")
  wait_until 60 test -S "$dir/sock" || { echo "FAILED: the socket never appeared"; failures=1; finish; }
  start_tap tap
  wait_until 30 'test "$(connected_subscribers)" -ge 1'
  start_replay "$dir/clean.bin" --rate 100 --then hold
  wait_until 60 '[ "$(cat "$dir/state/cursor" 2>/dev/null || echo 0)" -ge 300 ]'
  # Past its first page nothing of the state file can be written now; the
  # cursor file, a few bytes, can.
  prlimit --pid "$tpid" --fsize=4096:unlimited
  check "the failure said" wait_until 30 grep -q "'ERROR tessaline_translator::verify: repository state cannot be written'" "$dir/log"
  sleep 1.5
  held=$(cat "$dir/state/cursor")
  read_before=$(checked_frames)
  check "/health says why" test "$(http_get /health)" = 503
  check "the reason is the state's" grep -q "^repository state cannot be written: repository state file $dir/state/cursor.state: cannot be written: " "$dir/body"
  sleep 3
  check "the cursor stays" test "$(cat "$dir/state/cursor")" = "$held"
  check "frames go on meanwhile" test "$(checked_frames)" -gt "$read_before"
  prlimit --pid "$tpid" --fsize=unlimited:unlimited
  check "written again" wait_until 30 grep -q "'INFO tessaline_translator::verify: repository state written again'" "$dir/log"
  check "/health well again" wait_until 10 health_is 200
  check "the cursor passes every frame" wait_until 60 cursor_is "$(last_seq_of "$dir/clean.bin")"
  check "said once" test "$(grep -c 'repository state cannot be written' "$dir/log")" -eq 1
  check "no frame failed, no chain_break" test "$(failed_frames)" -eq 0
  events_of "$dir/clean.bin" >"$dir/want"
  tap_got "every event emitted"
  stop_with_sigint
  ;;

*)
  echo "unknown scenario $scenario"
  exit 2
  ;;
esac
finish
