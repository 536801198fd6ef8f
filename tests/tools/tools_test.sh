#!/usr/bin/env bash
# The tools as a user runs them: tessaline-capture against a real
# tessaline-replay (the capture decodes to the corpus's expected output), and
# every tool's answer to arguments it cannot take.
#
#   tools_test.sh BUILD_DIR CORPORA
set -u
build=$1 corpora=$2
capture=$build/tools/tessaline-capture
decode=$build/tools/tessaline-decode
replay=$build/tools/tessaline-replay
tap=$build/tools/tessaline-tap
source "$(dirname "$0")/../../scripts/loopback.sh"
source "$(dirname "$0")/../support/check.sh"
scratch KILL
export NO_COLOR=1

# start_replay ARGS...: serves on a free port; $url is where.
start_replay() {
  "$replay" "$@" --port 0 >"$dir/replay.out" 2>&1 &
  pids+=("$!")
  local _
  # Generous: a loaded machine can take seconds to start a process.
  for _ in $(seq 600); do grep -q '^listening' "$dir/replay.out" && break; sleep 0.05; done
  url=$(awk '/^listening/ { print $2 }' "$dir/replay.out")
}
stop_replay() { kill "${pids[-1]}" 2>/dev/null; wait "${pids[-1]}" 2>/dev/null; }

# The first N blocks ("#" line and its events) of an expected output.
blocks() { awk -v n="$1" '/^#/ { if (++k > n) exit } { print }' "$2"; }
records() { "$decode" "$1" | grep -c '^#'; }

# --- a whole corpus, then the relay's close
expected=$corpora/pds-small.expected
start_replay "$corpora/pds-small.bin"
"$capture" "$url" "$dir/all.bin" 2>"$dir/err"
check "capture ends with 0 when the relay closes" test $? -eq 0
check "capture says how it ended" grep -q '^captured 478 frames (.* bytes) to .*; the relay ended the connection$' "$dir/err"
check "capture of a whole corpus decodes to its expected output" cmp -s <("$decode" "$dir/all.bin") "$expected"
check "capture logs the upgrade" grep -q 'upstream upgraded status=101' "$dir/err"
stop_replay

# --- a frame limit, then appending to the same file
start_replay "$corpora/pds-small.bin" --then hold
"$capture" "$url" "$dir/some.bin" --frames 100 2>"$dir/err"
check "--frames stops cleanly" test $? -eq 0
check "--frames keeps exactly that many" cmp -s <("$decode" "$dir/some.bin") <(blocks 100 "$expected")
check "--frames is named as the end" grep -q 'the frame limit was reached$' "$dir/err"
"$capture" "$url" "$dir/some.bin" --frames 10 2>"$dir/err"
check "a second capture appends whole records" \
  cmp -s <("$decode" "$dir/some.bin") <(blocks 100 "$expected"; blocks 10 "$expected")
stop_replay

# --- a cursor: only the frames after it (and those without a seq)
cursor=$(awk '/^#frame/ && $3 != "none" { if (++k == 200) { print $3; exit } }' "$expected")
start_replay "$corpora/pds-small.bin"
"$capture" "$url" "$dir/after.bin" --cursor "$cursor" 2>"$dir/err"
want=$(awk -v c="$cursor" '/^#frame/ && ($3 == "none" || $3 + 0 > c + 0) { k++ } END { print k }' "$expected")
check "--cursor asks the relay for what follows it" test "$(records "$dir/after.bin")" -eq "$want"
check "--cursor leaves out what precedes it" \
  bash -c "! '$decode' '$dir/after.bin' | awk '/^#frame/ && \$3 != \"none\" && \$3 + 0 <= $cursor' | grep -q ."
stop_replay

# --- a dropped connection leaves a valid file of what came before the drop
start_replay "$corpora/pds-small.bin" --drop-after 50
"$capture" "$url" "$dir/dropped.bin" 2>"$dir/err"
status=$?
check "a dropped connection ends the capture (status 0 or 1)" test "$status" -le 1
check "a dropped connection leaves whole records" cmp -s <("$decode" "$dir/dropped.bin") <(blocks 50 "$expected")
stop_replay

# --- a time limit, and a signal, against a slow relay
start_replay "$corpora/pds-small.bin" --rate 40
"$capture" "$url" "$dir/timed.bin" --secs 1 2>"$dir/err"
check "--secs stops cleanly" test $? -eq 0
n=$(records "$dir/timed.bin")
check "--secs stops after about that long ($n frames at 40/s)" test "$n" -ge 5 -a "$n" -le 80
check "--secs is named as the end" grep -q 'stopped by the time limit$' "$dir/err"
"$capture" "$url" "$dir/signalled.bin" 2>"$dir/err" &
cpid=$!
# Signalled once it is capturing (its handler is in place by then), not
# after a fixed pause that a loaded machine may outlast.
for _ in $(seq 600); do grep -q 'upstream upgraded' "$dir/err" && break; sleep 0.05; done
kill -INT "$cpid"
wait "$cpid"
check "SIGINT stops cleanly" test $? -eq 0
check "SIGINT leaves whole records" bash -c "'$decode' '$dir/signalled.bin' >/dev/null"
check "SIGINT is named as the end" grep -q 'stopped by SIGINT$' "$dir/err"
stop_replay

