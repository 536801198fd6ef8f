# The shell tests' checks; sourced. Each prints "ok: NAME" or "FAILED: NAME"
# and counts the failures in $failures.
failures=0
check() {  # check NAME CONDITION...
  local name=$1
  shift
  if "$@"; then echo "ok: $name"; else echo "FAILED: $name"; failures=$((failures + 1)); fi
}
