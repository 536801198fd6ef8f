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

case $scenario in
enforce | audit)
  verify_config "$scenario"
  start_translator
  start_tap tap
  wait_until 30 'test "$(connected_subscribers)" -ge 1'
  start_replay "$dir/history.bin" --then hold
  last=$("$decode" "$dir/history.bin" | awk '/^#frame/ && $3 != "none" { s = $3 } END { print s }')
  check "the cursor passes every frame" wait_until 60 cursor_is "$last"
  check "every signed frame counted once" test "$(checked_frames)" -eq "$(signed_frames "$dir/history.bin")"
  while IFS=$'\t' read -r seq result; do
    check "$result counted once (seq $seq)" \
      test "$(metric "tessaline_translator_verify_frames_total{result=\"$result\"}")" -eq 1
  done <"$dir/history.table"
  check "nothing else failed" test "$(failed_frames)" -eq 3
  refused=""
  [ "$scenario" = enforce ] && refused=$(awk '$2 != "chain_break" { printf "%s ", $1 }' "$dir/history.table")
  # shellcheck disable=SC2086
  events_of "$dir/history.bin" $refused >"$dir/want"
  wait_until 30 has_lines "$dir/tap.out" "$(lines "$dir/want")"
  sleep 0.5
  normalize "$dir/tap.out" >"$dir/got"
  check "the events: every frame's$([ "$scenario" = enforce ] && echo " but the refused ones'")" cmp -s "$dir/got" "$dir/want"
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
  last=$("$decode" "$dir/clean.bin" | awk '/^#frame/ && $3 != "none" { s = $3 } END { print s }')
  check "the cursor passes every frame" wait_until 90 cursor_is "$last"
  check "no frame failed after the restart" test "$(failed_frames)" -eq 0
  check "frames after the cursor were checked" test "$(checked_frames)" -gt 0
  wait_until 30 has_lines "$dir/tap.out" "$(lines "$dir/want")"
  normalize "$dir/tap.out" >"$dir/got"
  check "the events after the cursor, exactly as without verification" cmp -s "$dir/got" "$dir/want"
  check "a state file that was killed under writes opens again" grep -q 'commit verification on' "$dir/log"
  stop_with_sigint
  ;;

*)
  echo "unknown scenario $scenario"
  exit 2
  ;;
esac
finish
