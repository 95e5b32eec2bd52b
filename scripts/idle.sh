#!/usr/bin/env bash
# What an idle agent costs: its voluntary context switches (wake-ups) per
# second over a minute, read from /proc, with its Wine server's beside them.
#
#   bash scripts/idle.sh [BIN [SECONDS]]   BIN: the folder of vpagent.exe (default build/win64/bin)
#
# Runs in a Wine prefix of its own (build/win64/idleprefix) and ends it.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" != --inside-display ]; then
  bin=$(cd "${1:-build/win64/bin}" && pwd)
  exec xvfb-run -a -s "-screen 0 1280x1024x24" bash "$0" --inside-display "$bin" "${2:-60}"
fi
bin=$2 seconds=$3
source scripts/wine-env.sh
export WINEPREFIX="$TALVERIN_BUILD/idleprefix"
trap wine_stop EXIT
wine_start

# The process of this prefix running PROGRAM (other prefixes may run theirs).
mine() {
  local pid
  for pid in $(pgrep -f "$1"); do
    if tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qx "WINEPREFIX=$WINEPREFIX"; then
      echo "$pid"
      return 0
    fi
  done
}
# The voluntary context switches of every thread of a process.
switches() {
  cat /proc/"$1"/task/*/status 2>/dev/null | awk '/^voluntary_ctxt_switches/ { n += $2 } END { print n + 0 }'
}

"$WINELOADER" "$bin/vpsubmit.exe" --install >/dev/null
"$WINELOADER" reg add 'HKLM\Software\TALVERIN' /v Log /t REG_DWORD /d 1 /f >/dev/null
rm -f "$WINEPREFIX/drive_c/vp_log.txt"
"$WINELOADER" "$bin/vpagent.exe" >/dev/null 2>&1 &
for _ in $(seq 200); do
  iconv -f UTF-16 -t UTF-8 "$WINEPREFIX/drive_c/vp_log.txt" 2>/dev/null | grep -q "Waiting for events" && break
  sleep 0.1
done
agent=$(mine vpagent.exe)
server=$(mine wineserver)
if [ -z "$agent" ] || [ -z "$server" ]; then
  echo "idle: the agent or its server cannot be found" >&2
  exit 1
fi
sleep 5 # the start-up has settled
a0=$(switches "$agent") s0=$(switches "$server")
sleep "$seconds"
a1=$(switches "$agent") s1=$(switches "$server")
awk -v a=$((a1 - a0)) -v s=$((s1 - s0)) -v t="$seconds" -v bin="$bin" 'BEGIN {
  printf "idle agent (%s): %d wake-ups in %d s, %.3f a second; its Wine server: %d, %.3f a second\n", bin, a, t, a / t, s, s / t }'
"$WINELOADER" "$bin/vpsubmit.exe" --kill >/dev/null
