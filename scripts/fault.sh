#!/usr/bin/env bash
# The fault test: print jobs through the real programs (vpsubmit -> vpagent ->
# preprocessor, progress.exe and tlvrdisp -> client) and end one process of
# the road abruptly at each point (agent before and after the pickup, in the
# conversion and in each kind of hand-over; converter; client in every mode;
# hung preprocessor; producer half-way). Prints a table per point: jobs
# delivered once, reported, lost silently, delivered twice, delivered broken
# without a report, what was left behind, and whether the next job works.
#
#   bash scripts/fault.sh            full run: 6 jobs per point
#   bash scripts/fault.sh --short    2 jobs per point (a few minutes)
#   bash scripts/fault.sh --jobs 3 --points converter-ended,client-ended-clipboard
#                                    any other choice (options of tests/fault/faultrun.cpp)
#
# Fails (exit code 1) on any job lost silently, delivered twice or delivered
# broken without a report, anything left behind, or a next job that does not
# work. Needs the win64 build; uses a Wine prefix of its own
# (build/win64/faultprefix) and a display of its own, and ends both. The run
# is ended after TALVERIN_FAULT_TIMEOUT seconds (default 3600), which fails it.
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in
  --short) args=(--jobs 2 --settle 15000 --strict) ;;
  "") args=(--jobs 6 --settle 20000 --strict) ;;
  *) args=("$@") ;;
esac
source scripts/wine-env.sh
export WINEPREFIX="$TALVERIN_BUILD/faultprefix"
trap 'wine_stop; display_stop' EXIT
display_start
wine_start
wine_run "${TALVERIN_FAULT_TIMEOUT:-3600}" "$TALVERIN_BUILD/bin/faultrun.exe" "${args[@]}"
