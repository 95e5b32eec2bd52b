#!/usr/bin/env bash
# The fault test: print jobs through the real programs (vpsubmit -> vpagent ->
# preprocessor, progress.exe and tlvrdisp -> client) and end one process of
# the road abruptly at each point (agent before and after the pickup, in the
# conversion and in each kind of hand-over; converter; client in every mode;
# hung preprocessor; producer half-way; a job that ends its agent; the agent
# killed at random moments; a path stored again; a late event), and cut the
# power (every Wine process of the prefix and its server killed at once) in a
# burst of jobs and after a delivery. Prints a table per point: jobs
# delivered once, reported, lost silently, delivered twice, delivered broken
# without a report, falsely reported, taken back by a cut, what was left
# behind, and whether the next job works.
#
#   bash scripts/fault.sh            full run: 6 jobs per point, 3 cuts per
#                                    power-cut point (bursts of 8), 30 kills
#   bash scripts/fault.sh --short    2 jobs per point, 1 cut each (a burst of
#                                    6), 8 kills (a few minutes)
#   bash scripts/fault.sh --jobs 3 --points converter-ended,power-cut-burst
#                                    any other choice (options of tests/fault/faultrun.cpp)
#
# Fails (exit code 1) on any job lost silently, delivered twice, delivered
# broken without a report or falsely reported, anything left behind, a next
# job that does not work, or a point's own check. Needs the win64 build; uses
# a Wine prefix of its own (build/win64/faultprefix) and a display of its own,
# and ends both. The run is ended after TALVERIN_FAULT_TIMEOUT seconds
# (default 3600), which fails it.
#
# A power cut: faultrun.exe asks for it by writing C:\tlvr_fault\cut.request
# and waits. This script then kills every Wine process of the prefix and the
# server with SIGKILL, all in one call: nothing is saved, so the registry
# file is the one of the server's last periodic save (wineserver -k would
# save it first), while file data written before the cut stays. Then it
# starts the server again, as a machine that boots, and runs
# faultrun.exe --resume, which goes on where the cut found it.
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in
  --short) args=(--jobs 2 --cuts 1 --burst 6 --kills 8 --settle 60000 --strict) ;;
  "") args=(--jobs 6 --cuts 3 --burst 8 --kills 30 --settle 60000 --strict) ;;
  *) args=("$@") ;;
esac

source scripts/wine-env.sh
export WINEPREFIX="$TALVERIN_BUILD/faultprefix"

# The cut's own errors go to the standard error as it was (fd 3).
exec 3>&2
state="$WINEPREFIX/drive_c/tlvr_fault"
request="$state/cut.request"
registry="$WINEPREFIX/system.reg"

# Every Wine process of this prefix, the server among them: processes of a
# Wine program whose environment names the prefix (two processes in all, so
# that the cut comes as soon as it is asked for). Grep's status says
# nothing here: some entries of /proc cannot be read, or vanish meanwhile.
prefix_processes() {
  local environs
  environs=$(grep -l -s -z -x -F "WINEPREFIX=$WINEPREFIX" /proc/[0-9]*/environ || true)
  [ -n "$environs" ] || return 0
  # shellcheck disable=SC2086
  find ${environs//environ/exe} -maxdepth 0 -lname '/usr/lib/wine/*' -printf '%h\n' 2>/dev/null | cut -d/ -f3 || true
}

# Kills them all, again until none is left: a program that an agent started
# a moment before the first kill is not in the first list. Sets `killed`.
# (A killed child of this shell stays a zombie until the shell reaps it, so
# a process counts as gone once it is a zombie.)
kill_prefix() {
  local pids
  killed=0
  pids=$(prefix_processes)
  while [ -n "$pids" ]; do
    # shellcheck disable=SC2086
    kill -KILL $pids 2>/dev/null || true
    killed=$((killed + $(echo "$pids" | wc -w)))
    while ps -o stat= -p "$(echo "$pids" | paste -sd, -)" | grep -q -v '^Z'; do sleep 0.05; done
    pids=$(prefix_processes)
  done
}

# The request holds the Unix time at which faultrun.exe asked for the cut.
power_cut() {
  local before cut after
  before=$(stat -c %.3Y "$registry")
  cut=$(date +%s.%N)
  kill_prefix
  if [ "$killed" = 0 ]; then
    echo "fault.sh: no Wine process of $WINEPREFIX was found to cut" >&3
    exit 1
  fi
  after=$(stat -c %.3Y "$registry")
  echo "the driver killed $killed Wine processes and the server" \
    "$(awk -v c="$cut" -v a="$(cat "$request")" 'BEGIN { printf "%.2f", c - a }') s after the request;" \
    "the registry file was last written $(awk -v c="$cut" -v b="$before" 'BEGIN { printf "%.1f", c - b }') s before" \
    "the cut $([ "$after" = "$before" ] && echo "and not during it" || echo "and AGAIN DURING IT")" >>"$state/cuts.txt"
}

# Ends the server, and whatever a cut left of the prefix's processes.
finish() {
  wine_stop
  kill_prefix
  display_stop
}
trap finish EXIT
kill_prefix
display_start
wine_start
deadline=$(($(date +%s) + ${TALVERIN_FAULT_TIMEOUT:-3600}))

resume=
while :; do
  rm -f "$request"
  # shellcheck disable=SC2086
  "$WINELOADER" "$TALVERIN_BUILD/bin/faultrun.exe" "${args[@]}" --registry "$(z_path "$registry")" $resume &
  run=$!
  while kill -0 "$run" 2>/dev/null && [ ! -s "$request" ]; do
    if [ "$(date +%s)" -ge "$deadline" ]; then
      echo "fault.sh: the run did not end within ${TALVERIN_FAULT_TIMEOUT:-3600} s; ended" >&2
      exit 1
    fi
    sleep 0.02
  done
  if [ ! -s "$request" ]; then
    wait "$run"
    exit $?
  fi
  # Bash says so when a program it started is killed: not in the table.
  {
    power_cut
    wait "$run" || true
  } 2>/dev/null
  rm -f "$request"
  # The machine starts again.
  bounded -q 60 "the Wine server" "$WINESERVER" -p || exit 1
  bounded -q "$TALVERIN_WINEBOOT_TIMEOUT" "wineboot after the cut" "$WINELOADER" wineboot || true
  resume=--resume
done
