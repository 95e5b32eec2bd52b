#!/usr/bin/env bash
# Fuzzes platform-free code natively with libFuzzer (AddressSanitizer and
# UndefinedBehaviorSanitizer on).
#
#   bash scripts/fuzz.sh gate [seconds]     the record gate and the text-record decoding,
#                                           seeded from tests/fuzz/gate_seeds and the shared
#                                           EMF samples (default 600 s)
#   bash scripts/fuzz.sh layout [seconds]   the column layout's bounds and the text-name
#                                           clash rule (default 300 s)
#
# The test script runs each for a short fixed time. New inputs collect in
# build/fuzz-<target>/corpus and seed the next run; a crashing input is
# written to build/fuzz-<target>/ as crash-*.
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:?usage: fuzz.sh gate|layout [seconds]}
seeds=()
case "$target" in
  gate)
    seconds=${2:-600}
    sources=(tests/fuzz/emf_fuzz.cpp converter/emf_gate.cpp converter/emf_text.cpp converter/glyph_index.cpp)
    options=(-max_len=262144)
    samples=../shared/emf-samples
    # Hostile pages of our own: fonts into a used entry, broken transforms
    # and extents, deep saved states, runs spread far apart, a cut file.
    seeds=(tests/fuzz/gate_seeds)
    if [ -d "$samples" ]; then
      seeds+=("$samples/diagrams" "$samples/records")
    else
      echo "fuzz: the EMF samples folder is absent ($samples); starting from our own seeds"
    fi
    ;;
  layout)
    seconds=${2:-300}
    sources=(tests/fuzz/layout_fuzz.cpp converter/text_layout.cpp converter/job_text.cpp)
    options=()
    ;;
  *) echo "fuzz: unknown target '$target' (gate or layout)"; exit 2 ;;
esac
out=build/fuzz-$target
mkdir -p "$out/corpus"
clang++ -std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -Iconverter \
  "${sources[@]}" -o "$out/fuzz"
if ! "$out/fuzz" "$out/corpus" "${seeds[@]}" -max_total_time="$seconds" "${options[@]}" \
  -artifact_prefix="$out/" -print_final_stats=1 >"$out/fuzz.log" 2>&1; then
  tail -n 60 "$out/fuzz.log"
  echo "fuzz $target: FAILED (full output in $out/fuzz.log)"
  exit 1
fi
grep -E "^(Done|stat::number_of_executed_units)" "$out/fuzz.log"
