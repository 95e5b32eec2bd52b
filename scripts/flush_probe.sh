#!/usr/bin/env bash
# What RegFlushKey, FlushFileBuffers and a written-through MoveFileExW ask of
# the system under Wine: runs tests/tools/flush_probe.exe with the client
# process and the Wine server traced (strace), and prints the system calls
# each made between the probe's markers.
#
#   bash scripts/flush_probe.sh
set -euo pipefail
cd "$(dirname "$0")/.."
command -v strace >/dev/null || { echo "flush_probe: strace is needed (apt-get install strace)" >&2; exit 1; }
source scripts/wine-env.sh
export WINEPREFIX="$TALVERIN_BUILD/flushprefix"
trap wine_stop EXIT
wine_start
trace=$(mktemp -d)
# The server of this prefix (other prefixes may have theirs running).
server=""
for pid in $(pgrep -f wineserver); do
  if tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qx "WINEPREFIX=$WINEPREFIX"; then server=$pid; fi
done
[ -n "$server" ] || { echo "flush_probe: the prefix's Wine server is not found" >&2; exit 1; }
calls=fsync,fdatasync,sync,syncfs,sync_file_range,msync,rename,renameat,renameat2,newfstatat
strace -f -tt -e trace="$calls" -p "$server" -o "$trace/server.txt" &
tracer=$!
sleep 1  # the tracer is attached
strace -f -tt -e trace="$calls" -o "$trace/client.txt" "$WINELOADER" "$TALVERIN_BUILD/bin/flush_probe.exe"
kill "$tracer" 2>/dev/null || true
wait "$tracer" 2>/dev/null || true
for call in RegFlushKey FlushFileBuffers MoveFileEx; do
  for who in client server; do
    echo "== $call: the system calls of the $who"
    begin=$(grep -m1 "flush_probe_mark_${call}_begin" "$trace/client.txt" | awk '{ print $2 }')
    end=$(grep "flush_probe_mark_${call}_end" "$trace/client.txt" | tail -n 1 | awk '{ print $2 }')
    awk -v b="$begin" -v e="$end" '$2 > b && $2 < e && !/newfstatat/' "$trace/$who.txt" | sed 's/^/   /' | grep . ||
      echo "   (none)"
  done
done
echo "== the Wine server's syncs and renames during the whole run (the registry is saved by a rename)"
grep -v newfstatat "$trace/server.txt" | sed 's/^/   /' | grep . || echo "   (none)"
rm -rf "$trace"
