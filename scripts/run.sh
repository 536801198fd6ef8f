#!/usr/bin/env bash
# Installs what is missing, builds the service and runs it with
# config/example.toml (state under ./state). Extra arguments are passed on.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target tessaline-translator
mkdir -p state
exec build/release/translator/tessaline-translator --config config/example.toml "$@"
