#!/usr/bin/env bash
# The Debian package on a bare Debian 12, as root: it installs with apt from
# its file (pulling its dependencies), every program runs, the service runs
# as its user with the installed configuration (the relay's URL changed, as an
# operator would) against a replayed corpus and serves a subscriber, and the
# package purges cleanly. Run from the checkout's root in a fresh system:
#
#   ../shared/tools/fresh-debian-check 'bash tests/packaging/installed_check.sh DEB CORPORA'
set -u
deb=$1 corpora=$2
source tests/support/check.sh
source scripts/loopback.sh
export DEBIAN_FRONTEND=noninteractive
wait_for() {  # wait_for SECONDS COMMAND...
  local end=$((SECONDS + $1))
  shift
  until "$@"; do [ "$SECONDS" -ge "$end" ] && return 1; sleep 0.1; done
}

check "nothing of it is here before" bash -c '! command -v tessaline-translator'
cp "$deb" /tmp/package.deb
apt-get update -q >/dev/null
check "apt installs the package from its file" apt-get install -y -q --no-install-recommends /tmp/package.deb
version=$(dpkg-query -W -f='${Version}' tessaline-translator)
check "--version prints the package's version ($version)" \
  test "$(tessaline-translator --version)" = "tessaline-translator $version"
for tool in tessaline-decode tessaline-replay tessaline-tap tessaline-capture; do
  check "$tool runs" "$tool" --help
done
check "no library is missing" bash -c '! ldd /usr/bin/tessaline-* | grep -q "not found"'
check "the configuration is a conffile" \
  bash -c "dpkg-query -W -f='\${Conffiles}' tessaline-translator | grep -q '/etc/tessaline-translator/config.toml'"
check "the unit runs the installed binary" grep -q '^ExecStart=/usr/bin/tessaline-translator ' \
  /lib/systemd/system/tessaline-translator.service
check "the system user" bash -c 'getent passwd tessaline | grep -q nologin'
check "its state directory" bash -c '[ "$(stat -c %U:%a /var/lib/tessaline-translator)" = tessaline:700 ]'
check "the alert rules and the dashboard" test -s /usr/share/tessaline-translator/alerts.yml \
  -a -s /usr/share/tessaline-translator/dashboard.json

# The service as the unit runs it (no systemd in here: its runtime directory
# made by hand), against a relay that repeats a corpus for ever.
tessaline-replay "$corpora/pds-small.bin" --loop 0 --rate 200 --then hold >/tmp/replay.out 2>&1 &
replay=$!
wait_for 10 grep -q '^listening' /tmp/replay.out
port=$(awk -F'[:/]' '/^listening/ { print $5 }' /tmp/replay.out)
sed -i "s|^upstream_url = .*|upstream_url = \"ws://127.0.0.1:$port/xrpc/com.atproto.sync.subscribeRepos\"|" \
  /etc/tessaline-translator/config.toml
install -d -o tessaline -g tessaline -m 0750 /run/tessaline-translator
# setpriv runs it in place (runuser would wait as its parent and keep SIGINT).
NO_COLOR=1 setpriv --reuid=tessaline --regid=tessaline --init-groups \
  tessaline-translator --config /etc/tessaline-translator/config.toml >/tmp/service.log 2>&1 &
service=$!
check "the service takes its socket" wait_for 20 test -S /run/tessaline-translator/events.sock
check "the service runs as tessaline" test "$(stat -c %U "/proc/$service")" = tessaline
check "a subscriber gets 200 events" \
  bash -c 'timeout 60 tessaline-tap /run/tessaline-translator/events.sock --count 200 | grep -c "\"kind\":" | grep -qx 200'
check "the cursor lands in the state directory" wait_for 20 test -s /var/lib/tessaline-translator/cursor
kill -INT "$service"
wait "$service"
check "SIGINT stops it with status 0" test $? -eq 0
kill "$replay"
wait "$replay" 2>/dev/null
grep -E 'starting|upgraded|shutting down' /tmp/service.log

check "apt purges it" apt-get purge -y -q tessaline-translator
check "the programs are gone" bash -c '! ls /usr/bin/tessaline-* 2>/dev/null'
check "the configuration, the unit and the state are gone" bash -c \
  '! test -e /etc/tessaline-translator -o -e /lib/systemd/system/tessaline-translator.service -o -e /var/lib/tessaline-translator -o -e /usr/share/tessaline-translator'
check "dpkg no longer knows it" bash -c '! dpkg-query -W tessaline-translator 2>/dev/null'
check "its dependencies go with autoremove" apt-get autoremove --purge -y -q
check "libnats is gone with them" bash -c '! dpkg-query -W -f="\${Status}" libnats3.4 2>/dev/null | grep -q installed'
echo "$failures failed"
[ "$failures" -eq 0 ]
