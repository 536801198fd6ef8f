#!/usr/bin/env bash
# Installs what is missing, builds the optimised and the sanitizer presets,
# and runs the whole test suite in both (the fuzzers run in the optimised
# one). Prints how long each step took at the end.
#
# TESSALINE_TEST_JOBS: tests run at once (default: twice the cores, since
# most scenarios wait on their peers rather than the CPU).
set -euo pipefail
cd "$(dirname "$0")/.."

started=$SECONDS
steps=()
step() {  # step NAME COMMAND...: runs it and keeps its time
  local name=$1 t0=$SECONDS
  shift
  "$@"
  steps+=("$(printf '%-14s %4d s' "$name" $((SECONDS - t0)))")
}
summary() {
  local status=$?
  echo
  echo "test.sh: $( [ "$status" -eq 0 ] && echo passed || echo FAILED ) in $((SECONDS - started)) s"
  local s
  for s in "${steps[@]}"; do echo "  $s"; done
}
trap summary EXIT

jobs=${TESSALINE_TEST_JOBS:-$(($(nproc) * 2))}
step install scripts/install-deps.sh
for preset in release asan; do
  cmake --preset "$preset" >/dev/null
  step "build $preset" cmake --build --preset "$preset"
  step "test $preset" ctest --preset "$preset" -j "$jobs"
done
