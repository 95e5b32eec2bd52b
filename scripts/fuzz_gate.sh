#!/usr/bin/env bash
# Fuzzes the record gate and the text-record decoding natively with libFuzzer
# (AddressSanitizer and UndefinedBehaviorSanitizer on), seeded from the shared
# EMF samples where they are beside the project.
#
#   bash scripts/fuzz_gate.sh [seconds]      default 600; the test script runs 60
#
# New inputs collect in build/fuzz-gate/corpus and seed the next run; a crashing
# input is written to build/fuzz-gate/ as crash-*.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
out=build/fuzz-gate
mkdir -p "$out/corpus"
clang++ -std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -Iconverter tests/fuzz/emf_fuzz.cpp converter/emf_gate.cpp converter/emf_text.cpp -o "$out/emf_fuzz"
seeds=()
samples=../shared/emf-samples
if [ -d "$samples" ]; then
  seeds=("$samples/diagrams" "$samples/records")
else
  echo "fuzz_gate: the EMF samples folder is absent ($samples); starting from an empty corpus"
fi
if ! "$out/emf_fuzz" "$out/corpus" "${seeds[@]}" -max_total_time="$seconds" -max_len=262144 \
  -artifact_prefix="$out/" -print_final_stats=1 >"$out/fuzz.log" 2>&1; then
  tail -n 60 "$out/fuzz.log"
  echo "fuzz_gate: FAILED (full output in $out/fuzz.log)"
  exit 1
fi
grep -E "^(Done|stat::)" "$out/fuzz.log"
