#!/usr/bin/env bash
# Decodes a corpus and compares the output with its expected file.
set -u
decoder=$1 corpus=$2 expected=$3
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$decoder" "$corpus" >"$out" || { echo "decoder failed on $corpus"; exit 1; }
if ! cmp -s "$out" "$expected"; then
  echo "output differs from $expected:"
  diff "$out" "$expected" | head -20
  exit 1
fi
echo "$(grep -c '^#' "$out") messages match"
