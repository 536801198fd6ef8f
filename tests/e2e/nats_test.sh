#!/usr/bin/env bash
# The JetStream sink against real nats-server processes on loopback: every
# event that passes the filter lands in the stream once and in firehose
# order, whatever is killed and whenever.
#
#   nats_test.sh SCENARIO BUILD_DIR CORPORA_DIR
#
# Scenarios: basic hostile kill9 natskill unreachable backpressure cluster
#            foreign auth rejected dids
# The faults operators meet, each a row that ends with the same checks
# (what could be stored is in the stream once and in order, the socket's
# subscriber got every event, SIGTERM ends the service in bounded time, no
# secret in any output):
#   with a real server: password max_payload emptied publisher max_age
#                       seq_reset seq_jump seqless secrets
#   with the fake server of fake_nats.py, for what a real one will not do:
#                       wrong_acks lost_acks never_ack unknown_err huge_info
#                       spinning_client no_max_payload
set -u
scenario=$1
build=$2
corpora=$3

source "$(dirname "$0")/lib.sh"

command -v nats-server >/dev/null || { echo "FAILED: nats-server is not installed (scripts/install-deps.sh)"; exit 1; }

log_count() { grep -c -- "$1" "$dir/log"; }
alive() { kill -0 "$tpid" 2>/dev/null; }

# start_nats NAME PORT [ARGS...]: one server with its store in $dir/NAME;
# its pid in ${NAME}_pid.
start_nats() {
  local name=$1 port=$2
  shift 2
  nats-server -js -a 127.0.0.1 -p "$port" -sd "$dir/$name" "$@" >>"$dir/$name.log" 2>&1 &
  pids+=("$!")
  eval "${name}_pid=$!"
  wait_until 60 "grep -qs 'Server is ready' '$dir/$name.log'" ||
    { echo "FAILED: nats-server $name never became ready"; tail "$dir/$name.log"; failures=1; finish; }
}

# nats_config URL [KEY = VALUE...]: the sink's table, after the translator's.
nats_config() {
  printf '[translator.nats]\nurl = "%s"\n' "$1" >>"$dir/config.toml"
  shift
  local kv
  for kv in "$@"; do printf '%s\n' "$kv" >>"$dir/config.toml"; done
}

# read_stream URL FILTER OUT [ARGS...]: every event the stream holds for the
# filter, through a fresh consumer, until it has nothing pending, or IDLE (3
# by default) seconds pass without one (a server that cannot say).
read_stream() {
  local url=$1 filter=$2 out=$3
  shift 3
  timeout 120 "$tap" --nats "$url" --subject "$filter" --caught-up --idle-exit "${IDLE:-3}" "$@" >"$out" 2>"$out.err"
}

# The stream's events equal the corpus's (up to the receive time): each
# exactly once, in firehose order.
check_stream_is() {
  local url=$1 corpus=$2
  expected_events "$corpus" >"$dir/expected.norm"
  # Longer, and again while it reads short: a cluster may still be electing
  # a leader after losing a node. The comparison below stays exact.
  for _ in 1 2 3 4 5; do
    IDLE=6 read_stream "$url" 'tessaline.>' "$dir/stream.out"
    [ "$(lines "$dir/stream.out")" -lt "$(lines "$dir/expected.norm")" ] || break
    sleep 2
  done
  normalize "$dir/stream.out" >"$dir/stream.norm"
  check "the stream holds every event of $corpus once, in order ($(lines "$dir/stream.out") of $(lines "$dir/expected.norm"))" \
    cmp -s "$dir/stream.norm" "$dir/expected.norm"
  if ! cmp -s "$dir/stream.norm" "$dir/expected.norm"; then
    diff "$dir/stream.norm" "$dir/expected.norm" | head -5
  fi
}

events_of() { expected_events "$1" | wc -l; }
acked() { metric 'tessaline_translator_nats_acknowledged_total{stream="TESSALINE"}'; }

# events_upto SEQ EXPECTED: the events of the frames up to SEQ, in an
# expected-output file (seqs only grow in the corpora used here).
events_upto() {
  awk -v c="$1" '/^#frame/ { if ($3 != "none" && $3 + 0 > c + 0) exit; next } { n++ } END { print n + 0 }' "$2"
}

# The cursor file never names a frame whose events the stream lacks: the
# cursor read first, the stream (which only grows here) after.
cursor_within_stream() {
  local c
  c=$(cat "$dir/state/cursor" 2>/dev/null) || return 0
  [ -z "$c" ] && return 0
  read_stream "$1" 'tessaline.>' "$dir/now.out"
  [ "$(events_upto "$c" "$corpora/$2.expected")" -le "$(lines "$dir/now.out")" ]
}

# While the stream is stalled (its server stopped or frozen), the cursor
# saved meanwhile names no frame with an unacknowledged event.
cursor_within_acked() {
  local c a
  c=$(cat "$dir/state/cursor" 2>/dev/null) || return 1
  a=$(acked)
  [ -n "$c" ] && [ "$(events_upto "$c" "$corpora/$1.expected")" -le "$a" ]
}

# start_fake MODE [ARG]: fake_nats.py on $fport; what it stores goes to
# $dir/fake.store.
start_fake() {
  fport=$(free_port)
  python3 "$(dirname "$0")/fake_nats.py" "$fport" "$dir/fake.store" "$@" >"$dir/fake.log" 2>&1 &
  fake_pid=$!
  pids+=("$fake_pid")
  wait_until 60 "grep -qs '^listening' '$dir/fake.log'" ||
    { echo "FAILED: the fake server never listened"; cat "$dir/fake.log"; failures=1; finish; }
}

