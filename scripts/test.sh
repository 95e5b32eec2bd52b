#!/usr/bin/env bash
# Sets up the machine, builds both trees and runs every test: the lint of the
# scripts, C++ sources and text files, clang-tidy on the shipped sources,
# the native tests (sanitizers on), the two short fuzz
# runs, the Windows test groups under Wine, the short load test, the short
# fault test and the short sessions test.
#
# The parts run side by side where they do not depend on each other: the lint
# and the fuzz runs from the start, the two builds at once, then the native
# tests, the Windows groups (each in a Wine prefix, server and display of its
# own, as many at a time as there are cores), the load, fault and sessions
# tests and clang-tidy; on fewer than 6 cores these last run one after
# another. Each part writes to its own log (build/test-logs/<part>.log); the
# logs are printed one after another at the end, then a table of the parts
# with their times. The exit code is 1 when any part failed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)
logs="$root/build/test-logs"
start=$(date +%s.%N)

rm -rf "$logs"
mkdir -p "$logs" build/win64

# The shared real-world EMF pages, where they are beside the project.
samples="$root/../shared/emf-samples"
if [ -d "$samples" ]; then
  samples=$(cd "$samples" && pwd)
  export TALVERIN_EMF_SAMPLES="Z:${samples//\//\\}"
fi

# part NAME COMMAND...: runs the command with its output in NAME's log and
# notes its status and times; returns its status.
part() {
  local name=$1 begin rc
  shift
  begin=$(date +%s.%N)
  set +e
  "$@" >"$logs/$name.log" 2>&1 </dev/null
  rc=$?
  set -e
  echo "$rc $begin $(date +%s.%N)" >"$logs/$name.status"
  return "$rc"
}
skipped() { echo "skipped $(date +%s.%N) $(date +%s.%N)" >"$logs/$1.status"; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", a - b }'; }

if ! part setup bash scripts/setup.sh; then
  cat "$logs/setup.log"
  exit 1
fi

host_tree() {
  if part host-build bash -c 'cmake --preset host -DTALVERIN_WERROR=ON >/dev/null && cmake --build --preset host'; then
    part host-tests ctest --preset host -j "$jobs" || true
  else
    skipped host-tests
  fi
}

# clang-tidy reads both builds' compile commands: the native one's are
# written when its build starts.
tidy_part() {
  while [ ! -f "$logs/host-build.status" ]; do sleep 1; done
  part tidy bash scripts/tidy.sh "$jobs"
}

windows_tree() {
  if part win-build bash -c 'cmake --preset win64 -DTALVERIN_WERROR=ON >/dev/null && cmake --build --preset win64'; then
    if [ "$jobs" -ge 6 ]; then
      tidy_part &
      part win-groups ctest --preset win64 -j "$jobs" &
      part load-test bash scripts/load.sh --short &
      part fault-test bash scripts/fault.sh --short &
      part sessions-test bash scripts/sessions.sh --short &
      wait
    else
      # Fewer cores: the Windows parts one after another, each with every
      # core. Side by side they starve each other, and the timed waits of
      # the tests (a job in a minute, an agent started in half of one) run
      # out for want of a processor, not for a fault.
      part win-groups ctest --preset win64 -j "$jobs" || true
      part load-test bash scripts/load.sh --short || true
      part fault-test bash scripts/fault.sh --short || true
      part sessions-test bash scripts/sessions.sh --short || true
      tidy_part || true
    fi
  else
    skipped tidy
    skipped win-groups
    skipped load-test
    skipped fault-test
    skipped sessions-test
  fi
}

part lint bash scripts/lint.sh &
part fuzz-layout bash scripts/fuzz.sh layout 20 &
part fuzz-gate bash scripts/fuzz.sh gate 60 &
# The template prefix the Windows groups copy needs no build.
part wine-template bash scripts/wine-group.sh --template build/win64 &
host_tree &
windows_tree &
set +e
wait
set -e

order=(setup lint wine-template host-build win-build host-tests tidy fuzz-layout fuzz-gate win-groups load-test fault-test sessions-test)
failed=0
for name in "${order[@]}"; do
  echo
  echo "======== $name ========"
  cat "$logs/$name.log" 2>/dev/null || true
done
echo
echo "======== summary ($jobs cores; logs in $logs) ========"
printf '%-14s %-8s %8s %8s\n' part result 'from s' 'took s'
for name in "${order[@]}"; do
  read -r rc begin end <"$logs/$name.status" || { rc=missing begin=$start end=$start; }
  case "$rc" in
    0) result=passed ;;
    skipped) result=skipped; failed=1 ;;
    *) result="FAILED"; failed=1 ;;
  esac
  printf '%-14s %-8s %8s %8s\n' "$name" "$result" "$(seconds "$begin" "$start")" "$(seconds "$end" "$begin")"
done
printf '%-14s %-8s %8s %8s\n' total "$([ $failed = 0 ] && echo passed || echo FAILED)" '' "$(seconds "$(date +%s.%N)" "$start")"
exit "$failed"
