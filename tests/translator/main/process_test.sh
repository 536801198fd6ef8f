#!/usr/bin/env bash
# Runs the service binary as a user would and checks statuses and output.
set -u
bin=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
source "$(dirname "$0")/../../support/check.sh"

# Waits until the process catches SIGINT, that is until its wait has begun.
wait_for_sigint_handler() {
  local caught
  for _ in $(seq 200); do
    caught=$(awk '/^SigCgt:/ {print $2}' "/proc/$1/status" 2>/dev/null)
    [ -n "$caught" ] && (( 0x$caught & 2 )) && return 0
    sleep 0.05
  done
  return 1
}

# A command-line error: status 2, the parser's message on standard error.
"$bin" >"$dir/out" 2>"$dir/err"
check "no --config gives status 2" test $? -eq 2
check "no --config says what is missing" grep -q 'the following required arguments were not provided' "$dir/err"
check "nothing on standard output" test ! -s "$dir/out"

# A missing configuration file: status 1 and the report, nothing on standard output.
"$bin" --config "$dir/absent.toml" >"$dir/out" 2>"$dir/err"
check "missing config gives status 1" test $? -eq 1
printf 'Error: load config from %s\n\nCaused by:\n    No such file or directory (os error 2)\n' "$dir/absent.toml" >"$dir/want"
check "missing config report" cmp -s "$dir/err" "$dir/want"
check "nothing logged before logging exists" test ! -s "$dir/out"

cat >"$dir/config.toml" <<TOML
[logging]
level = "info"
[translator]
upstream_url = "ws://127.0.0.1:9/firehose"
cursor_path = "$dir/cursor"
ipc_socket_path = "$dir/sock"
broadcast_buffer = 0
wanted_colections = ["app.bsky.feed.post"]
[translator.metrics]
bind = "127.0.0.1:0"
TOML
NO_COLOR=1 "$bin" --config "$dir/config.toml" >"$dir/out" 2>"$dir/err"
check "broadcast_buffer 0 gives status 1" test $? -eq 1
check "broadcast_buffer 0 is explained" grep -q '^Error: invalid broadcast_buffer 0' "$dir/err"

# SIGINT while waiting: one INFO line, status 0.
sed -i 's/^broadcast_buffer = 0$/broadcast_buffer = 16/' "$dir/config.toml"
# A second instance needs a socket of its own.
sed "s|^ipc_socket_path = .*|ipc_socket_path = \"$dir/quiet.sock\"|" "$dir/config.toml" >"$dir/quiet.toml"
NO_COLOR=1 TESSALINE_LOG= "$bin" --config "$dir/quiet.toml" >"$dir/quiet" 2>&1 &
quiet=$!
NO_COLOR=1 "$bin" --config "$dir/config.toml" >"$dir/out" 2>"$dir/err" &
pid=$!
wait_for_sigint_handler "$pid"
wait_for_sigint_handler "$quiet"
kill -INT "$pid" "$quiet"
wait "$pid"
check "SIGINT gives status 0" test $? -eq 0
wait "$quiet"
check "SIGINT gives status 0 with logging off" test $? -eq 0
check "an empty filter variable logs nothing" test ! -s "$dir/quiet"
check "starting line, with the filter" grep -q " INFO tessaline_translator: tessaline-translator starting upstream=\"ws://127.0.0.1:9/firehose\" ipc=\"$dir/sock\" wanted_collections=\"all\"$" "$dir/out"
check "a mistyped key is named, with the one meant" grep -q " WARN tessaline_translator: unknown configuration key ignored key=\"translator.wanted_colections\" line=8 did_you_mean=\"translator.wanted_collections\"$" "$dir/out"
check "one SIGINT line" test "$(grep -c 'SIGINT received, shutting down' "$dir/out")" -eq 1
check "no colour with NO_COLOR" bash -c "! grep -q $'\x1b' '$dir/out'"

# JSON lines.
sed -i 's/^level = "info"$/level = "info"\nformat = "json"/' "$dir/config.toml"
"$bin" --config "$dir/config.toml" >"$dir/out" 2>"$dir/err" &
pid=$!
wait_for_sigint_handler "$pid"
kill -INT "$pid"
wait "$pid"
check "json start-up line" grep -qE '^\{"timestamp":"[0-9T:.-]+Z","level":"INFO","fields":\{"message":"tessaline-translator starting","upstream":"ws://127.0.0.1:9/firehose","ipc":"[^"]+","wanted_collections":"all"\},"target":"tessaline_translator"\}$' "$dir/out"