# check_events_are FILE EXPECTED WHAT: the event lines of FILE (its other
# lines, another publisher's, left out) are those of an expected-output
# file, once each and in order.
check_events_are() {
  local file=$1 want=$2 what=$3
  normalize "$file" | grep '^{"did"' >"$dir/got.norm"
  grep -v '^#' "$want" | normalize >"$dir/want.norm"
  check "$what: every event once, in order ($(lines "$dir/got.norm") of $(lines "$dir/want.norm"))" \
    cmp -s "$dir/got.norm" "$dir/want.norm"
  cmp -s "$dir/got.norm" "$dir/want.norm" || diff "$dir/got.norm" "$dir/want.norm" | head -5
}

# The fake server's store, as a stream reader would see it.
fake_stream() { cut -f3- "$dir/fake.store"; }

# The socket's subscriber first, so that it sees every event.
start_socket_reader() {
  start_translator
  start_tap sock
  wait_until 60 'test "$(connected_subscribers)" -ge 1'
}

# SIGTERM ends the service within its bound (the frame grace, then the
# sink's), whatever the server does.
stop_term() {
  local start=$SECONDS
  kill -TERM "$tpid"
  wait_until 30 '! alive'
  check "SIGTERM ends the service within 15 s ($((SECONDS - start)) s)" test $((SECONDS - start)) -le 15
  wait "$tpid"
  check "SIGTERM gives status 0" test $? -eq 0
}

# no_secrets SECRET...: none of them in any output of the row.
no_secrets() {
  local secret found
  for secret in "$@"; do
    found=$(grep -rlF --exclude=config.toml --exclude='*.conf' -- "$secret" "$dir" 2>/dev/null)
    check "$secret is in no output${found:+ (found in $found)}" test -z "$found"
  done
}

# foreign_publish SUBJECT [ID]: a message from another publisher, through
# the protocol by hand.
foreign_publish() {
  local hdr payload='not an event' line
  if [ -n "${2:-}" ]; then hdr=$'NATS/1.0\r\nNats-Msg-Id: '"$2"$'\r\n\r\n'; else hdr=$'NATS/1.0\r\n\r\n'; fi
  exec 4<>"/dev/tcp/127.0.0.1/$nport"
  read -r line <&4
  printf 'CONNECT {"verbose":false,"headers":true,"protocol":1}\r\nHPUB %s %d %d\r\n%s%s\r\nPING\r\n' \
    "$1" "${#hdr}" $((${#hdr} + ${#payload})) "$hdr" "$payload" >&4
  read -r line <&4
  exec 4<&-
}

# An administrator deletes the stream: the server's answer, with a bound.
delete_stream() {
  local line answer=""
  exec 4<>"/dev/tcp/127.0.0.1/$nport"
  read -r line <&4
  printf 'CONNECT {"verbose":false,"headers":true,"protocol":1}\r\nSUB _ADMIN.r 1\r\nPUB $JS.API.STREAM.DELETE.%s _ADMIN.r 0\r\n\r\n' \
    "$1" >&4
  while read -r -t 10 line <&4; do
    case $line in *'"success":true'*) answer=ok; break ;; esac
  done
  exec 4<&-
  [ "$answer" = ok ]
}

failed_count() { metric "tessaline_translator_nats_failed_total{reason=\"$1\"}"; }

nport=$(free_port)
nurl="nats://127.0.0.1:$nport"

case $scenario in
basic)
  # The stream is created, holds every event of the corpus byte for byte as
  # the socket delivers it, with per-collection subjects; the cursor reaches
  # the last frame; the metrics agree.
  start_nats js "$nport"
  write_config
  nats_config "$nurl"
  start_translator
  start_tap sock
  # The relay only once the socket's subscriber is there: it must see every
  # event. (A delay before the first frame lost that race under load.)
  wait_until 60 'test "$(connected_subscribers)" -ge 1'
  start_replay "$corpora/pds-small.bin" --then hold
  check "stream created" wait_until 10 'test "$(log_count "NATS stream created stream=\"TESSALINE\" subjects=\"tessaline.>\"")" -eq 1'
  check "every event acknowledged" wait_until 20 'test "$(acked)" -eq "$(events_of pds-small)"'
  check_stream_is "$nurl" pds-small
  check "the payload is the socket's JSON, byte for byte" wait_until 10 'cmp -s "$dir/stream.out" "$dir/sock.out"'
  n_posts=$(expected_events pds-small | grep -c '"collection":"app.bsky.feed.post"')
  read_stream "$nurl" 'tessaline.commit.app.bsky.feed.post' "$dir/posts.out"
  check "a subject filter takes one collection ($n_posts posts)" test "$(lines "$dir/posts.out")" -eq "$n_posts"
  n_accounts=$(expected_events pds-small | grep -c '"kind":"account"')
  read_stream "$nurl" 'tessaline.account' "$dir/accounts.out"
  check "accounts under tessaline.account ($n_accounts)" test "$(lines "$dir/accounts.out")" -eq "$n_accounts"
  check "cursor at the last frame" wait_until 10 cursor_is "$(last_seq pds-small)"
  check "published = acknowledged" test "$(metric 'tessaline_translator_nats_published_total{stream="TESSALINE"}')" -eq "$(acked)"
  check "nothing pending" test "$(metric tessaline_translator_nats_pending)" -eq 0
  check "connected gauge 1" test "$(metric tessaline_translator_nats_connected)" -eq 1
  check "/health 200" health_is 200
  # A durable consumer resumes where it stopped.
  timeout 30 "$tap" --nats "$nurl" --subject 'tessaline.>' --durable reader --count 100 >"$dir/d1.out"
  timeout 30 "$tap" --nats "$nurl" --subject 'tessaline.>' --durable reader --caught-up --idle-exit 3 >"$dir/d2.out"
  check "a durable consumer resumes after the 100 it acknowledged" \
    cmp -s <(cat "$dir/d1.out" "$dir/d2.out") "$dir/stream.out"
  stop_with_sigint
  ;;

hostile)
  # A commit whose collection is not an NSID goes under commit._invalid,
  # unchanged; the stream takes every other event too.
  # pds-small, then the synthetic frame whose path "a/b/c" makes the
  # collection "a".
  { cat "$corpora/pds-small.bin"
    python3 "$(dirname "$0")/corpus_pick.py" "$corpora/synth-small.bin" manifest "$corpora/synth-small.manifest" \
      edge "#frame commit 7107000946 1"; } >"$dir/hostile.bin"
  start_nats js "$nport"
  write_config
  nats_config "$nurl"
  start_replay "$dir/hostile.bin"
  start_translator
  check "every event acknowledged" wait_until 30 'test "$(acked)" -eq $(($(events_of pds-small) + 1))'
  want=$(expected_events synth-small | grep '"collection":"a"')
  read_stream "$nurl" 'tessaline.commit._invalid' "$dir/invalid.out"
  check "the event with collection \"a\" is under tessaline.commit._invalid" \
    test "$(normalize "$dir/invalid.out")" = "$want"
  read_stream "$nurl" 'tessaline.commit.a' "$dir/a.out"
  check "no subject was made from it" test "$(lines "$dir/a.out")" -eq 0
  read_stream "$nurl" 'tessaline.>' "$dir/all.out"
  check "every other event is there too" test "$(lines "$dir/all.out")" -eq $(($(events_of pds-small) + 1))
  ;;

