#!/usr/bin/env bash
# The sessions test: the agents of many users in one Wine prefix (one
# session, as on a terminal server), every user printing shared jobs and jobs
# of their own in one burst, all producers released at once. Prints, per run,
# a table per kind of job with a row per user (sent, refused, delivered once,
# twice, lost, to the wrong user, latency median and max) and each agent's
# threads, handles and private memory at its start and at rest after the burst.
#
#   bash scripts/sessions.sh             full run: 20 agents x 5 shared jobs each,
#                                        twice; 10 agents x 10 own jobs each, twice
#   bash scripts/sessions.sh --short     6 agents x 3 shared and 3 own jobs each,
#                                        all at once (scripts/test.sh)
#   bash scripts/sessions.sh --agents 50 --shared 5 --user 5 --runs 2
#                                        any other choice (options of
#                                        tests/sessions/sessionsrun.cpp), run
#                                        --runs times (default once)
#
# Fails (exit code 1) when any run has a job refused, lost, delivered twice or
# to the wrong user, a job left in a store, an agent that did not start,
# come to rest or end, or any report of an agent (the reports are listed in
# every run). Each run has a Wine prefix, server and display of
# its own (build/win64/sessionsprefix), all ended before the next run; a run
# is ended after TALVERIN_SESSIONS_TIMEOUT seconds (default 3600), which fails
# it. Needs the win64 build.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/wine-env.sh
case "${1:-}" in
  --short) runs=("--agents 6 --shared 3 --user 3 --no-reports") ;;
  "") runs=("--agents 20 --shared 5 --user 0 --no-reports" "--agents 20 --shared 5 --user 0 --no-reports"
            "--agents 10 --shared 0 --user 10 --no-reports" "--agents 10 --shared 0 --user 10 --no-reports") ;;
  *)
    count=1 args=(--no-reports)
    while [ $# -gt 0 ]; do
      if [ "$1" = --runs ] && [ $# -gt 1 ]; then count=$2; shift 2; else args+=("$1"); shift; fi
    done
    runs=()
    for _ in $(seq "$count"); do runs+=("${args[*]}"); done
    ;;
esac

# run ARGS...: one run of sessionsrun in a fresh prefix and display.
run() {
  (
    export WINEPREFIX="$TALVERIN_BUILD/sessionsprefix"
    trap 'wine_stop; display_stop' EXIT
    display_start
    wine_template
    wine_start
    wine_run "${TALVERIN_SESSIONS_TIMEOUT:-3600}" "$TALVERIN_BUILD/bin/sessionsrun.exe" --strict "$@"
  )
}

failed=0
for run_args in "${runs[@]}"; do
  read -ra options <<<"$run_args"
  echo "== sessionsrun ${options[*]}"
  begin=$(date +%s.%N)
  run "${options[@]}" || failed=1
  awk -v a="$begin" -v b="$(date +%s.%N)" 'BEGIN { printf "(run took %.1f s, prefix set-up included)\n", b - a }'
done
if [ "$failed" = 0 ]; then echo "sessions test: every run passed"; else echo "sessions test: FAILED"; fi
exit "$failed"
