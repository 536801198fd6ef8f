#!/usr/bin/env bash
# Runs one fuzzer for a while from its seeds; any finding fails the run.
#   run_fuzzer.sh FUZZER SECONDS SEED_SPLIT SHARED_DIR
set -euo pipefail
fuzzer=$1 seconds=$2 split=$3 shared=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus" "$work/seeds"
case "$(basename "$fuzzer")" in
  fuzz_frame)
    for c in pds-small synth-small pds-signed pds-error-frame; do
      mkdir -p "$work/seeds/$c"
      "$split" "$shared/corpora/$c.bin" "$work/seeds/$c" >/dev/null
    done ;;
  fuzz_verify)
    mkdir -p "$work/seeds/pds-signed"
    "$split" "$shared/corpora/pds-signed.bin" "$work/seeds/pds-signed" >/dev/null ;;
  fuzz_record)
    cp -r "$shared/vectors/ipld-codec-fixtures/fixtures" "$work/seeds/codec" ;;
esac
cd "$work"
"$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$work/" corpus seeds 2>&1 | grep -E 'stat::number_of_executed_units|stat::new_units_added|ERROR|SUMMARY|Done' || true
# A finding leaves an artifact (crash-, leak-, timeout-, oom-).
if ls "$work" | grep -qE '^(crash|leak|timeout|oom|slow-unit)-'; then
  echo "the fuzzer found a failing input"
  exit 1
fi
