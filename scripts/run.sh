#!/usr/bin/env bash
# Installs what is missing, builds the service and its tools and runs the
# service with config/example.toml (state under ./state). Extra arguments are
# passed on.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
source scripts/programs.sh
build_programs
mkdir -p state
exec build/release/translator/tessaline-translator --config config/example.toml "$@"
