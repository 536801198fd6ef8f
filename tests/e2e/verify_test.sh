#!/usr/bin/env bash
# Commit verification end to end: tessaline-replay serves signed or forged
# frames, did_directory.py serves the DID documents as a PLC directory,
# tessaline-translator checks each commit, tessaline-tap reads what it lets
# through.
#
#   verify_test.sh SCENARIO BUILD_DIR CORPORA_DIR
#
# Scenarios:
#   signed          pds-signed in enforce, across its key rotation: all ok
#   forged_enforce  forged frames refused, each counted under its reason
#   forged_audit    the same frames all let through, failures counted alike
#   down slow notfound garbage huge
#                   a directory that fails, with unresolvable = "drop": the
#                   stream goes on, the frames counted as failing, the
#                   service stops cleanly
#   down_pass       a directory that is not there, with unresolvable =
#                   "pass": every event goes out, the commits counted as
#                   unresolvable
#   down_hold       a directory that is not there, with the default "hold":
#                   the frames wait, the cursor stays before them, /health
#                   says why; once it starts, every event goes out in order
#   away            the directory stopped for a while as frames flow: no
#                   event refused, no chain break
#   backlog_rotation
#                   pds-signed caught up against the directory as it ended:
#                   the commits signed before the key rotation refused as
#                   superseded_key, the rest ok
#   stuck           a directory that never answers in time: frames wait in
#                   order, and SIGTERM still ends the service
#   fresh_state_dir verification on with the cursor's directory not made yet
set -u
scenario=$1
build=$2
corpora=$3

source "$(dirname "$0")/lib.sh"
decode=$build/tools/tessaline-decode
forge=$build/tests/forge-corpus
dport=$(free_port)

# start_directory MODE [ARGS...]: did_directory.py on $dport.
start_directory() {
  : >"$dir/directory.out"
  python3 "$(dirname "$0")/did_directory.py" "$dport" "$@" --log "$dir/directory.log" >"$dir/directory.out" 2>&1 &
  dirpid=$!
  pids+=("$dirpid")
  wait_until 60 'grep -qs "^listening " "$dir/directory.out"' ||
    { echo "FAILED: the directory never listened"; cat "$dir/directory.out"; failures=1; finish; }
}
stop_directory() {
  kill "$dirpid"
  wait "$dirpid" 2>/dev/null
}

# verify_config MODE [KEYS...]: the loopback configuration with verification
# in MODE against the directory on $dport.
verify_config() {
  local mode=$1
  shift
  # The cursor's directory exists beforehand, as a package's does; the row
  # fresh_state_dir starts without it.
  [ "$scenario" = fresh_state_dir ] || mkdir -p "$dir/state"
  write_config '[translator.verify]' "mode = \"$mode\"" "plc_url = \"http://127.0.0.1:$dport\"" "$@"
}

vframes() { metric "tessaline_translator_verify_frames_total{result=\"$1\"}"; }
vframes_all() {
  http_get /metrics >/dev/null
  awk '$1 ~ /^tessaline_translator_verify_frames_total\{/ { s += $2 } END { print s + 0 }' "$dir/body"
}

# Before the replay: the service runs, and verifies (its counters exported at 0).
start_verifying() {
  start_translator
  start_tap tap
  wait_until 60 'test "$(connected_subscribers)" -ge 1'
  if ! http_get /metrics >/dev/null || ! grep -q '^tessaline_translator_verify_frames_total{result="ok"} 0$' "$dir/body"; then
    echo "FAILED: no verify_frames_total{result=\"ok\"} at 0 on /metrics: commit verification is not on"
    failures=1
    finish
  fi
}

# corpus_head IN N OUT: the first N messages of IN.
corpus_head() {
  python3 - "$@" <<'EOF'
import struct, sys
data, n, at = open(sys.argv[1], "rb").read(), int(sys.argv[2]), 0
for _ in range(n):
    at += 4 + struct.unpack_from("<I", data, at)[0]
open(sys.argv[3], "wb").write(data[:at])
EOF
}

# events_of DECODED SEQS...: the event lines of the frames with those seqs in
# decoder output, time blanked; every frame's when SEQS is "all".
events_of() {
  local decoded=$1
  shift
  awk -v want=" $* " '/^#frame/ { on = want == " all " || index(want, " " $3 " ") > 0; next }
                      /^#/ { on = 0; next } on' "$decoded" | normalize
}