kill9)
  # kill -9 of the translator twice mid-stream, the second time down longer
  # than the duplicate window: the stream still holds every event once.
  start_nats js "$nport"
  write_config 'cursor_flush_secs = 1'
  nats_config "$nurl" 'duplicate_window_secs = 1'
  start_replay "$corpora/bench-10k.bin" --rate 1000
  for round in 1 2; do
    start_translator
    # (A slow machine may have stored the whole corpus by the second round.)
    check "round $round: publishing" wait_until 20 'test "$(acked)" -ge 1500 || cursor_is "$(last_seq bench-10k)"'
    check "round $round: the cursor holds only what the stream has" cursor_within_stream "$nurl" bench-10k
    kill -9 "$tpid"
    wait "$tpid" 2>/dev/null
    sleep 2  # past the duplicate window
    rm -f "$dir/sock"
  done
  start_translator
  check "caught up" wait_until 60 cursor_is "$(last_seq bench-10k)"
  check_stream_is "$nurl" bench-10k
  ;;

natskill)
  # kill -9 of nats-server mid-stream, its store kept: the translator waits,
  # reconnects to the restarted server and completes the stream.
  start_nats js "$nport"
  write_config 'cursor_flush_secs = 1'
  nats_config "$nurl"
  start_replay "$corpora/bench-10k.bin" --rate 2500 --then hold
  start_translator
  check "publishing" wait_until 20 'test "$(acked)" -ge 2000'
  kill -9 "$js_pid"
  wait "$js_pid" 2>/dev/null
  check "the loss is logged" wait_until 20 'test "$(log_count "NATS disconnected")" -ge 1'
  check "/health 503 while NATS is down" wait_until 10 health_is 503
  check "connected gauge 0" test "$(metric tessaline_translator_nats_connected)" -eq 0
  sleep 2
  # Flushed at least once while nothing could be acknowledged.
  check "the cursor saved while stalled names no unacknowledged event" cursor_within_acked bench-10k
  start_nats js "$nport"
  check "reconnected" wait_until 30 'test "$(log_count "NATS connected")" -ge 2'
  check "caught up" wait_until 90 cursor_is "$(last_seq bench-10k)"
  check_stream_is "$nurl" bench-10k
  check "/health 200 again" health_is 200
  ;;

unreachable)
  # No server at start: the service starts, logs, retries, answers 503; once
  # the server comes, the stream fills.
  write_config 'cursor_flush_secs = 1'
  nats_config "$nurl"
  start_replay "$corpora/pds-small.bin" --then hold
  start_translator
  check "the failure is logged with the server" \
    wait_until 15 "grep -q 'NATS connection failed, retrying servers=\"$nurl\"' '$dir/log'"
  check "logged once while the reason stays" test "$(log_count "NATS connection failed, retrying")" -eq 1
  check "still running" alive
  check "/health 503" health_is 503
  check "a cursor is saved meanwhile" wait_until 30 'test -s "$dir/state/cursor"'
  check "it names no unacknowledged event" cursor_within_acked pds-small
  check "the cursor holds only what the stream has" cursor_within_stream "$nurl" pds-small
  start_nats js "$nport"
  check "connected" wait_until 30 'test "$(log_count "NATS connected")" -ge 1'
  check "caught up" wait_until 30 cursor_is "$(last_seq pds-small)"
  check_stream_is "$nurl" pds-small
  check "/health 200" health_is 200
  ;;

backpressure)
  # A server that stops answering (SIGSTOP): pending stops at max_pending,
  # the upstream read waits, nothing is lost when it answers again.
  start_nats js "$nport"
  write_config 'cursor_flush_secs = 1'
  nats_config "$nurl" 'max_pending = 64'
  start_replay "$corpora/bench-10k.bin" --rate 2000
  start_translator
  check "publishing" wait_until 20 'test "$(acked)" -ge 500 -a -s "$dir/state/cursor"'
  kill -STOP "$js_pid"
  sleep 3
  p1=$(metric tessaline_translator_nats_pending)
  f1=$(metric 'tessaline_translator_events_received_total{frame_type="commit"}')
  c1=$(cat "$dir/state/cursor")
  sleep 2
  p2=$(metric tessaline_translator_nats_pending)
  f2=$(metric 'tessaline_translator_events_received_total{frame_type="commit"}')
  c2=$(cat "$dir/state/cursor")
  check "the cursor saved while stalled names no unacknowledged event" cursor_within_acked bench-10k
  # One frame may add its events past the bound before the read waits.
  check "pending stays within max_pending ($p1, $p2)" test "$p1" -le 80 -a "$p2" -le 80 -a "$p2" -ge 1
  check "the upstream read waits ($f1, $f2 commit frames)" test "$f1" -eq "$f2"
  check "the cursor holds ($c1, $c2)" test -n "$c1" -a "$c1" = "$c2"
  kill -CONT "$js_pid"
  check "caught up" wait_until 90 cursor_is "$(last_seq bench-10k)"
  check_stream_is "$nurl" bench-10k
  ;;

