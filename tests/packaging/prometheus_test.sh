#!/usr/bin/env bash
# The alert rules in a real Prometheus server, scraping real services that
# meet the troubleshooting table's cases: each case raises the alert the
# README names for it. The rules are a copy of packaging/alerts.yml with their
# durations shortened (for: 3s, windows of seconds), as are the services'
# timeouts; nothing else in them changes.
#
#   prometheus_test.sh BUILD_DIR PACKAGING_DIR CORPORA
set -u
build=$1 packaging=$2 corpora=$3
source "$(dirname "$0")/../e2e/lib.sh"
command -v prometheus >/dev/null || { echo "FAILED: prometheus is missing (scripts/install-deps.sh installs it)"; exit 1; }
corpus=$corpora/pds-small.bin
declare -A mports spids

# start_replay NAME ARGS...: a relay for NAME; its port in $replay_port.
start_replay() {
  local name=$1
  shift
  "$replay" "$corpus" "$@" --port 0 >"$dir/$name.replay" 2>&1 &
  pids+=("$!")
  wait_until 10 "grep -q '^listening' '$dir/$name.replay'" || { echo "FAILED: replay $name did not start"; exit 1; }
  replay_port=$(awk -F'[:/]' '/^listening/ { print $5 }' "$dir/$name.replay")
}

# start_service NAME UPSTREAM_PORT [TRANSLATOR KEYS...]: one translator with
# its own directory, log and metrics port.
start_service() {
  local name=$1 upstream=$2
  shift 2
  mkdir -p "$dir/$name"
  mports[$name]=$(free_port)
  loopback_config "$dir/$name" "$upstream" "${mports[$name]}" info 'upstream_idle_timeout_secs = 1' "$@" \
    >"$dir/$name/config.toml"
  NO_COLOR=1 "$bin" --config "$dir/$name/config.toml" >"$dir/$name/log" 2>&1 &
  spids[$name]=$!
  pids+=("$!")
  wait_until 10 test -S "$dir/$name/sock" || { echo "FAILED: service $name did not start"; cat "$dir/$name/log"; exit 1; }
}

# A relay that holds the connection and pings, and sends nothing after the corpus.
start_replay hold --then hold --ping-ms 300
start_service hold "$replay_port"
# A relay that goes silent and answers nothing, not even pings.
start_replay stall --then stall
start_service stall "$replay_port"
# No relay at all.
start_service gone "$(free_port)"
# A service that is killed once Prometheus has seen it.
start_replay down --then hold --ping-ms 300
start_service down "$replay_port"
# A subscriber that stops reading while the relay goes on.
start_replay stuck --loop 0 --rate 500 --then hold
start_service stuck "$replay_port" 'broadcast_buffer = 64'
"$tap" "$dir/stuck/sock" >/dev/null 2>&1 &
stuck_tap=$!
pids+=("$stuck_tap")
wait_until 10 "grep -q 'IPC subscriber connected' '$dir/stuck/log'" || check "the stuck subscriber connected" false
kill -STOP "$stuck_tap"

# The rules with their durations shortened; everything else as shipped.
sed -E 's/for: [0-9]+m/for: 3s/; s/\[(5|10)m\]/[10s]/g; s/\[15m\]/[60s]/g' "$packaging/alerts.yml" >"$dir/alerts.yml"
check "the shortened rules still check" promtool check rules "$dir/alerts.yml" >/dev/null
targets=""
for name in "${!mports[@]}"; do targets+="'127.0.0.1:${mports[$name]}', "; done
cat >"$dir/prometheus.yml" <<EOF
global:
  scrape_interval: 1s
  evaluation_interval: 1s
rule_files: ['$dir/alerts.yml']
scrape_configs:
  - job_name: tessaline-translator
    static_configs:
      - targets: [${targets%, }]
EOF
pport=$(free_port)
prometheus --config.file="$dir/prometheus.yml" --storage.tsdb.path="$dir/tsdb" \
  --web.listen-address="127.0.0.1:$pport" >"$dir/prometheus.log" 2>&1 &
pids+=("$!")
wait_until 60 "http_get_raw $pport /-/ready 2>/dev/null | grep -q '200 OK'" ||
  { echo "FAILED: Prometheus did not become ready"; tail "$dir/prometheus.log"; exit 1; }

# Prometheus has scraped the one to kill: then it goes.
up_of() { http_get_raw "$pport" "/api/v1/query?query=up%7Binstance%3D%22127.0.0.1:${mports[$1]}%22%7D" 2>/dev/null; }
wait_until 60 "up_of down | grep -q '\"value\":\[[0-9.]*,\"1\"\]'" || check "Prometheus scraped the service to kill" false
kill -KILL "${spids[down]}"

# firing: "ALERTNAME NAME" for each alert firing now, NAME the service's.
firing() {
  local name
  http_get_raw "$pport" /api/v1/alerts 2>/dev/null | tr -d '\n' |
    grep -o '"labels":{[^}]*},"annotations":{[^}]*},"state":"firing"' |
    sed -E 's/.*"alertname":"([^"]*)".*"instance":"([^"]*)".*/\1 \2/' | sort -u >"$dir/firing.raw"
  : >"$dir/firing"
  for name in "${!mports[@]}"; do
    awk -v i="127.0.0.1:${mports[$name]}" -v n="$name" '$2 == i { print $1, n }' "$dir/firing.raw" >>"$dir/firing"
  done
}
want=(
  "TessalineNoFrames hold"
  "TessalineReconnectLoop stall"
  "TessalineUpstreamDisconnected gone"
  "TessalineReconnectLoop gone"
  "TessalineTranslatorDown down"
  "TessalineSubscriberStalled stuck"
)
all_firing() {
  firing
  local w
  for w in "${want[@]}"; do grep -qx "$w" "$dir/firing" || return 1; done
}
wait_until 150 all_firing
for w in "${want[@]}"; do check "firing: $w" grep -qx "$w" "$dir/firing"; done
# What the table says does not come with them: a relay that holds the
# connection does not look like a lost one, a silent one that is dropped and
# made anew does not look disconnected, and no relay is not "no frames".
for w in "TessalineReconnectLoop hold" "TessalineUpstreamDisconnected hold" "TessalineUpstreamDisconnected stall" \
  "TessalineNoFrames gone"; do
  check "not firing: $w" bash -c "! grep -qx '$w' '$dir/firing'"
done
check "the silent relay's connections end by the idle timeout" grep -q 'err=upstream idle for 2 s' "$dir/stall/log"
if [ "$failures" -ne 0 ]; then
  echo "--- firing"
  cat "$dir/firing"
  tail -n 5 "$dir/prometheus.log"
fi
echo "$failures failed"
[ "$failures" -eq 0 ]
