#!/usr/bin/env bash
# Installs what is missing, builds the optimised and the sanitizer presets,
# and runs the whole test suite in both (the fuzzers run in the optimised one).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
for preset in release asan; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset" -j "$(nproc)"
done