cluster)
  # Three servers, the stream replicated three times; the node the
  # translator uses is killed mid-stream.
  p1=$nport p2=$(free_port) p3=$(free_port)
  c1=$(free_port) c2=$(free_port) c3=$(free_port)
  routes="nats-route://127.0.0.1:$c1,nats-route://127.0.0.1:$c2,nats-route://127.0.0.1:$c3"
  for i in 1 2 3; do
    eval "port=\$p$i cport=\$c$i"
    nats-server -js -a 127.0.0.1 -p "$port" -sd "$dir/n$i" -n "n$i" --cluster_name tess \
      --cluster "nats://127.0.0.1:$cport" --routes "$routes" >>"$dir/n$i.log" 2>&1 &
    pids+=("$!")
    eval "n${i}_pid=$!"
  done
  check "the cluster has a JetStream leader" \
    wait_until 30 "grep -qs 'JetStream cluster new metadata leader\\|Self is new JetStream cluster metadata leader' '$dir/n1.log' '$dir/n2.log' '$dir/n3.log'"
  urls="nats://127.0.0.1:$p1,nats://127.0.0.1:$p2,nats://127.0.0.1:$p3"
  write_config
  nats_config "$urls" 'replicas = 3'
  start_replay "$corpora/bench-10k.bin" --rate 2000
  start_translator
  check "stream created with 3 replicas" wait_until 30 'test "$(log_count "NATS stream created stream=\"TESSALINE\" subjects=\"tessaline.>\" replicas=3")" -eq 1'
  check "publishing" wait_until 30 'test "$(acked)" -ge 2000'
  # The node the sink is connected to.
  server=$(grep 'NATS connected' "$dir/log" | tail -1 | sed 's/.*:\([0-9]*\)"$/\1/')
  for i in 1 2 3; do eval "[ \"\$p$i\" = \"$server\" ] && victim=$i"; done
  eval "kill -9 \$n${victim}_pid"
  check "reconnected to another node" wait_until 30 'test "$(log_count "NATS connected")" -ge 2'
  check "caught up" wait_until 120 cursor_is "$(last_seq bench-10k)"
  survivor=$((victim % 3 + 1))
  eval "check_stream_is nats://127.0.0.1:\$p$survivor bench-10k"
  ;;

foreign)
  # A stream of that name made by someone else for other subjects: a clear
  # error at start, the stream left as it was.
  start_nats js "$nport"
  write_config
  nats_config "$nurl" 'subject_prefix = "other"'
  start_replay "$corpora/pds-small.bin"
  start_translator
  check "the other stream exists" wait_until 10 'test "$(log_count "NATS stream created stream=\"TESSALINE\" subjects=\"other.>\"")" -eq 1'
  check "it holds every event" wait_until 30 'test "$(acked)" -eq "$(events_of pds-small)"'
  kill -INT "$tpid"
  wait "$tpid"
  sed -i 's/^subject_prefix = "other"$//' "$dir/config.toml"
  rm -f "$dir/sock"
  NO_COLOR=1 timeout 30 "$bin" --config "$dir/config.toml" >>"$dir/log" 2>&1
  status=$?
  check "the service stops with status 1" test "$status" -eq 1
  check "the error names the stream, its subjects and ours" \
    grep -q 'NATS stream TESSALINE exists with subjects \[other.>\], which do not take tessaline.>: it is left as it is' "$dir/log"
  read_stream "$nurl" 'other.>' "$dir/other.out"
  check "the other stream still holds its events" test "$(lines "$dir/other.out")" -eq "$(events_of pds-small)"
  ;;

auth)
  # Wrong credentials: an error naming the server, never the secret; the
  # right ones: the stream fills.
  start_nats js "$nport" --user tess --pass 'Right-Secret-1'
  write_config
  nats_config "$nurl" 'user = "tess"' 'password = "Wrong-Secret-2"'
  start_replay "$corpora/pds-small.bin" --then hold
  start_translator
  check "the refusal is logged with the server" \
    wait_until 15 "grep -q 'NATS connection failed, retrying servers=\"$nurl\" err=.*[Aa]uthoriz' '$dir/log'"
  check "the secret is not in the log" test "$(grep -c 'Secret' "$dir/log")" -eq 0
  check "/health 503" health_is 503
  kill -INT "$tpid"
  wait "$tpid"
  rm -f "$dir/sock"
  sed -i 's/Wrong-Secret-2/Right-Secret-1/' "$dir/config.toml"
  start_translator
  check "caught up" wait_until 30 cursor_is "$(last_seq pds-small)"
  check_stream_is "nats://tess:Right-Secret-1@127.0.0.1:$nport" pds-small
  check "the secret is still not in the log" test "$(grep -c 'Secret' "$dir/log")" -eq 0
  ;;

rejected)
  # A server whose store limit refuses publishes: each failure is logged and
  # counted, the read waits, nothing acknowledged is lost; with room again
  # the stream completes.
  printf 'jetstream {\n  max_file_store: 4MB\n}\n' >"$dir/small.conf"
  start_nats js "$nport" -c "$dir/small.conf"
  write_config 'cursor_flush_secs = 1'
  nats_config "$nurl" 'max_pending = 256'
  start_replay "$corpora/bench-10k.bin" --rate 5000
  start_translator
  check "a refusal is logged" wait_until 60 'test "$(log_count "NATS publish failed, will resend reason=")" -ge 1'
  check "counted as rejected" wait_until 10 \
    'test "$(metric "tessaline_translator_nats_failed_total{reason=\"rejected\"}")" -ge 1'
  sleep 2  # a cursor flush or two while the store refuses
  check "the cursor saved while refused names no unacknowledged event" cursor_within_acked bench-10k
  check "the cursor holds only what the stream has" cursor_within_stream "$nurl" bench-10k
  kill -INT "$js_pid"
  wait "$js_pid" 2>/dev/null
  start_nats js "$nport"
  check "caught up" wait_until 120 cursor_is "$(last_seq bench-10k)"
  check_stream_is "$nurl" bench-10k
  ;;

