#!/usr/bin/env bash
# Counts how often Wine itself fails under the tests' way of running it:
#
#   bash scripts/wine-rates.sh starts [STARTS] [WORKERS]
#       starts start_probe.exe (an empty GUI program) STARTS times (default
#       20000), WORKERS at a time (default: the cores), each worker in a
#       prefix of its own with a persistent server, and counts the failed
#       starts: an exit code other than the probe's own, anything on stderr
#       (such as "failed to map the shared user data"), or no end within 60 s.
#       Starts that took over 5 s are counted apart (slow, not failed).
#       With TALVERIN_NO_PRELOADER=1 the loader is told that it has been
#       re-executed already (WINELOADERNOEXEC), so that the probe runs without
#       wine64-preloader even where it is installed: both ways can be counted
#       side by side, under the same load.
#   bash scripts/wine-rates.sh mutations [RUNS] [WORKERS]
#       runs the converter's mutation test (the Gate group's test of mutated
#       sample pages, 600 converter runs each) RUNS times (default 20), WORKERS
#       at a time (default 4), each as a group of its own, and counts the
#       converter runs that crashed or hung. TALVERIN_MUTATION_ONLY and
#       TALVERIN_MUTATION_REPEAT reach the test (one mutation, many times).
#
# WINEDEBUG is the tests' own (-all), where TALVERIN_RATES_WINEDEBUG does not
# name another (err+all shows why a start failed). Prints the counts per kind
# of failure, the time taken and the machine's load before and after. Needs the win64 build (and, for the mutation test,
# the shared EMF samples beside the project); each run's output is kept in
# build/win64/rates/<mode>. Every Wine server it starts is ended.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
source scripts/wine-env.sh
export WINEDEBUG=${TALVERIN_RATES_WINEDEBUG:-$WINEDEBUG}
mode=${1:?usage: wine-rates.sh starts|mutations [COUNT] [WORKERS]}
out="$TALVERIN_BUILD/rates/$mode${TALVERIN_NO_PRELOADER:+-without-preloader}"
rm -rf "$out"
mkdir -p "$out"

# start_worker N STARTS: one prefix and server, STARTS starts of the probe.
# Writes a line per failed start to N.failed, per slow start to N.slow, and
# the number of starts made to N.count.
start_worker() {
  local n=$1 starts=$2 i rc begin took
  local err="$out/$n.err"
  export WINEPREFIX="$out/prefix-$n"
  trap 'wine_stop; rm -rf "$WINEPREFIX"' EXIT
  : >"$out/$n.failed"
  : >"$out/$n.slow"
  wine_start || { echo "worker $n: no prefix" >>"$out/$n.failed"; return 1; }
  local direct=()
  [ -z "${TALVERIN_NO_PRELOADER:-}" ] || direct=(env WINELOADERNOEXEC=1)
  for ((i = 1; i <= starts; i++)); do
    begin=${EPOCHREALTIME/./}
    rc=0
    timeout -k 5 60 "${direct[@]}" "$WINELOADER" "$probe" >/dev/null 2>"$err" || rc=$?
    took=$((${EPOCHREALTIME/./} - begin))
    if [ "$rc" != 42 ] || [ -s "$err" ]; then
      echo "exit $rc: $(head -c 300 "$err" | tr '\n' ' ')[worker $n, start $i, $(date +%T)]" >>"$out/$n.failed"
    fi
    if [ "$took" -gt 5000000 ]; then echo "start $i: $((took / 1000)) ms" >>"$out/$n.slow"; fi
    echo "$i" >"$out/$n.count"
  done
}

# mutation_worker N RUNS: RUNS runs of the mutation test, one after another.
mutation_worker() {
  local n=$1 runs=$2 i
  for ((i = 1; i <= runs; i++)); do
    TALVERIN_GROUP_TIMEOUT=${TALVERIN_GROUP_TIMEOUT:-1800} bash scripts/wine-group.sh "$TALVERIN_BUILD" "rates-$n-$i" win_tests.exe \
      --gtest_filter=GateTest.MutatedSamplePagesNeitherCrashNorHangTheConverter >"$out/$n-$i.log" 2>&1 || true
  done
}

load() { cut -d' ' -f1-3 /proc/loadavg; }
preloader=without
if dpkg-query -W -f='${Status}' wine64-preloader 2>/dev/null | grep -q 'install ok installed'; then
  preloader=with
  [ -z "${TALVERIN_NO_PRELOADER:-}" ] || preloader="without (installed, passed over)"
fi
echo "wine-rates $mode: $(nproc) cores, load before $(load), $preloader wine64-preloader, WINEDEBUG=$WINEDEBUG"
wine_template
begin=$(date +%s)
case "$mode" in
  starts)
    total=${2:-20000}
    workers=${3:-$(nproc)}
    probe="$TALVERIN_BUILD/bin/start_probe.exe"
    [ -f "$probe" ] || { echo "wine-rates: $probe is missing (cmake --build --preset win64)" >&2; exit 1; }
    for ((n = 0; n < workers; n++)); do
      start_worker "$n" $(((total + n) / workers)) &
    done
    wait
    made=$(cat "$out"/*.count | awk '{ s += $1 } END { print s + 0 }')
    echo "starts: $made, failed: $(cat "$out"/*.failed | wc -l), slower than 5 s: $(cat "$out"/*.slow | wc -l)"
    # Alike failures counted together: the exit code and the message's start.
    sed 's/ *\[worker .*//; s/^\(exit [0-9]*: .\{0,100\}\).*/  \1/' "$out"/*.failed | sort | uniq -c | sort -rn
    ;;
  mutations)
    runs=${2:-20}
    workers=${3:-4}
    samples="$root/../shared/emf-samples"
    [ -d "$samples" ] || { echo "wine-rates: the EMF samples folder is absent ($samples)" >&2; exit 1; }
    TALVERIN_EMF_SAMPLES=$(z_path "$samples")
    export TALVERIN_EMF_SAMPLES
    for ((n = 0; n < workers; n++)); do
      mutation_worker "$n" $(((runs + n) / workers)) &
    done
    wait
    # Each test prints "<runs> runs of mutated pages ..." and, per kind,
    # "<kind> <n> runs: <c> crashed, <h> hung, <b> left a message box".
    cat "$out"/*.log | awk '
      / runs of mutated pages through / { tests++; runs += $1 }
      / runs: .* crashed, .* hung, / { for (i = 1; i < NF; i++) { if ($(i + 1) ~ /^crashed/) c += $i; if ($(i + 1) ~ /^hung/) h += $i } }
      END { printf "mutation tests: %d, converter runs: %d, crashed: %d, hung: %d\n", tests, runs, c, h }'
    echo "tests that failed: $(grep -L '^\[  PASSED  \] 1 test' "$out"/*.log | wc -l) (logs in $out)"
    grep -h -o 'mutation m[0-9_]*: exit code 0x[0-9A-F]*' "$out"/*.log | sed 's/.*exit code/  exit code/' | sort | uniq -c || true
    ;;
  *)
    echo "wine-rates: unknown mode '$mode' (starts or mutations)" >&2
    exit 2
    ;;
esac
echo "took $(($(date +%s) - begin)) s; load after $(load)"
