#!/usr/bin/env bash
# Installs every Debian 12 package that the build, the tests and the tools
# need. Safe to run again: it only installs what is missing.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config ca-certificates
  libboost1.81-dev   # Asio and Beast; Debian's default Boost is 1.74
  libssl-dev libtomlplusplus-dev libfmt-dev libexpected-dev
  libsecp256k1-dev   # commit signatures on secp256k1
  liblmdb-dev        # the repositories' state, kept across restarts when commits are verified
  libgtest-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev  # libFuzzer and the sanitizer runtimes for the fuzzers
  prometheus         # promtool checks the alert rules in packaging/; a test runs the server with them
  libnats-dev nats-server  # the optional JetStream sink; its tests start a real server
  dpkg-dev           # dpkg-shlibdeps: the Debian package's dependencies (scripts/package.sh)
  python3            # the tests' small fake NATS server and corpus rewriters
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -ne 0 ] && sudo=(sudo)
echo "installing: ${missing[*]}" >&2
"${sudo[@]}" apt-get update -q
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
