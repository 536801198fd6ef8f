#!/usr/bin/env bash
# Instructions per frame of tessaline-decode, its start-up taken off: the
# instructions of a whole run on the corpus less those of a run on its
# first frame alone, over the other frames. Counted by callgrind, so the
# figure holds however busy the machine is.
#
#   bench/decode-instructions.sh [BUILD_DIR] [CORPUS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
corpus=${2:-$root/../shared/corpora/bench-10k.bin}
decode=$build/tools/tessaline-decode
command -v valgrind >/dev/null || { echo "valgrind is not installed (apt-get install valgrind)" >&2; exit 1; }
[ -x "$decode" ] || { echo "missing $decode (build the release preset first)" >&2; exit 1; }

dir=$(mktemp -d "${TMPDIR:-/tmp}/tessaline-decode-instructions.XXXXXX")
trap 'rm -rf "$dir"' EXIT
# The first record: its 4-byte little-endian length, then the message.
len=$(od -An -tu4 -N4 "$corpus" | tr -d ' ')
head -c $((4 + len)) "$corpus" >"$dir/first.bin"
frames=$("$decode" "$corpus" | grep -c '^#')

refs() {  # refs FILE: the instructions callgrind counts for decoding FILE
  valgrind --tool=callgrind --callgrind-out-file="$dir/out" "$decode" "$1" 2>&1 >/dev/null |
    awk '/Collected :/ { print $NF } / refs:/ { gsub(",", "", $NF); print $NF }' | tail -1
}
whole=$(refs "$corpus")
first=$(refs "$dir/first.bin")
echo "whole run: $whole instructions; first frame alone: $first; $frames frames"
echo "per frame, start-up taken off: $(( (whole - first) / (frames - 1) )) instructions"
