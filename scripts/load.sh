#!/usr/bin/env bash
# The load test: print jobs through the real programs (vpsubmit -> vpagent ->
# progress.exe and tlvrdisp -> tlvrclient) in every transfer mode and print,
# per mode, the jobs delivered once, lost and delivered twice, the latency
# and the agent's handle count and private memory.
#
#   bash scripts/load.sh            full run: a burst of 50 producers at once,
#                                   200 in a row and 1,000 one after another
#   bash scripts/load.sh --short    a burst of 20 and 60 in a row (scripts/test.sh)
#   bash scripts/load.sh --burst 0 --row 50 --modes clipboard --log
#                                   any other choice (options of tests/load/loadrun.cpp)
#
# Both fail (exit code 1) on any lost or twice-delivered job, a failed
# producer or a growing handle count. The two fixed runs take the three modes
# side by side, each in a Wine prefix, server and display of its own
# (build/win64/loadprefix-<mode>), and print each mode's figures in turn.
# Needs the win64 build; ends every Wine server and display it started. Each
# run is ended after TALVERIN_LOAD_TIMEOUT seconds (default 3600), which
# fails it.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/wine-env.sh
modes=(commandline copydata clipboard)
case "${1:-}" in
  --short) args=(--burst 20 --row 60 --long 0 --strict) ;;
  "") args=(--burst 50 --row 200 --long 1000 --strict) ;;
  *) args=("$@") modes=(all) ;;
esac

# run MODE ARGS...: loadrun in a prefix and display of its own, for one mode
# or all.
run() {
  local mode=$1
  shift
  [ "$mode" = all ] || set -- "$@" --modes "$mode"
  (
    export WINEPREFIX="$TALVERIN_BUILD/loadprefix-$mode"
    trap 'wine_stop; display_stop' EXIT
    display_start
    wine_template
    wine_start
    wine_run "${TALVERIN_LOAD_TIMEOUT:-3600}" "$TALVERIN_BUILD/bin/loadrun.exe" "$@"
  )
}

if [ "${modes[0]}" = all ]; then
  run all "${args[@]}"
  exit
fi
logs=build/win64/load-logs
mkdir -p "$logs"
for mode in "${modes[@]}"; do
  run "$mode" "${args[@]}" >"$logs/$mode.log" 2>&1 &
done
failed=0
for _ in "${modes[@]}"; do
  wait -n || failed=1
done
for mode in "${modes[@]}"; do cat "$logs/$mode.log"; done
if [ "$failed" = 0 ]; then echo "load test: every mode passed"; else echo "load test: FAILED"; fi
exit "$failed"
