#!/usr/bin/env bash
# The main job on the embedded sample: sets up the machine, builds the
# programs, prepares a Wine environment of the project's own (printer
# TALVERIN, settings), starts the agent, prints samples/letter.txt through the
# job producer and shows what the client application received: the text and
# a screenshot of its window. Ends every process it started; a Wine program
# that does not end within its bound fails the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

if [ "${1:-}" != "--inside-display" ]; then
  bash scripts/setup.sh
  cmake --preset win64 >/dev/null
  cmake --build --preset win64
  exec xvfb-run -a -s "-screen 0 1280x1024x24" bash "$0" --inside-display
fi

source scripts/wine-env.sh
trap wine_stop EXIT
wine_start
bin="$TALVERIN_BUILD/bin"
out="$root/build/demo"
mkdir -p "$out"
win() { wine_run 120 "$@"; }
winpath() { win winepath -w "$1" 2>/dev/null; }
reg() { win reg add "$1" /v "$2" /t "$3" /d "$4" /f >/dev/null; }

echo "demo: installing the printer TALVERIN and the settings"
win "$bin/vpsubmit.exe" --install
received='C:\demo_received.txt'
reg 'HKLM\Software\TALVERIN' Log REG_DWORD 1
reg 'HKLM\Software\TALVERIN' 'Transfer Mode' REG_DWORD 0
reg 'HKLM\Software\TALVERIN' 'Client Application' REG_SZ "\"$(winpath "$bin/tlvrclient.exe")\" --record $received"
reg 'HKLM\Software\TALVERIN\Defaults' 'TXT: Enabled' REG_DWORD 1
reg 'HKLM\Software\TALVERIN\Defaults' 'TXT: Encoding' REG_DWORD 2
reg 'HKLM\Software\TALVERIN\Defaults' 'TXT: Keep formatting' REG_DWORD 1

echo "demo: starting the agent"
wine_run 600 "$bin/vpagent.exe" &
for _ in $(seq 50); do
  grep -q . "$WINEPREFIX/drive_c/vp_log.txt" 2>/dev/null && break
  sleep 0.1
done
sleep 0.5

echo "demo: printing samples/letter.txt"
win "$bin/vpsubmit.exe" "$(winpath "$root/samples/letter.txt")"

record="$WINEPREFIX/drive_c/demo_received.txt"
for _ in $(seq 300); do
  [ -s "$record" ] && break
  sleep 0.2
done
if [ ! -s "$record" ]; then
  echo "demo: the client received nothing; the agent's log:" >&2
  iconv -f UTF-16 -t UTF-8 "$WINEPREFIX/drive_c/vp_log.txt" >&2 || true
  exit 1
fi
sleep 1
echo "demo: the client received: $(cat "$record")"
job=$(sed 's/^[a-z]* [0-9]* //' "$record" | tr -d '\r')
jobfile=$(win winepath -u "$job" 2>/dev/null)
# The producer writes job files in UTF-16 (with a byte order mark).
jobtext=$(iconv -f UTF-16 -t UTF-8 "$jobfile" | tr -d '\r')
echo "demo: the job description file ($job):"
printf '  %s\n' "${jobtext//$'\n'/$'\n'  }"
txt=$(win winepath -u "$(grep '^File0=' <<<"$jobtext" | head -1 | cut -d= -f2-)" 2>/dev/null)
echo "demo: the text the client shows ($txt):"
sed '1s/^\xEF\xBB\xBF//; s/^/  | /' "$txt" | tr -d '\r'
if command -v import >/dev/null; then
  import -window root "$out/client.png" 2>/dev/null && echo "demo: screenshot of the client window: $out/client.png"
fi
echo "demo: the agent's log:"
iconv -f UTF-16 -t UTF-8 "$WINEPREFIX/drive_c/vp_log.txt" | sed 's/^/  /' | tr -d '\r'
win "$bin/vpsubmit.exe" --kill >/dev/null
wait || true
echo "demo: done"
