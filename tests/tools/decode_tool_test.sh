#!/usr/bin/env bash
# tessaline-decode as a user runs it on captured traffic.
set -u
bin=$1 corpora=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failures=0
check() {
  local name=$1
  shift
  if "$@"; then echo "ok: $name"; else echo "FAILED: $name"; failures=$((failures + 1)); fi
}

"$bin" --detail "$corpora/pds-error-frame.bin" >"$dir/out"
check "detail shows the decode error" \
  test "$(cat "$dir/out")" = $'#error upstream_error\tUpstreamError { error: "FutureCursor", message: "Cursor in the future." }'

"$bin" --time-us 5 - <"$corpora/pds-small.bin" >"$dir/out"
check "reads standard input" test "$(grep -c '^#' "$dir/out")" -eq 478
check "--time-us sets every event's time" bash -c "! grep -v '^#' '$dir/out' | grep -qv '\"time_us\":5,'"

"$bin" --stats "$corpora/synth-small.bin" >/dev/null 2>"$dir/stats"
total=$(awk '{s += $3} END {print s}' "$dir/stats")
check "stats count every message" test "$total" -eq 2000
check "stats name error classes" grep -q '^error record_cbor [0-9]' "$dir/stats"

# Cut the corpus inside its third record.
third=$(( $(od -An -tu4 -N4 "$corpora/pds-small.bin") + 4 ))
second=$(( $(od -An -tu4 -j "$third" -N4 "$corpora/pds-small.bin") + 4 ))
head -c $((third + second + 10)) "$corpora/pds-small.bin" >"$dir/cut.bin"
"$bin" "$dir/cut.bin" >"$dir/out" 2>"$dir/err"
check "a truncated corpus fails" test $? -eq 1
check "the error names the offset" grep -q "^error: truncated record at offset $((third + second)):" "$dir/err"
check "messages before the cut are printed" test "$(grep -c '^#' "$dir/out")" -eq 2

"$bin" "$dir/absent.bin" 2>"$dir/err"
check "a missing file fails with 1" test $? -eq 1
"$bin" --bogus 2>/dev/null
check "a bad option fails with 2" test $? -eq 2

echo "$failures failed"
[ "$failures" -eq 0 ]
