#!/usr/bin/env bash
# Builds the Windows programs and runs the page-extraction benchmarks under
# Wine: the glyph lookup on a made page, then a job of all shared sample pages
# next to the no-play floor of the same run (when the samples are there), and
# the price of a text measurement in a new font size; then whole converter
# runs at 150 pages and at the page count given (default 10000) in both file
# modes, and the shared samples as one job next to the no-play floor process
# and, when TALVERIN_OTHER_CONVERTER names one, another converter build.
#
#   scripts/bench.sh [pages for the whole runs]
#
# Each benchmark program is ended after TALVERIN_BENCH_TIMEOUT seconds
# (default 3600), which fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" != "--inside-display" ]; then
  bash scripts/setup.sh
  cmake --preset win64 >/dev/null
  cmake --build --preset win64
  exec xvfb-run -a -s "-screen 0 1280x1024x24" bash "$0" --inside-display "${1:-10000}"
fi
source scripts/wine-env.sh
trap wine_stop EXIT
wine_start
bound=${TALVERIN_BENCH_TIMEOUT:-3600}
bin=$TALVERIN_BUILD/bin
wine_run "$bound" "$bin/extract_bench.exe" 20
samples="$(pwd)/../shared/emf-samples"
if [ -d "$samples" ]; then
  echo
  wine_run "$bound" "$bin/gate_bench.exe" "$(z_path "$samples")" 15
  echo
  # What the column layout pays for each font size a job uses, whatever
  # the converter does around it.
  wine_run "$bound" "$bin/font_cost.exe" 200
else
  echo "gate benchmark skipped: the EMF samples folder is absent ($samples)"
fi
echo
uptime
other=()
if [ -n "${TALVERIN_OTHER_CONVERTER:-}" ]; then other=("$(z_path "$TALVERIN_OTHER_CONVERTER")"); fi
if [ -d "$samples" ]; then
  wine_run "$bound" "$bin/job_bench.exe" "$2" "$(z_path "$samples")" "${other[@]}"
else
  wine_run "$bound" "$bin/job_bench.exe" "$2"
fi
