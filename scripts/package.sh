#!/usr/bin/env bash
# Builds the Debian package of the service and its tools with CPack:
# build/package/tessaline-translator_VERSION_amd64.deb. Installs what is
# missing first, builds the optimised preset (the programs only).
#
#   scripts/package.sh
#   sudo apt install ./build/package/tessaline-translator_*_amd64.deb
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
source scripts/programs.sh
build_programs
rm -f build/package/tessaline-translator_*.deb
(cd build/release && cpack -G DEB >/dev/null)
ls build/package/tessaline-translator_*.deb