# The tap got every event of $dir/want, in order, and none was refused.
every_event_in_order() {
  wait_until 30 has_lines "$dir/tap.out" "$(lines "$dir/want")"
  normalize "$dir/tap.out" >"$dir/got"
  check "every event, in order" cmp -s "$dir/got" "$dir/want"
  check "no event refused" test "$(metric 'tessaline_translator_events_dropped_total{reason="verification"}')" -eq 0
}

stop_with_sigterm() {
  local start=$SECONDS status
  kill -TERM "$tpid"
  # `wait` returns at once when the process has ended; a hang is bounded here.
  wait_until 15 '! kill -0 "$tpid" 2>/dev/null'
  check "SIGTERM ends the service within 15 s" test $((SECONDS - start)) -le 15
  kill -0 "$tpid" 2>/dev/null && kill -KILL "$tpid"
  wait "$tpid"
  status=$?
  check "SIGTERM gives status 0 (got $status)" test "$status" -eq 0
}

reasons="ok malformed_commit bad_block_cid missing_block unknown_key unresolvable bad_signature inversion_mismatch
  rev_not_increasing chain_break superseded_key over_limit state_unreadable"
# What enforce lets through: a chain break is the relay's loss, not a forgery.
passing="ok chain_break"

case $scenario in
signed)
  # did:plc:44g45zhiqcacsvbfkhdiulug gets a new signing key at 01:19:38.665
  # (PLC log); its #identity is seq 365 and its #sync under the new key seq
  # 366. Up to that #identity, frames are checked against the directory as it
  # stood before the rotation; the service then resumes from its cursor
  # against the directory as it ended. The #identity drops the cached key.
  rotated=did:plc:44g45zhiqcacsvbfkhdiulug
  split_seq=365
  before_rotation=2026-12-17T01:19:38.660Z
  split_index=$(grep '^#frame' "$corpora/pds-signed.expected" | awk -v s=$split_seq '$3 == s { print NR; exit }')
  corpus_head "$corpora/pds-signed.bin" "$split_index" "$dir/first.bin"
  start_directory normal --docs "$corpora/pds-signed.did-docs.json" \
    --audit "$corpora/pds-signed.audit.json" --at "$before_rotation"
  http_get_raw "$dport" "/$rotated" | grep -o '"publicKeyMultibase": *"[^"]*"' >"$dir/key.before"
  verify_config enforce
  start_verifying
  start_replay "$dir/first.bin" --then hold
  first_events=$(awk -v n="$split_index" '/^#/ { f += /^#frame/ } f <= n && !/^#/' "$corpora/pds-signed.expected" | wc -l)
  check "the first part is handed on up to the rotation's #identity" wait_until 60 has_lines "$dir/tap.out" "$first_events"
  kill "$rpid"
  wait "$rpid" 2>/dev/null
  stop_directory
  start_directory normal --docs "$corpora/pds-signed.did-docs.json"
  http_get_raw "$dport" "/$rotated" | grep -o '"publicKeyMultibase": *"[^"]*"' >"$dir/key.after"
  check "the directory's key for $rotated changed between the parts" \
    eval '[ -s "$dir/key.before" ] && ! cmp -s "$dir/key.before" "$dir/key.after"'
  start_replay "$corpora/pds-signed.bin" --then hold

  expected_events pds-signed >"$dir/want"
  wait_until 60 has_lines "$dir/tap.out" "$(lines "$dir/want")"
  check "the cursor reaches the last seq" wait_until 30 cursor_is "$(last_seq pds-signed)"
  normalize "$dir/tap.out" >"$dir/got"
  check "every event of pds-signed, in order, byte for byte" cmp -s "$dir/got" "$dir/want"
  cmp -s "$dir/got" "$dir/want" || diff "$dir/got" "$dir/want" | head -5 | cut -c1-200
  signed=$(grep -cE '^#frame (commit|sync) ' "$corpora/pds-signed.expected")
  check "verify_frames_total{result=ok} = $signed (got $(vframes ok))" test "$(vframes ok)" -eq "$signed"
  check "no frame failed (all results: $(vframes_all))" test "$(vframes_all)" -eq "$signed"
  for r in $reasons; do
    check "verify_frames_total{result=$r} exported" grep -q "^tessaline_translator_verify_frames_total{result=\"$r\"} " "$dir/body"
  done
  stop_with_sigint
  ;;

