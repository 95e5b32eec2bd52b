#!/usr/bin/env bash
# Builds the Windows programs and runs the page-extraction benchmark under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" != "--inside-display" ]; then
  bash scripts/setup.sh
  cmake --preset win64 >/dev/null
  cmake --build --preset win64
  exec xvfb-run -a -s "-screen 0 1280x1024x24" bash "$0" --inside-display
fi
source scripts/wine-env.sh
trap wine_stop EXIT
wine_start
"$WINELOADER" "$TALVERIN_BUILD/bin/extract_bench.exe" "${2:-20}"
