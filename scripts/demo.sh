#!/usr/bin/env bash
# Sets up the machine, builds the Windows programs and runs the agent in a
# prepared Wine environment of the project's own, then ends everything.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" != "--inside-display" ]; then
  bash scripts/setup.sh
  cmake --preset win64 >/dev/null
  cmake --build --preset win64
fi

run() {
  set -euo pipefail
  source scripts/wine-env.sh
  trap wine_stop EXIT
  wine_start
  bin="$TALVERIN_BUILD/bin"
  "$WINELOADER" reg add 'HKLM\Software\TALVERIN' /v Log /t REG_DWORD /d 1 /f >/dev/null
  echo "demo: starting vpagent.exe"
  "$WINELOADER" "$bin/vpagent.exe" &
  sleep 2
  echo "demo: the agent's log (C:\\vp_log.txt):"
  iconv -f UTF-16 -t UTF-8 "$WINEPREFIX/drive_c/vp_log.txt" | sed 's/^/  /'
}
if [ "${1:-}" = "--inside-display" ] || [ -n "${DISPLAY:-}" ]; then
  run
else
  xvfb-run -a -s "-screen 0 1280x1024x24" bash "$0" --inside-display
fi