dids)
  # wanted_dids: the stream and the socket get that DID's events only, of
  # every kind.
  did=$(expected_events pds-small | grep -o '^{"did":"[^"]*"' | sort | uniq -c | sort -rn | sed -n 2p | sed 's/.*"did":"//; s/"$//')
  grep "^#\|^{\"did\":\"$did\"" "$corpora/pds-small.expected" >"$dir/did.expected"
  start_nats js "$nport"
  write_config "wanted_dids = [\"$did\"]" 'cursor_flush_secs = 1'
  nats_config "$nurl"
  start_socket_reader
  start_replay "$corpora/pds-small.bin" --then hold
  check "caught up" wait_until 60 cursor_is "$(last_seq pds-small)"
  check "some of that DID's events, not all of the corpus's ($(grep -vc '^#' "$dir/did.expected"))" \
    test "$(grep -vc '^#' "$dir/did.expected")" -gt 0 -a "$(grep -vc '^#' "$dir/did.expected")" -lt "$(events_of pds-small)"
  check "acknowledged: that DID's events" wait_until 30 'test "$(acked)" -eq "$(grep -vc "^#" "$dir/did.expected")"'
  IDLE=2 read_stream "$nurl" 'tessaline.>' "$dir/stream.out"
  check_events_are "$dir/stream.out" "$dir/did.expected" "the stream"
  check_events_are "$dir/sock.out" "$dir/did.expected" "the socket"
  stop_term
  ;;

password)
  # The password changed on the server for a while: the client gives up,
  # the sink connects again once the right one is back.
  # JetStream in the file too: a reload takes the file's settings only.
  printf 'jetstream { store_dir: "%s" }\nauthorization { user: tess, password: "Pass-One-1" }\n' "$dir/js" \
    >"$dir/auth.conf"
  # (Not start_nats: a reload refuses a store directory given on the command line.)
  nats-server -a 127.0.0.1 -p "$nport" -c "$dir/auth.conf" >>"$dir/js.log" 2>&1 &
  js_pid=$!
  pids+=("$js_pid")
  wait_until 60 "grep -qs 'Server is ready' '$dir/js.log'" || { echo "FAILED: nats-server never became ready"; failures=1; finish; }
  write_config 'cursor_flush_secs = 1'
  nats_config "$nurl" 'user = "tess"' 'password = "Pass-One-1"'
  start_socket_reader
  start_replay "$corpora/pds-small.bin" --rate 150 --then hold
  check "publishing" wait_until 60 'test "$(acked)" -ge 100'
  sed -i 's/Pass-One-1/Pass-Two-2/' "$dir/auth.conf"
  nats-server --signal "reload=$js_pid"
  check "the client gives up; the sink says so" wait_until 60 'test "$(log_count "NATS connection closed, reconnecting")" -ge 1'
  check "/health 503 meanwhile" wait_until 30 health_is 503
  sed -i 's/Pass-Two-2/Pass-One-1/' "$dir/auth.conf"
  nats-server --signal "reload=$js_pid"
  check "caught up once the password is back" wait_until 120 cursor_is "$(last_seq pds-small)"
  IDLE=2 read_stream "nats://tess:Pass-One-1@127.0.0.1:$nport" 'tessaline.>' "$dir/stream.out"
  check_events_are "$dir/stream.out" "$corpora/pds-small.expected" "the stream"
  check_events_are "$dir/sock.out" "$corpora/pds-small.expected" "the socket"
  check "/health 200" health_is 200
  stop_term
  no_secrets Pass-One-1 Pass-Two-2
  ;;

max_payload)
  # A server taking at most 64 KiB: the one larger event is skipped,
  # counted and logged; the rest is stored; nothing waits on it.
  printf 'max_payload: 65536\n' >"$dir/small.conf"
  start_nats js "$nport" -c "$dir/small.conf"
  write_config 'cursor_flush_secs = 1'
  nats_config "$nurl"
  start_socket_reader
  start_replay "$corpora/pds-small.bin" --then hold
  check "a WARN at start names the server setting" wait_until 30 \
    "grep -q 'WARN.*NATS server max_payload is below the largest event.*raise max_payload.* max_payload=65536' '$dir/log'"
  check "caught up" wait_until 60 cursor_is "$(last_seq pds-small)"
  awk '/^#/ || length($0) < 65000' "$corpora/pds-small.expected" >"$dir/fits.expected"
  check "one event too large, logged with its seq, index and size" \
    test "$(grep -c 'ERROR.*NATS event larger than the server.s max_payload, skipped.*seq=[0-9]* index=[0-9]* size=1[0-9]* max_payload=65536' "$dir/log")" -eq 1
  check "counted as too_large" test "$(failed_count too_large)" -eq 1
  check "acknowledged: the rest" wait_until 30 'test "$(acked)" -eq $(($(events_of pds-small) - 1))'
  IDLE=2 read_stream "$nurl" 'tessaline.>' "$dir/stream.out"
  check_events_are "$dir/stream.out" "$dir/fits.expected" "the stream"
  check_events_are "$dir/sock.out" "$corpora/pds-small.expected" "the socket"
  check "/health 200" health_is 200
  stop_term
  ;;

