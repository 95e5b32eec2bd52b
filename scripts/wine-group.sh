#!/usr/bin/env bash
# Runs one group of Windows tests apart from every other (the CTest entries
# win.<group> call it), so that groups can run side by side:
#
#   wine-group.sh BUILD_DIR GROUP PROGRAM.exe [ARGS...]
#       a prefix of the group's own (a copy of the template prefix), its own
#       Wine server, its own X display, and its own copy of the programs
#       (tests put stand-ins beside them); runs PROGRAM.exe from that copy
#   wine-group.sh --display BUILD_DIR GROUP COMMAND [ARGS...]
#       only a display of its own, for a test that makes its prefix itself
#   wine-group.sh --template BUILD_DIR
#       makes the template prefix, where it is not there yet (CTest fixture)
#
# Everything lives in BUILD_DIR/groups/GROUP; a group's prefix and server
# and its display end on every way out. The group's folder is removed when it
# passed and kept for a look when it failed.
set -euo pipefail
scripts=$(cd "$(dirname "$0")" && pwd)

mode=wine
case "${1:-}" in
  --display) mode=display; shift ;;
  --template) mode=template; shift ;;
esac
TALVERIN_BUILD=$(cd "${1:?usage: wine-group.sh [--display|--template] BUILD_DIR GROUP COMMAND...}" && pwd)
export TALVERIN_BUILD
# shellcheck source=wine-env.sh
source "$scripts/wine-env.sh"
if [ "$mode" = template ]; then
  wine_template
  exit 0
fi
group=${2:?group name}
shift 2

# A group that hangs is ended here, before CTest's own time-out would kill
# this script without its clean-up. A group takes a few minutes alone; the
# bound is for a machine of two cores that runs the whole test command.
bound=${TALVERIN_GROUP_TIMEOUT:-1740}

dir="$TALVERIN_BUILD/groups/$group"
rm -rf "$dir"
mkdir -p "$dir"
export WINEPREFIX="$dir/prefix"
started=
# shellcheck disable=SC2317 # run by the EXIT trap
finish() {
  local rc=$?
  if [ -n "$started" ]; then wine_stop; fi
  display_stop
  if [ "$rc" = 0 ]; then rm -rf "$dir"; fi
  exit "$rc"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

display_start
if [ "$mode" = display ]; then
  timeout -k 10 "$bound" "$@" &
  set +e
  wait $! # an interrupt reaches the trap at once
  rc=$?
  set -e
  [ "$rc" != 124 ] || echo "wine-group: $group did not end within $bound s; ended (TALVERIN_GROUP_TIMEOUT)" >&2
  exit "$rc"
fi

started=1
wine_start
cp -a "$TALVERIN_BUILD/bin" "$dir/bin"
program=$1
shift
timeout -k 10 "$bound" "$WINELOADER" "$dir/bin/$program" "$@" &
set +e
wait $!
rc=$?
set -e
[ "$rc" != 124 ] || echo "wine-group: $group did not end within $bound s; ended (TALVERIN_GROUP_TIMEOUT)" >&2
exit "$rc"