forged_enforce | forged_audit)
  # Each forged frame broken in one way; the table says how and the result it
  # must get. Enforce lets through only the frames that verify; audit lets
  # through everything and counts the same.
  mode=${scenario#forged_}
  first=$(($(last_seq pds-signed) + 1))
  "$forge" "$corpora/pds-signed.bin" "$dir" "$first" || { echo "FAILED: forge-corpus"; exit 1; }
  "$decode" "$dir/forged.bin" >"$dir/forged.decoded"
  frames=$(lines "$dir/forged.table")
  last=$((first + frames - 1))
  start_directory normal --docs "$dir/forged.did-docs.json"
  verify_config "$mode"
  start_verifying
  start_replay "$dir/forged.bin" --then hold
  check "the cursor moves past every frame" wait_until 60 cursor_is "$last"
  check "every frame is counted once" wait_until 30 'test "$(vframes_all)" -eq "$frames"'
  if [ "$mode" = enforce ]; then
    events_of "$dir/forged.decoded" $(awk -F'\t' -v p=" $passing " 'index(p, " " $2 " ") { print $1 }' "$dir/forged.table") >"$dir/want"
  else
    events_of "$dir/forged.decoded" all >"$dir/want"
  fi
  wait_until 30 has_lines "$dir/tap.out" "$(lines "$dir/want")"
  normalize "$dir/tap.out" >"$dir/got"
  check "$mode: the tap got exactly the events of $( [ "$mode" = enforce ] && echo "the frames that pass" || echo "every frame")" \
    cmp -s "$dir/got" "$dir/want"
  cmp -s "$dir/got" "$dir/want" || diff "$dir/got" "$dir/want" | cut -c1-200 | head -10
  http_get /metrics >/dev/null
  cp "$dir/body" "$dir/metrics"
  for r in $({ cut -f2 "$dir/forged.table"; printf '%s\n' $reasons; } | sort -u); do
    want=$(awk -F'\t' -v r="$r" '$2 == r { n++ } END { print n + 0 }' "$dir/forged.table")
    got=$(awk -v n="tessaline_translator_verify_frames_total{result=\"$r\"}" '$1 == n { v = $2 } END { print v + 0 }' "$dir/metrics")
    rows=$(awk -F'\t' -v r="$r" '$2 == r { printf " %s", $3 }' "$dir/forged.table")
    check "$mode: result=$r counted $want times (got $got):$rows" test "$got" -eq "$want"
  done
  check "still connected" health_is 200
  stop_with_sigint
  ;;

down | slow | notfound | garbage | huge)
  # The first 14 frames of pds-signed (3 commits, 3 #syncs of 3 DIDs, their
  # #identity and #account events) against a directory that fails. Nothing
  # verifies; the rest of the stream goes on.
  corpus_head "$corpora/pds-signed.bin" 14 "$dir/head.bin"
  "$decode" "$dir/head.bin" >"$dir/head.decoded"
  checked=$(grep -cE '^#frame (commit|sync) ' "$dir/head.decoded")
  last=$(grep '^#frame' "$dir/head.decoded" | awk '$3 != "none" { s = $3 } END { print s }')
  case $scenario in
  down) ;;  # nothing listens on $dport
  slow) start_directory slow:5 --docs "$corpora/pds-signed.did-docs.json" ;;
  *) start_directory "$scenario" --docs "$corpora/pds-signed.did-docs.json" ;;
  esac
  verify_config enforce 'resolve_timeout_secs = 1' 'unresolvable = "drop"'
  start_verifying
  start_replay "$dir/head.bin" --then hold
  check "the stream is not stalled: the cursor reaches $last" wait_until 60 cursor_is "$last"
  check "every checked frame is counted" wait_until 30 'test "$(vframes_all)" -eq "$checked"'
  case $scenario in
  down | slow) failing=unresolvable ;;
  notfound | garbage) failing=unknown_key ;;
  huge) failing="unknown_key unresolvable" ;;  # refused for its size, or read and found no document
  esac
  n=0
  for r in $failing; do n=$((n + $(vframes "$r"))); done
  check "$scenario: all $checked commit and #sync frames counted as ${failing// / or }" test "$n" -eq "$checked"
  case $scenario in
  down) resolved=error ;;
  slow) resolved=timeout ;;
  notfound) resolved=not_found ;;
  *) resolved= ;;
  esac
  if [ -n "$resolved" ]; then
    check "identity_resolutions_total{result=$resolved} > 0" \
      test "$(metric "tessaline_translator_identity_resolutions_total{result=\"$resolved\"}")" -gt 0
  fi
  check "no resolution counted ok" test "$(metric 'tessaline_translator_identity_resolutions_total{result="ok"}')" -eq 0
  events_of "$dir/head.decoded" all | grep -v '"kind":"commit"' >"$dir/want"
  wait_until 30 has_lines "$dir/tap.out" "$(lines "$dir/want")"
  normalize "$dir/tap.out" >"$dir/got"
  check "the #identity and #account events went out, no commit" cmp -s "$dir/got" "$dir/want"
  check "still connected" health_is 200
  stop_with_sigterm
  ;;