emptied | deleted)
  # The stream lost under the running service: nats-server restarted with
  # an empty store, or the stream deleted through the API (the publishes
  # that then find no stream are counted). The loss is said as an ERROR,
  # the stream made again and the rest of the relay stored in it.
  start_nats js "$nport"
  write_config 'cursor_flush_secs = 1'
  nats_config "$nurl"
  start_socket_reader
  start_replay "$corpora/pds-small.bin" --rate 150 --then hold
  check "publishing" wait_until 60 'test "$(acked)" -ge 100'
  if [ "$scenario" = emptied ]; then
    kill -TERM "$js_pid"
    wait "$js_pid" 2>/dev/null
    rm -rf "$dir/js"
    start_nats js "$nport"
  else
    check "the stream is deleted" delete_stream TESSALINE
    check "publishes that found no stream counted as no_responders" wait_until 30 \
      'test "$(failed_count no_responders)" -ge 1'
  fi
  check "the loss is an ERROR with its count" wait_until 60 \
    "grep -q 'ERROR.*NATS stream gone, creating it again: the events it held are lost with it stream=\"TESSALINE\" lost=[1-9]' '$dir/log'"
  lost=$(grep -o 'lost with it stream="TESSALINE" lost=[0-9]*' "$dir/log" | head -1 | sed 's/.*lost=//')
  check "created again" wait_until 30 'test "$(log_count "NATS stream created")" -eq 2'
  check "caught up" wait_until 120 cursor_is "$(last_seq pds-small)"
  IDLE=2 read_stream "$nurl" 'tessaline.>' "$dir/stream.out"
  normalize "$dir/stream.out" >"$dir/stream.norm"
  expected_events pds-small | tail -n "$(lines "$dir/stream.out")" >"$dir/tail.norm"
  check "the new stream holds the rest once, in order ($(lines "$dir/stream.out") after $lost lost)" \
    cmp -s "$dir/stream.norm" "$dir/tail.norm"
  check "nothing between the two is missing" test $(($(lines "$dir/stream.out") + lost)) -ge "$(events_of pds-small)"
  check_events_are "$dir/sock.out" "$corpora/pds-small.expected" "the socket"
  stop_term
  ;;

publisher)
  # Another publisher under the stream's subjects, without an id and with
  # an id of the service's old form: skipped with a WARN, no duplicate
  # and no loss across a kill -9.
  start_nats js "$nport"
  write_config 'cursor_flush_secs = 1'
  nats_config "$nurl"
  start_replay "$corpora/pds-small.bin" --rate 150 --then hold
  start_translator
  check "publishing" wait_until 60 'test "$(acked)" -ge 150 -a -s "$dir/state/cursor"'
  kill -9 "$tpid"
  wait "$tpid" 2>/dev/null
  rm -f "$dir/sock"
  foreign_publish tessaline.commit.x
  foreign_publish tessaline.commit.y 9999999999-0
  start_translator
  check "the stranger's messages are skipped with a WARN" wait_until 60 \
    "grep -q 'WARN.*NATS stream holds messages this service did not publish, skipped.*count=2' '$dir/log'"
  check "caught up" wait_until 120 cursor_is "$(last_seq pds-small)"
  IDLE=2 read_stream "$nurl" 'tessaline.>' "$dir/stream.out"
  check "the two foreign messages are there" test "$(grep -vc '^{"did"' "$dir/stream.out")" -eq 2
  check_events_are "$dir/stream.out" "$corpora/pds-small.expected" "the stream"
  stop_term
  ;;

max_age)
  # A stream whose events expired while the service was down, and a cursor
  # file that lags (a crash between two flushes): what consumers already
  # had is not published again.
  start_nats js "$nport"
  write_config 'cursor_flush_secs = 1'
  nats_config "$nurl" 'max_age_secs = 2' 'duplicate_window_secs = 1'
  start_replay "$corpora/pds-small.bin" --then hold
  start_translator
  check "every event acknowledged" wait_until 60 'test "$(acked)" -eq "$(events_of pds-small)"'
  check "the sink's record is written" wait_until 30 'grep -qs "^acked 0 $(last_seq pds-small) " "$dir/state/cursor.nats"'
  kill -9 "$tpid"
  wait "$tpid" 2>/dev/null
  rm -f "$dir/sock"
  first=$(grep '^#frame' "$corpora/pds-small.expected" | awk '$3 != "none" { print $3; exit }')
  echo $((first - 1)) >"$dir/state/cursor"
  check "the stream expired" wait_until 60 'IDLE=1 read_stream "$nurl" "tessaline.>" "$dir/now.out"; test "$(lines "$dir/now.out")" -eq 0'
  kill "$rpid"
  wait "$rpid" 2>/dev/null
  start_socket_reader
  start_replay "$corpora/pds-small.bin" --then hold
  check "caught up" wait_until 60 cursor_is "$(last_seq pds-small)"
  check "the replayed frames were read" \
    test "$(metric 'tessaline_translator_events_emitted_total{kind="commit"}')" -gt 0
  check "nothing published again" test "$(metric 'tessaline_translator_nats_published_total{stream="TESSALINE"}')" -eq 0
  check_events_are "$dir/sock.out" "$corpora/pds-small.expected" "the socket"
  stop_term
  ;;

seq_reset)
  # The relay's seqs start again (a reset relay, or another one reached by
  # removing the cursor file): a WARN naming both seqs, and its events are
  # stored, under ids of their own, after the others.
  start_nats js "$nport"
  write_config 'cursor_flush_secs = 1'
  nats_config "$nurl"
  start_replay "$corpora/pds-small.bin" --then hold
  start_translator
  check "every event acknowledged" wait_until 60 'test "$(acked)" -eq "$(events_of pds-small)"'
  stop_term
  kill "$rpid"
  wait "$rpid" 2>/dev/null
  rm -f "$dir/state/cursor" "$dir/sock"
  first=$(grep '^#frame' "$corpora/pds-small.expected" | awk '$3 != "none" { print $3; exit }')
  start_socket_reader
  start_replay "$corpora/pds-small.bin" --then hold
  check "a WARN names both seqs" wait_until 60 \
    "grep -q 'WARN.*relay seq went back or jumped.* previous=$(last_seq pds-small) seq=$first epoch=1' '$dir/log'"
  check "every event acknowledged again" wait_until 60 'test "$(acked)" -eq "$(events_of pds-small)"'
  check "none taken as already stored" test "$(log_count 'already_stored=[1-9]')" -eq 0
  cat "$corpora/pds-small.expected" "$corpora/pds-small.expected" >"$dir/twice.expected"
  IDLE=2 read_stream "$nurl" 'tessaline.>' "$dir/stream.out"
  check_events_are "$dir/stream.out" "$dir/twice.expected" "the stream"
  check_events_are "$dir/sock.out" "$corpora/pds-small.expected" "the socket"
  stop_term
  ;;

