#!/usr/bin/env bash
# Fuzzes the column layout's bounds and the text-name clash rule natively
# with libFuzzer (AddressSanitizer and UndefinedBehaviorSanitizer on).
#
#   bash scripts/fuzz_layout.sh [seconds]     default 300; the test script runs 20
#
# New inputs collect in build/fuzz-layout/corpus and seed the next run; a
# crashing input is written to build/fuzz-layout/ as crash-*.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-300}
out=build/fuzz-layout
mkdir -p "$out/corpus"
clang++ -std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -Iconverter \
  tests/fuzz/layout_fuzz.cpp converter/text_layout.cpp converter/job_text.cpp -o "$out/layout_fuzz"
if ! "$out/layout_fuzz" "$out/corpus" -max_total_time="$seconds" -artifact_prefix="$out/" -print_final_stats=1 \
  >"$out/fuzz.log" 2>&1; then
  tail -n 60 "$out/fuzz.log"
  echo "fuzz_layout: FAILED (full output in $out/fuzz.log)"
  exit 1
fi
grep -E "^(Done|stat::number_of_executed_units)" "$out/fuzz.log"