# --- --renumber: the second loop is the first with every seq moved past the
# corpus's last, whatever width the seq had (pds-small's first seqs are small
# enough for one byte; they are encoded anew, wider)
for corpus in pds-small synth-small; do
  expected=$corpora/$corpus.expected
  start_replay "$corpora/$corpus.bin" --loop 2 --renumber
  "$capture" "$url" "$dir/renumbered.bin" 2>"$dir/err"
  check "$corpus: --renumber serves both loops" test $? -eq 0
  "$decode" "$dir/renumbered.bin" >"$dir/renumbered.txt"
  blocks=$(grep -c '^#' "$expected")
  # (synth-small's one negative seq stays as it is, in both loops)
  span=$(awk '/^#frame/ && $3 != "none" && $3 >= 0 { if (lo == "" || $3 < lo) lo = $3; if ($3 > hi) hi = $3 } END { print hi - lo + 1 }' "$expected")
  check "$corpus: the first loop as recorded" cmp -s <(blocks "$blocks" "$dir/renumbered.txt") "$expected"
  # The second loop, each seq taken back by the span: the corpus again.
  awk -v n="$blocks" -v span="$span" '
    /^#/ { k++ }
    k > n {
      # A frame without a seq has events that show "seq":0: they stay.
      if ($1 == "#frame") moved = $3 != "none" && $3 >= 0
      if ($1 == "#frame" && moved) { $3 = sprintf("%.0f", $3 - span) }
      out = ""; rest = $0
      while (moved && match(rest, /"seq":[0-9]+/)) {
        out = out substr(rest, 1, RSTART - 1) "\"seq\":" sprintf("%.0f", substr(rest, RSTART + 6, RLENGTH - 6) - span)
        rest = substr(rest, RSTART + RLENGTH)
      }
      print out rest
    }' "$dir/renumbered.txt" >"$dir/second.txt"
  check "$corpus: the second loop is the first with seqs moved by $span" cmp -s "$dir/second.txt" "$expected"
  stop_replay
  rm -f "$dir/renumbered.bin"
done

# --- every tool's --help explains each option its usage line names
for tool in "$replay" "$tap" "$decode" "$capture"; do
  name=$(basename "$tool")
  "$tool" --help >"$dir/help" 2>&1
  check "$name --help exits 0" test $? -eq 0
  for opt in $(grep -oE -- '--[a-z-]+' <(sed -n '1,/^$/p' "$dir/help") | sort -u); do
    check "$name --help explains $opt" grep -qE -- "^ +(.*[ ,])?$opt( |,|$)" <(sed '1,/^$/d' "$dir/help")
  done
done

# --- a file that is not a corpus is left alone
printf 'not a corpus at all\n' >"$dir/text.bin"
cp "$dir/text.bin" "$dir/text.copy"
"$capture" "ws://127.0.0.1:1/x" "$dir/text.bin" 2>"$dir/err"
check "capture refuses to append to a file that is not a corpus" test $? -eq 1
check "capture says why" grep -q 'does not end on a whole record (at offset 0 of 20 bytes)' "$dir/err"
check "capture leaves that file alone" cmp -s "$dir/text.bin" "$dir/text.copy"

# --- arguments each tool cannot take: status and the start of the message
port=$(free_port)
: >"$dir/plain"
while IFS='|' read -r want_status want_text cmd; do
  [ -z "$cmd" ] && continue
  eval "$cmd" >/dev/null 2>"$dir/err"
  got=$?
  check "$cmd -> $want_status, $want_text" \
    bash -c "[ $got -eq $want_status ] && grep -qF -- \"\$1\" '$dir/err'" _ "$want_text"
done <<EOF
2|error: invalid --port value '99999': a TCP port, 0 to 65535|"$replay" "$corpora/pds-small.bin" --port 99999
2|error: invalid --rate value 'fast': frames per second|"$replay" "$corpora/pds-small.bin" --rate fast
2|error: invalid --rate value '-1'|"$replay" "$corpora/pds-small.bin" --rate -1
2|error: invalid --then value 'later': one of close, drop, hold, stall|"$replay" "$corpora/pds-small.bin" --then later
2|error: --loop needs a value|"$replay" "$corpora/pds-small.bin" --loop
2|error: no corpus file|"$replay"
1|error: cannot open $dir/absent.bin|"$replay" "$dir/absent.bin"
1|(give the corpus file's path, such as ../shared/corpora/pds-small.bin; names work in scripts/demo.sh only)|(cd "$dir" && "$replay" pds-small)
1|is not a corpus file: its first record claims|"$replay" "$dir/text.bin"
1|is not a corpus file: its first record claims|"$decode" "$dir/text.bin"
1|error: cannot connect to $dir/plain: not a socket|"$tap" "$dir/plain"
1|error: cannot connect to $dir/absent: No such file or directory|"$tap" "$dir/absent"
2|error: --count needs a positive number, not many|"$tap" "$dir/plain" --count many
2|error: --caught-up reads a stream: it needs --nats|"$tap" "$dir/plain" --caught-up
2|error: a URL and an output file are needed|"$capture"
2|error: invalid URL 'http://127.0.0.1/x'|"$capture" http://127.0.0.1/x "$dir/out.bin"
2|error: invalid --frames value '0'|"$capture" ws://127.0.0.1:1/x "$dir/out.bin" --frames 0
2|error: invalid --secs value 'soon'|"$capture" ws://127.0.0.1:1/x "$dir/out.bin" --secs soon
2|error: invalid --cursor value '-5'|"$capture" ws://127.0.0.1:1/x "$dir/out.bin" --cursor -5
2|error: --frames and --secs cannot be used together|"$capture" ws://127.0.0.1:1/x "$dir/out.bin" --frames 5 --secs 1
1|the connection failed: Connection refused|"$capture" ws://127.0.0.1:$port/x "$dir/refused.bin"
EOF
check "a refused capture leaves an empty, valid file" test -f "$dir/refused.bin" -a ! -s "$dir/refused.bin"

echo "$failures failed"
[ "$failures" -eq 0 ]