seq_jump)
  # One frame with a seq far ahead (2^62) among ordinary ones: two relay
  # changes, every event stored and handed to the socket.
  python3 "$(dirname "$0")/corpus_seq.py" "$corpora/pds-small.bin" "$dir/jump.bin" 200 4611686018427387904
  "$build/tools/tessaline-decode" "$dir/jump.bin" >"$dir/jump.expected"
  check "the corpus holds the jump" grep -q '^#frame [a-z]* 4611686018427387904$' "$dir/jump.expected"
  start_nats js "$nport"
  write_config 'cursor_flush_secs = 1'
  nats_config "$nurl"
  start_socket_reader
  start_replay "$dir/jump.bin" --then hold
  last=$(grep '^#frame' "$dir/jump.expected" | awk '$3 != "none" { s = $3 } END { print s }')
  check "caught up" wait_until 60 cursor_is "$last"
  check "a WARN for the jump and one for the way back" test "$(log_count 'WARN.*relay seq went back or jumped')" -eq 2
  check "every event acknowledged" wait_until 30 'test "$(acked)" -eq "$(grep -vc "^#" "$dir/jump.expected")"'
  IDLE=2 read_stream "$nurl" 'tessaline.>' "$dir/stream.out"
  check_events_are "$dir/stream.out" "$dir/jump.expected" "the stream"
  check_events_are "$dir/sock.out" "$dir/jump.expected" "the socket"
  stop_term
  ;;

seqless)
  # Frames without a seq, sent again by the relay at each reconnection:
  # stored once each.
  awk -F'\t' '{ split($3, f, " ") } f[3] == "none" && f[4] > 0 { print NR - 1 }' "$corpora/synth-small.manifest" >"$dir/seqless.idx"
  python3 - "$corpora/pds-small.bin" "$corpora/synth-small.bin" "$dir/seqless.idx" "$dir/seqless.bin" <<'PY'
import struct, sys
def records(path):
    data, at, out = open(path, "rb").read(), 0, []
    while at < len(data):
        (n,) = struct.unpack_from("<I", data, at)
        out.append(data[at:at + 4 + n])
        at += 4 + n
    return out
pds, synth = records(sys.argv[1]), records(sys.argv[2])
picked = [synth[int(i)] for i in open(sys.argv[3]).read().split()]
open(sys.argv[4], "wb").write(b"".join(pds[:100] + picked + pds[100:]))
PY
  "$build/tools/tessaline-decode" "$dir/seqless.bin" >"$dir/seqless.expected"
  check "the corpus holds events of frames without a seq" \
    test "$(awk '/^#frame/ { none = ($3 == "none"); next } none { n++ } END { print n + 0 }' "$dir/seqless.expected")" -gt 0
  start_nats js "$nport"
  write_config 'cursor_flush_secs = 1'
  nats_config "$nurl"
  start_replay "$dir/seqless.bin" --drop-after 150 --then hold
  start_translator
  last=$(grep '^#frame' "$dir/seqless.expected" | awk '$3 != "none" { s = $3 } END { print s }')
  check "caught up" wait_until 60 cursor_is "$last"
  check "the relay sent them again" test "$(metric 'tessaline_translator_upstream_reconnects_total{cause="clean_eof"}')" -ge 2
  check "every event acknowledged once" wait_until 30 'test "$(acked)" -eq "$(grep -vc "^#" "$dir/seqless.expected")"'
  IDLE=2 read_stream "$nurl" 'tessaline.>' "$dir/stream.out"
  check_events_are "$dir/stream.out" "$dir/seqless.expected" "the stream"
  stop_term
  ;;

secrets)
  # Credentials in the NATS url and a token in the upstream url: shown as
  # [redacted] in the configuration error, the start line, the connection
  # lines and the servers= text.
  write_config 'cursor_flush_secs = 1'
  nats_config "nats://tess:Cfg-Secret-3@127.0.0.1:$nport nats://elsewhere"
  NO_COLOR=1 "$bin" --config "$dir/config.toml" >"$dir/config-error.log" 2>&1
  check "a configuration error" test $? -ne 0
  check "it shows the url redacted" grep -q 'nats://\[redacted\]@127.0.0.1' "$dir/config-error.log"
  write_config 'cursor_flush_secs = 1'
  sed -i 's|subscribeRepos"|subscribeRepos?token=Up-Secret-5"|' "$dir/config.toml"
  nats_config "nats://tess:Url-Secret-4@127.0.0.1:$nport"
  start_replay "$corpora/pds-small.bin" --then hold
  start_socket_reader
  check "the failure names the server, redacted" wait_until 30 \
    "grep -q 'NATS connection failed, retrying servers=\"nats://\[redacted\]@127.0.0.1:$nport\"' '$dir/log'"
  check "the upstream url shows no token" grep -q 'connecting to upstream url="ws://127.0.0.1:[0-9]*/xrpc/com.atproto.sync.subscribeRepos?token=\[redacted\]"' "$dir/log"
  start_nats js "$nport" --user tess --pass Url-Secret-4
  check "caught up" wait_until 60 cursor_is "$(last_seq pds-small)"
  IDLE=2 read_stream "nats://tess:Url-Secret-4@127.0.0.1:$nport" 'tessaline.>' "$dir/stream.out"
  check_events_are "$dir/stream.out" "$corpora/pds-small.expected" "the stream"
  stop_term
  no_secrets Cfg-Secret-3 Url-Secret-4 Up-Secret-5
  ;;

