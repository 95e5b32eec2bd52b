#!/usr/bin/env bash
# The load test: print jobs through the real programs (vpsubmit -> vpagent ->
# progress.exe and tlvrdisp -> tlvrclient) in every transfer mode and print,
# per mode, the jobs delivered once, lost and delivered twice, the latency
# and the agent's handle count and private memory.
#
#   bash scripts/load.sh            full run: a burst of 50 producers at once,
#                                   200 in a row and 1,000 one after another
#   bash scripts/load.sh --short    a burst of 20 and 200 in a row (scripts/test.sh)
#   bash scripts/load.sh --burst 0 --row 50 --modes clipboard --log
#                                   any other choice (options of tests/load/loadrun.cpp)
#
# Both fail (exit code 1) on any lost or twice-delivered job, a failed
# producer or a growing handle count. Needs the win64 build; uses a Wine
# prefix of its own (build/win64/loadprefix) and ends its Wine server.
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in
  --short) args="--burst 20 --row 200 --long 0 --strict" ;;
  "") args="--burst 50 --row 200 --long 1000 --strict" ;;
  *) args="$*" ;;
esac
# A display of its own, and a prefix copied from the template prefix.
bash -c '
  set -euo pipefail
  source scripts/wine-env.sh
  export WINEPREFIX="$TALVERIN_BUILD/loadprefix"
  trap "wine_stop; display_stop" EXIT
  display_start
  wine_template
  wine_start
  "$WINELOADER" "$TALVERIN_BUILD/bin/loadrun.exe" '"$args"'
'
