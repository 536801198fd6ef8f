#!/usr/bin/env bash
# The alert rules and the dashboard against the real tools and the real
# service: promtool checks and unit-tests the rules and lints a live
# /metrics, and every metric the rules and the dashboard query must be one
# the service exports from its start.
#
#   packaging_test.sh BUILD_DIR PACKAGING_DIR
set -u
build=$1 packaging=$2
bin=$build/translator/tessaline-translator
source "$(dirname "$0")/../../scripts/loopback.sh"
source "$(dirname "$0")/../support/check.sh"
scratch INT

command -v promtool >/dev/null || { echo "FAILED: promtool is missing (scripts/install-deps.sh installs it)"; exit 1; }

check "promtool check rules" promtool check rules "$packaging/alerts.yml"
check "promtool test rules (one test per alert)" promtool test rules "$packaging/alerts_test.yml"
for alert in $(awk '/- alert:/ { print $3 }' "$packaging/alerts.yml"); do
  check "$alert has a unit test" grep -q "alertname: $alert\$" "$packaging/alerts_test.yml"
done

# The service with no relay, NATS server or DID directory to reach, the sink
# and verification configured: every series is there at 0 all the same.
rport=$(free_port)
mport=$(free_port)
loopback_config "$dir" "$rport" "$mport" warn >"$dir/config.toml"
printf '[translator.nats]\nurl = "nats://127.0.0.1:%s"\n' "$(free_port)" >>"$dir/config.toml"
printf '[translator.verify]\nmode = "audit"\nplc_url = "http://127.0.0.1:%s"\n' "$(free_port)" >>"$dir/config.toml"
NO_COLOR=1 "$bin" --config "$dir/config.toml" >"$dir/log" 2>&1 &
pids+=("$!")
for _ in $(seq 100); do http_get_raw "$mport" /metrics >"$dir/response" 2>/dev/null && break; sleep 0.05; done
sed '1,/^\r$/d' "$dir/response" >"$dir/metrics"
check "a live /metrics" grep -q '^tessaline_translator_build_info{version=' "$dir/metrics"
check "promtool check metrics on it" bash -c "promtool check metrics <'$dir/metrics'"

exported=$(awk '/^# TYPE / { print $3 }' "$dir/metrics" | sort -u)
for name in $(grep -oh 'tessaline_translator_[a-z_]*' "$packaging/alerts.yml" "$packaging/dashboard.json" | sort -u); do
  check "$name is exported" grep -qx "$name" <<<"$exported"
done

echo "$failures failed"
[ "$failures" -eq 0 ]