# A metrics address already taken ends the process through the task's end.
sed -i 's/^format = "json"$/format = "pretty"/' "$dir/config.toml"
for _ in 1 2 3 4 5; do
  port=$((20000 + RANDOM % 30000))
  sed "s/^bind = .*/bind = \"127.0.0.1:$port\"/" "$dir/config.toml" >"$dir/holder.toml"
  sed "s|^ipc_socket_path = .*|ipc_socket_path = \"$dir/taken.sock\"|" "$dir/holder.toml" >"$dir/taken.toml"
  NO_COLOR=1 "$bin" --config "$dir/holder.toml" >"$dir/holder" 2>&1 &
  holder=$!
  for _ in $(seq 100); do
    grep -q 'metrics endpoint listening' "$dir/holder" && break
    kill -0 "$holder" 2>/dev/null || break
    sleep 0.05
  done
  grep -q 'metrics endpoint listening' "$dir/holder" && break
  wait "$holder"
done
check "metrics endpoint listening line" grep -q " INFO tessaline_translator: metrics endpoint listening bind=127.0.0.1:$port$" "$dir/holder"
NO_COLOR=1 timeout 20 "$bin" --config "$dir/taken.toml" >"$dir/out" 2>"$dir/err"
check "a taken metrics port ends the process with status 1" test $? -eq 1
check "a taken metrics port is reported with its address" \
  grep -q " ERROR tessaline_translator: task exited with error task=\"metrics\" err=metrics address 127.0.0.1:$port: Address already in use (os error 98)\$" "$dir/out"
kill -INT "$holder"
wait "$holder"

# A cursor file that holds no number: the error names the file.
echo "not a number" >"$dir/bad-cursor"
sed "s|^cursor_path = .*|cursor_path = \"$dir/bad-cursor\"|; s|^bind = .*|bind = \"127.0.0.1:0\"|" "$dir/config.toml" >"$dir/bad.toml"
NO_COLOR=1 timeout 20 "$bin" --config "$dir/bad.toml" >"$dir/out" 2>"$dir/err"
check "a bad cursor file ends the process with status 1" test $? -eq 1
check "a bad cursor file is named" \
  grep -q " ERROR tessaline_translator: task exited with error task=\"upstream\" err=cursor file $dir/bad-cursor: invalid digit found in string\$" "$dir/out"

# A repository state file that is not one (corrupt, foreign, unreadable):
# the process does not start, and says which file; it never starts afresh
# over it. The same for the default path, beside the cursor.
printf 'not an LMDB file %.0s' $(seq 500) >"$dir/corrupt.state"
mkdir -p "$dir/statedir"
for state in "$dir/corrupt.state" "$dir/statedir"; do
  sed "s|^bind = .*|bind = \"127.0.0.1:0\"|" "$dir/config.toml" >"$dir/verify.toml"
  printf '[translator.verify]\nmode = "enforce"\nplc_url = "http://127.0.0.1:9"\nstate_path = "%s"\n' "$state" >>"$dir/verify.toml"
  NO_COLOR=1 timeout 20 "$bin" --config "$dir/verify.toml" >"$dir/out" 2>"$dir/err"
  check "an unusable state file ($state) ends the process with status 1" test $? -eq 1
  check "an unusable state file is named" \
    grep -q "^Error: commit verification cannot start\$" "$dir/err"
  check "an unusable state file is named" grep -q "repository state file $state: cannot be opened" "$dir/err"
done
check "the corrupt file is left as it was" grep -q '^not an LMDB file' "$dir/corrupt.state"
cp "$dir/corrupt.state" "$dir/cursor.state"
sed "s|^bind = .*|bind = \"127.0.0.1:0\"|" "$dir/config.toml" >"$dir/verify.toml"
printf '[translator.verify]\nmode = "audit"\nplc_url = "http://127.0.0.1:9"\n' >>"$dir/verify.toml"
NO_COLOR=1 timeout 20 "$bin" --config "$dir/verify.toml" >"$dir/out" 2>"$dir/err"
check "the default state file beside the cursor is the one opened" grep -q "repository state file $dir/cursor.state: " "$dir/err"

echo "$failures failed"
[ "$failures" -eq 0 ]
