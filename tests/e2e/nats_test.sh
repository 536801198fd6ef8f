#!/usr/bin/env bash
# The JetStream sink against real nats-server processes on loopback: every
# event that passes the filter lands in the stream once and in firehose
# order, whatever is killed and whenever.
#
#   nats_test.sh SCENARIO BUILD_DIR CORPORA_DIR
#
# Scenarios: basic hostile kill9 natskill unreachable backpressure cluster
#            foreign auth rejected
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
  wait_until 10 "grep -qs 'Server is ready' '$dir/$name.log'" ||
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
# filter, through a fresh consumer, until IDLE (3 by default) seconds pass
# without one.
read_stream() {
  local url=$1 filter=$2 out=$3
  shift 3
  timeout 120 "$tap" --nats "$url" --subject "$filter" --idle-exit "${IDLE:-3}" "$@" >"$out" 2>"$out.err"
}

# The stream's events equal the corpus's (up to the receive time): each
# exactly once, in firehose order.
check_stream_is() {
  local url=$1 corpus=$2
  # Longer: a cluster may still be electing a leader.
  IDLE=6 read_stream "$url" 'tessaline.>' "$dir/stream.out"
  normalize "$dir/stream.out" >"$dir/stream.norm"
  expected_events "$corpus" >"$dir/expected.norm"
  check "the stream holds every event of $corpus once, in order ($(lines "$dir/stream.out") of $(lines "$dir/expected.norm"))" \
    cmp -s "$dir/stream.norm" "$dir/expected.norm"
  if ! cmp -s "$dir/stream.norm" "$dir/expected.norm"; then
    diff "$dir/stream.norm" "$dir/expected.norm" | head -5
  fi
}

events_of() { expected_events "$1" | wc -l; }
acked() { metric 'tessaline_translator_nats_acknowledged_total{stream="TESSALINE"}'; }

# The cursor file never names a frame whose events the stream lacks.
cursor_within_stream() {
  local c
  c=$(cat "$dir/state/cursor" 2>/dev/null) || return 0
  [ -z "$c" ] && return 0
  read_stream "$1" 'tessaline.>' "$dir/now.out"
  local stored_events expected_upto
  stored_events=$(lines "$dir/now.out")
  # The events of frames up to the cursor, counted from the corpus.
  expected_upto=$(grep '^#frame' "$corpora/$2.expected" | awk -v c="$c" '$3 != "none" && $3 + 0 <= c + 0 { n += $4 } END { print n + 0 }')
  [ "$stored_events" -ge "$expected_upto" ]
}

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
  timeout 30 "$tap" --nats "$nurl" --subject 'tessaline.>' --durable reader --idle-exit 3 >"$dir/d2.out"
  check "a durable consumer resumes after the 100 it acknowledged" \
    cmp -s <(cat "$dir/d1.out" "$dir/d2.out") "$dir/stream.out"
  stop_with_sigint
  ;;

hostile)
  # A commit whose collection is not an NSID goes under commit._invalid,
  # unchanged; the stream takes every other event too.
  # pds-small, then the synthetic frame whose path "a/b/c" makes the
  # collection "a".
  offset=0
  while IFS=$'\t' read -r _ _ line; do
    len=$(od -An -tu4 -j "$offset" -N4 "$corpora/synth-small.bin" | tr -d ' ')
    if [ "$line" = "#frame commit 7107000946 1" ]; then
      { cat "$corpora/pds-small.bin"
        dd if="$corpora/synth-small.bin" bs=1 skip="$offset" count=$((4 + len)) status=none; } >"$dir/hostile.bin"
      break
    fi
    offset=$((offset + 4 + len))
  done <"$corpora/synth-small.manifest"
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
  write_config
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
  start_nats js "$nport"
  check "reconnected" wait_until 30 'test "$(log_count "NATS connected")" -ge 2'
  check "caught up" wait_until 90 cursor_is "$(last_seq bench-10k)"
  check_stream_is "$nurl" bench-10k
  check "/health 200 again" health_is 200
  ;;

unreachable)
  # No server at start: the service starts, logs, retries, answers 503; once
  # the server comes, the stream fills.
  write_config
  nats_config "$nurl"
  start_replay "$corpora/pds-small.bin" --then hold
  start_translator
  check "the failure is logged with the server" \
    wait_until 15 "grep -q 'NATS connection failed, retrying servers=\"$nurl\"' '$dir/log'"
  check "still running" alive
  check "/health 503" health_is 503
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
  write_config
  nats_config "$nurl" 'max_pending = 256'
  start_replay "$corpora/bench-10k.bin" --rate 5000
  start_translator
  check "a refusal is logged" wait_until 60 'test "$(log_count "NATS publish failed, will resend reason=")" -ge 1'
  check "counted as rejected" wait_until 10 \
    'test "$(metric "tessaline_translator_nats_failed_total{reason=\"rejected\"}")" -ge 1'
  check "the cursor holds only what the stream has" cursor_within_stream "$nurl" bench-10k
  kill -INT "$js_pid"
  wait "$js_pid" 2>/dev/null
  start_nats js "$nport"
  check "caught up" wait_until 120 cursor_is "$(last_seq bench-10k)"
  check_stream_is "$nurl" bench-10k
  ;;

*)
  echo "unknown scenario $scenario"
  exit 2
  ;;
esac
finish
