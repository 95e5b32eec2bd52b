#!/usr/bin/env bash
# Builds the Windows programs and runs the converter's benchmarks under Wine,
# printing their figures (each part says what it measures):
#   - a page of glyph runs extracted repeatedly (extract_bench);
#   - the shared samples extracted in this process next to the no-play floor,
#     with where a page's time goes (gate_bench), and what a new font size
#     costs the column layout (font_cost);
#   - whole converter runs (job_bench): the shared samples as one job next to
#     the no-play floor process and, when TALVERIN_OTHER_CONVERTER names the
#     tlvrdisp.exe of another build, next to that, with both builds' text
#     compared (on the samples, and page by page on the fuzz seeds); jobs of
#     150, 2,400 and the given number of pages (default
#     10000) in both file modes, with a process that only creates the same
#     text files beside them; jobs of 64 and 128 fonts a page; and the most
#     memory each hostile page and the largest page take.
#
#   scripts/bench.sh [pages for the largest job]
#
# Each benchmark program is ended after TALVERIN_BENCH_TIMEOUT seconds
# (default 3600), which fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" != "--inside-display" ]; then
  bash scripts/setup.sh
  cmake --preset win64 >/dev/null
  cmake --build --preset win64
  exec bash "$0" --inside-display "${1:-10000}"
fi
source scripts/wine-env.sh
trap 'wine_stop; display_stop' EXIT
display_start
wine_start
bound=${TALVERIN_BENCH_TIMEOUT:-3600}
bin=$TALVERIN_BUILD/bin
uptime
wine_run "$bound" "$bin/extract_bench.exe" 20
samples="$(pwd)/../shared/emf-samples"
job_bench="$TALVERIN_BUILD/bin/job_bench.exe"
if [ -d "$samples" ]; then
  folder=$(z_path "$samples")
  echo
  wine_run "$bound" "$bin/gate_bench.exe" "$folder" 15
  echo
  # What the column layout pays for each font size a job uses, whatever
  # the converter does around it.
  wine_run "$bound" "$bin/font_cost.exe" 200
  echo
  other=()
  if [ -n "${TALVERIN_OTHER_CONVERTER:-}" ]; then other=("$(z_path "$TALVERIN_OTHER_CONVERTER")"); fi
  uptime
  wine_run "$bound" "$job_bench" samples "$folder" "${other[@]}" 9
  if [ ${#other[@]} -gt 0 ]; then
    echo
    wine_run "$bound" "$job_bench" compare "$(z_path tests/fuzz/gate_seeds)" "${other[@]}"
  fi
else
  echo "sample benchmarks skipped: the EMF samples folder is absent ($samples)"
fi
echo
uptime
wine_run "$bound" "$job_bench" scale 150 2400 "$2"
echo
wine_run "$bound" "$job_bench" fonts 50
echo
wine_run "$bound" "$job_bench" memory
uptime