down_pass | down_hold)
  # The first 14 frames of pds-signed with no directory listening at first.
  corpus_head "$corpora/pds-signed.bin" 14 "$dir/head.bin"
  "$decode" "$dir/head.bin" >"$dir/head.decoded"
  checked=$(grep -cE '^#frame (commit|sync) ' "$dir/head.decoded")
  last=$(grep '^#frame' "$dir/head.decoded" | awk '$3 != "none" { s = $3 } END { print s }')
  first_checked=$(grep -m1 -E '^#frame (commit|sync) ' "$dir/head.decoded" | awk '{ print $3 }')
  events_of "$dir/head.decoded" all >"$dir/want"
  action=${scenario#down_}
  verify_config enforce 'resolve_timeout_secs = 1' "unresolvable = \"$action\""
  start_verifying
  start_replay "$dir/head.bin" --then hold
  if [ "$action" = pass ]; then
    check "the cursor reaches $last" wait_until 60 cursor_is "$last"
    check "all $checked commit and #sync frames counted as unresolvable" \
      wait_until 30 'test "$(vframes unresolvable)" -eq "$checked"'
  else
    check "a frame is held" wait_until 30 'test "$(metric tessaline_translator_verify_frames_held)" -ge 1'
    check "/health turns 503 once keys have been unresolvable for 3 s" wait_until 30 health_is 503
    check "/health says why: $(head -c 120 "$dir/body")" grep -q '^repository keys cannot be resolved for ' "$dir/body"
    check "/verify/failures names the held DID" \
      eval 'test "$(http_get /verify/failures)" = 200 && grep -q "\"reason\":\"held\"" "$dir/body"'
    sleep 1  # time for a frame to go out if one were let through
    check "nothing judged" test "$(vframes_all)" -eq 0
    check "the cursor stays before seq $first_checked" \
      test "$(cat "$dir/state/cursor" 2>/dev/null || echo 0)" -lt "$first_checked"
    start_directory normal --docs "$corpora/pds-signed.did-docs.json"
    check "the cursor reaches $last once the directory answers" wait_until 60 cursor_is "$last"
    check "all $checked commit and #sync frames ok" wait_until 30 'test "$(vframes ok)" -eq "$checked"'
    check "/health 200 again" wait_until 30 health_is 200
    check "the gauge of frames held back at 0" test "$(metric tessaline_translator_verify_frames_held)" -eq 0
    check "one line when frames began to be held" \
      test "$(grep -c 'repository keys cannot be resolved: frames held until they can' "$dir/log")" -eq 1
    check "one line when keys resolved again" test "$(grep -c 'repository keys resolved again' "$dir/log")" -eq 1
  fi
  every_event_in_order
  stop_with_sigterm
  ;;

away)
  # pds-signed up to the key rotation at 50 frames a second, against the
  # directory as it stood before the rotation; the directory stopped
  # (SIGSTOP: connections taken, nothing answered) for 5 s from the 2nd
  # second. Lookups meanwhile (new repositories, #identity refreshes) wait.
  split_index=$(grep '^#frame' "$corpora/pds-signed.expected" | awk '$3 == 365 { print NR; exit }')
  corpus_head "$corpora/pds-signed.bin" "$split_index" "$dir/first.bin"
  "$decode" "$dir/first.bin" >"$dir/first.decoded"
  checked=$(grep -cE '^#frame (commit|sync) ' "$dir/first.decoded")
  last=$(grep '^#frame' "$dir/first.decoded" | awk '$3 != "none" { s = $3 } END { print s }')
  events_of "$dir/first.decoded" all >"$dir/want"
  start_directory normal --docs "$corpora/pds-signed.did-docs.json" \
    --audit "$corpora/pds-signed.audit.json" --at 2026-12-17T01:19:38.660Z
  verify_config enforce 'resolve_timeout_secs = 1'
  start_verifying
  start_replay "$dir/first.bin" --rate 50 --then hold
  sleep 2
  kill -STOP "$dirpid"
  sleep 5
  kill -CONT "$dirpid"
  check "the cursor reaches $last" wait_until 90 cursor_is "$last"
  check "all $checked commit and #sync frames ok" wait_until 30 'test "$(vframes ok)" -eq "$checked"'
  check "no other verdict (all: $(vframes_all))" test "$(vframes_all)" -eq "$checked"
  every_event_in_order
  stop_with_sigterm
  ;;