wrong_acks)
  # Answers naming another stream, an empty answer, and a success for a
  # message not stored: none counted as stored; each one resent after a
  # resync; the last found as a stream behind its acknowledgements.
  start_fake wrong_acks
  write_config 'cursor_flush_secs = 1'
  nats_config "nats://127.0.0.1:$fport"
  start_socket_reader
  start_replay "$corpora/pds-small.bin" --rate 300 --then hold
  check "caught up" wait_until 60 cursor_is "$(last_seq pds-small)"
  check "two answers refused as bad_ack" wait_until 30 'test "$(failed_count bad_ack)" -eq 2'
  check "the success for nothing stored found, as an ERROR" wait_until 30 \
    "grep -q 'ERROR.*NATS stream holds less than it acknowledged.*stream_last_seq=419 acknowledged_seq=420 sent_again=1' '$dir/log'"
  check "every event in the stream once, in order" wait_until 30 'test "$(lines "$dir/fake.store")" -eq "$(events_of pds-small)"'
  fake_stream >"$dir/stream.out"
  check_events_are "$dir/stream.out" "$corpora/pds-small.expected" "the stream"
  check_events_are "$dir/sock.out" "$corpora/pds-small.expected" "the socket"
  stop_term
  ;;

lost_acks)
  # Three events stored whose answers never come: the watchdog's resync
  # finds them stored and drops exactly those three.
  start_fake lose_acks
  write_config 'cursor_flush_secs = 1'
  nats_config "nats://127.0.0.1:$fport"
  start_socket_reader
  start_replay "$corpora/pds-small.bin" --then hold
  check "the resync finds exactly three stored" wait_until 60 \
    "grep -q 'NATS stream resumed stream=\"TESSALINE\" stream_last_seq=[0-9]* already_stored=3 sent=[0-9]*$' '$dir/log'"
  check "after a timeout" test "$(failed_count timeout)" -ge 3
  check "caught up" wait_until 30 cursor_is "$(last_seq pds-small)"
  check "acknowledged: each event once" test "$(acked)" -eq "$(events_of pds-small)"
  fake_stream >"$dir/stream.out"
  check_events_are "$dir/stream.out" "$corpora/pds-small.expected" "the stream"
  check_events_are "$dir/sock.out" "$corpora/pds-small.expected" "the socket"
  stop_term
  ;;

never_ack)
  # Connected, and no answer ever: /health says the sink is not storing;
  # the watchdog's resyncs find what the server kept.
  start_fake never_ack
  write_config 'cursor_flush_secs = 1'
  nats_config "nats://127.0.0.1:$fport" 'ack_stall_secs = 2'
  start_socket_reader
  start_replay "$corpora/pds-small.bin" --rate 300 --then hold
  check "/health 503: not storing" wait_until 30 'test "$(http_get /health)" = 503 && grep -q "NATS sink not storing" "$dir/body"'
  check "connected all along" test "$(metric tessaline_translator_nats_connected)" -eq 1
  check "the watchdog fired" wait_until 30 'test "$(failed_count timeout)" -ge 1'
  check "the resyncs find what was kept" wait_until 90 cursor_is "$(last_seq pds-small)"
  fake_stream >"$dir/stream.out"
  check_events_are "$dir/stream.out" "$corpora/pds-small.expected" "the stream"
  check_events_are "$dir/sock.out" "$corpora/pds-small.expected" "the socket"
  check "/health 200 with nothing waiting" wait_until 30 health_is 200
  stop_term
  ;;

unknown_err)
  # An error the client does not know: it closes the connection for good;
  # the sink makes a new one.
  start_fake unknown_err
  write_config 'cursor_flush_secs = 1'
  nats_config "nats://127.0.0.1:$fport"
  start_socket_reader
  start_replay "$corpora/pds-small.bin" --rate 300 --then hold
  check "the closing is logged with the server and the reason" wait_until 60 \
    "grep -q 'NATS connection closed, reconnecting servers=\"nats://127.0.0.1:$fport\" err=Something Nobody Expected' '$dir/log'"
  check "caught up" wait_until 60 cursor_is "$(last_seq pds-small)"
  fake_stream >"$dir/stream.out"
  check_events_are "$dir/stream.out" "$corpora/pds-small.expected" "the stream"
  check_events_are "$dir/sock.out" "$corpora/pds-small.expected" "the socket"
  stop_term
  ;;

huge_info|spinning_client|no_max_payload)
  # A server announcing a huge cluster. Ignored by default, the sink goes
  # on; taken in, the client spins holding its lock, and /health and
  # SIGTERM still answer. Announced without max_payload: a new connection.
  case $scenario in
  huge_info) start_fake huge_info 2000000; extra=() ;;
  spinning_client) start_fake huge_info 2000000; extra=('ignore_discovered_servers = false' 'ack_stall_secs = 2') ;;
  no_max_payload) start_fake huge_info 50000-nomax; extra=() ;;
  esac
  write_config 'cursor_flush_secs = 1'
  nats_config "nats://127.0.0.1:$fport" "${extra[@]}"
  start_socket_reader
  start_replay "$corpora/pds-small.bin" --rate 300 --then hold
  if [ "$scenario" = spinning_client ]; then
    # (Not connected, or connected and storing nothing: stuck either way.)
    check "/health 503 for the sink" wait_until 60 'test "$(http_get /health)" = 503 && grep -q "NATS sink" "$dir/body"'
    check "the socket still gets every event" wait_until 60 'test "$(lines "$dir/sock.out")" -eq "$(events_of pds-small)"'
  else
    check "caught up" wait_until 90 cursor_is "$(last_seq pds-small)"
    fake_stream >"$dir/stream.out"
    check_events_are "$dir/stream.out" "$corpora/pds-small.expected" "the stream"
    [ "$scenario" = no_max_payload ] && check "a new connection after it" test "$(log_count "NATS connected")" -ge 2
  fi
  check_events_are "$dir/sock.out" "$corpora/pds-small.expected" "the socket"
  stop_term
  ;;

*)
  echo "unknown scenario $scenario"
  exit 2
  ;;
esac
finish
