#!/usr/bin/env bash
# The decoder as users run it: tessaline-decode as a whole process on a large
# corpus, beside the decoder benchmark (decode plus JSON text, one thread) in
# the same run, so that the ratio holds however fast the machine is today.
#
#   bench/decode-tool-bench.sh [BUILD_DIR] [COPIES] [ROUNDS]
#
# The corpus is COPIES (default 20) passes of bench-10k, written to a
# temporary directory outside the checkout and removed at the end. Each round
# runs the benchmark and the tool once, alternating; the best of each counts.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
copies=${2:-20}
rounds=${3:-3}
corpus=$root/../shared/corpora/bench-10k.bin
decode=$build/tools/tessaline-decode
bench=$build/bench/decode-bench
for f in "$decode" "$bench" "$corpus"; do
  [ -e "$f" ] || { echo "missing $f (build the release preset first)" >&2; exit 1; }
done

dir=$(mktemp -d "${TMPDIR:-/tmp}/tessaline-decode-bench.XXXXXX")
trap 'rm -rf "$dir"' EXIT
for _ in $(seq "$copies"); do cat "$corpus"; done >"$dir/big.bin"
frames=$((copies * 10000))
echo "corpus: $frames frames, $(($(stat -c %s "$dir/big.bin") / 1048576)) MiB in $dir"
cat "$dir/big.bin" >/dev/null  # in the page cache before the first round

best_bench=0
best_tool=0
best_rss=0
for r in $(seq "$rounds"); do
  b=$("$bench" --benchmark_filter='^BM_DecodeAndEncode/real_time$' --benchmark_format=json 2>/dev/null |
      awk -F': ' '/"frames\/s"/ { gsub(/[ ,]/, "", $2); printf "%d", $2 }')
  start=$(date +%s%N)
  /usr/bin/time -f '%M' -o "$dir/rss" "$decode" "$dir/big.bin" >/dev/null
  end=$(date +%s%N)
  t=$(( frames * 1000000000 / (end - start) ))
  rss=$(cat "$dir/rss")
  echo "round $r: decode-bench $b frames/s, tessaline-decode $t frames/s (peak RSS $((rss / 1024)) MiB)"
  ((b > best_bench)) && best_bench=$b
  ((t > best_tool)) && best_tool=$t && best_rss=$rss
done
echo "best: decode-bench $best_bench frames/s, tessaline-decode $best_tool frames/s" \
     "($((best_tool * 100 / best_bench)) % of the benchmark; peak RSS $((best_rss / 1024)) MiB)"