backlog_rotation)
  # All of pds-signed at once against the directory as it ended, which
  # serves the rotated key and the DIDs' operation logs: the frames the old
  # key signed before the rotation are refused as superseded_key, every
  # other one passes.
  rotated=did:plc:44g45zhiqcacsvbfkhdiulug
  start_directory normal --docs "$corpora/pds-signed.did-docs.json" \
    --audit "$corpora/pds-signed.audit.json" --at 9999-12-31T00:00:00.000Z
  verify_config enforce
  start_verifying
  start_replay "$corpora/pds-signed.bin" --then hold
  # The rotated repository's commit and #sync frames before its #sync under
  # the new key (seq 366), told by their events: 45 of the 47 (two commits
  # carry no event to tell them by).
  old_key=$(awk -v did="$rotated" '/^#frame/ { t = $2; s = $3; seen = 0; next }
    !seen && (t == "commit" || t == "sync") && s < 366 && index($0, "{\"did\":\"" did "\"") == 1 { n++; seen = 1 }
    END { print n + 0 }' "$corpora/pds-signed.expected")
  signed=$(grep -cE '^#frame (commit|sync) ' "$corpora/pds-signed.expected")
  check "the cursor reaches the last seq" wait_until 60 cursor_is "$(last_seq pds-signed)"
  check "every frame counted" wait_until 30 'test "$(vframes_all)" -eq "$signed"'
  check "superseded_key = 47 (got $(vframes superseded_key); $old_key of them told by their events)" \
    test "$(vframes superseded_key)" -eq 47 -a "$old_key" -eq 45
  check "ok = the rest (got $(vframes ok))" test "$(vframes ok)" -eq $((signed - 47))
  check "one request for the rotated DID's log" test "$(grep -c "^/$rotated/log/audit\$" "$dir/directory.log")" -eq 1
  stop_with_sigint
  ;;

fresh_state_dir)
  # The cursor's directory does not exist yet (as with the example
  # configuration's state/cursor in a new directory): the service makes it,
  # with verification on as with it off.
  corpus_head "$corpora/pds-signed.bin" 6 "$dir/head.bin"
  start_directory normal --docs "$corpora/pds-signed.did-docs.json"
  verify_config enforce
  start_verifying
  start_replay "$dir/head.bin" --then close
  check "the frames are verified" wait_until 30 'test "$(vframes ok)" -eq 2'
  check "the cursor is saved" wait_until 30 test -s "$dir/state/cursor"
  stop_with_sigint
  ;;

stuck)
  # A directory that holds every request longer than the test: the first
  # commit's frame waits for its key and every frame after it waits in
  # order; a stop does not wait for the directory.
  corpus_head "$corpora/pds-signed.bin" 14 "$dir/head.bin"
  "$decode" "$dir/head.bin" >"$dir/head.decoded"
  start_directory slow:120 --docs "$corpora/pds-signed.did-docs.json"
  verify_config enforce 'resolve_timeout_secs = 120'
  start_verifying
  start_replay "$dir/head.bin" --then hold
  check "a resolution is asked for" wait_until 60 test -s "$dir/directory.log"
  first_commit=$(grep -m1 '^#frame commit ' "$dir/head.decoded" | awk '{ print $3 }')
  before=$(awk '/^#frame/ { n++ } END { print n }' <(sed "/^#frame commit $first_commit\$/,\$d" "$dir/head.decoded"))
  events_of "$dir/head.decoded" $(grep '^#frame' "$dir/head.decoded" | head -n "$before" | awk '{ print $3 }') >"$dir/want"
  wait_until 30 has_lines "$dir/tap.out" "$(lines "$dir/want")"
  sleep 1  # time for anything after the waiting frame to come out, if it did
  normalize "$dir/tap.out" >"$dir/got"
  check "only the events before seq $first_commit went out" cmp -s "$dir/got" "$dir/want"
  check "nothing counted yet" test "$(vframes_all)" -eq 0
  stop_with_sigterm
  # A restart must get the waiting frame again.
  check "the cursor stays before seq $first_commit" test "$(cat "$dir/state/cursor" 2>/dev/null || echo 0)" -lt "$first_commit"
  ;;

*)
  echo "unknown scenario $scenario"
  exit 2
  ;;
esac
finish
