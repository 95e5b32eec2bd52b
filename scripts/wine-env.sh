# shellcheck shell=bash
# Sourced by the scripts that run Windows programs: a Wine prefix of the
# project's own inside the build folder, never the user's own Wine setup.
: "${TALVERIN_BUILD:=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build/win64}"
export WINEPREFIX="$TALVERIN_BUILD/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINELOADER=/usr/lib/wine/wine64
export WINESERVER=/usr/lib/wine/wineserver64
# A booted prefix that wine_start copies instead of booting a new one
# (wine_template makes it). Exported, so that scripts started from here,
# which may set TALVERIN_BUILD anew, find the same one.
: "${TALVERIN_WINE_TEMPLATE:=$TALVERIN_BUILD/wine-template}"
export TALVERIN_WINE_TEMPLATE

# z_path PATH: the Windows path of a Linux file or folder (drive Z: is the
# root).
z_path() {
  local path
  path=$(realpath -m "$1")
  echo "Z:${path//\//\\}"
}

# bounded [-q] SECONDS WHAT COMMAND [ARGS...]: runs the command (with -q, its
# output to /dev/null), ended (and 10 s later killed) when it has not ended
# within SECONDS. A bound that runs out says so on stderr, naming WHAT, and
# gives 124; else the command's own exit code.
bounded() {
  local quiet='' rc=0
  if [ "$1" = -q ]; then quiet=1; shift; fi
  local seconds=$1 what=$2
  shift 2
  if [ -n "$quiet" ]; then
    timeout -k 10 "$seconds" "$@" >/dev/null 2>&1 || rc=$?
  else
    timeout -k 10 "$seconds" "$@" || rc=$?
  fi
  if [ "$rc" = 124 ] || [ "$rc" = 137 ]; then
    echo "wine: $what did not end within $seconds s; ended" >&2
    return 124
  fi
  return "$rc"
}

# How long a boot of a prefix and a wait for a server's end may take: a new
# prefix boots in about 4 s, a busy machine takes several times that.
: "${TALVERIN_WINEBOOT_TIMEOUT:=180}"

# Makes the template prefix once (kept until it is removed, or Wine changes):
# wineboot -i takes seconds, a copy of the result a fraction of one.
# Safe to call from several scripts at once.
wine_template() {
  local template=$TALVERIN_WINE_TEMPLATE version
  version=$(bounded 30 "wine64 --version" "$WINELOADER" --version)
  mkdir -p "$(dirname "$template")"
  (
    # Another caller may be making it: wait for that, within the bound.
    flock -w "$((2 * TALVERIN_WINEBOOT_TIMEOUT))" 9 || { echo "wine: the template prefix $template stayed locked" >&2; exit 1; }
    [ "$(cat "$template.ready" 2>/dev/null)" = "$version" ] && exit 0
    rm -rf "$template" "$template.ready"
    mkdir -p "$template"
    # No persistent server here: waiting for the server's own end makes sure
    # the registry is on disk before the template is used.
    # A boot that ends with an error may still have made the prefix (the
    # check of system.reg below); one that does not end fails here.
    local rc=0
    WINEPREFIX="$template" bounded -q "$TALVERIN_WINEBOOT_TIMEOUT" "wineboot -i of the template" \
      "$WINELOADER" wineboot -i || rc=$?
    [ "$rc" = 124 ] ||
      WINEPREFIX="$template" bounded -q "$TALVERIN_WINEBOOT_TIMEOUT" "the template's server" "$WINESERVER" -w || rc=$?
    if [ "$rc" = 124 ]; then
      WINEPREFIX="$template" wine_stop
      echo "wine: could not make the template prefix $template" >&2
      exit 1
    fi
    [ -f "$template/system.reg" ] || { echo "wine: could not make the template prefix $template" >&2; exit 1; }
    echo "$version" >"$template.ready"
  ) 9>"$template.lock"
}

# Copies the template into $WINEPREFIX. Program images (never written by
# Wine or by the tests) are hard links to the template's; every other file,
# the registry above all, is a copy of the prefix's own.
wine_copy_template() {
  local template=$TALVERIN_WINE_TEMPLATE
  local images=(--exclude='*.dll' --exclude='*.exe' --exclude='*.drv' --exclude='*.sys' --exclude='*.ocx'
    --exclude='*.cpl' --exclude='*.acm' --exclude='*.tlb' --exclude='*.ax' --exclude='*.ds' --exclude='*.nls')
  mkdir -p "$WINEPREFIX"
  tar -C "$template" "${images[@]}" -cf - . | tar -C "$WINEPREFIX" -xf -
  cp -al -n "$template/." "$WINEPREFIX/"
}

# A fresh prefix (a copy of the template where there is one) and one
# persistent server for the whole run, so that every Wine process starts in
# milliseconds. The server is up before the boot starts (wineserver -p
# returns once it listens), so that the boot cannot start a server of its
# own. Fails, having ended the prefix's server, when the server or the boot
# does not come up within its bound (an error of either is left to the
# programs that follow, as a boot's errors are often harmless).
wine_start() {
  local boot=(wineboot -i) rc=0
  rm -rf "$WINEPREFIX"
  mkdir -p "$WINEPREFIX"
  if [ -f "$TALVERIN_WINE_TEMPLATE.ready" ]; then
    wine_copy_template
    # The services a booted session has (a copied prefix is booted, its
    # session not): without them the first program start may stall.
    boot=(wineboot)
  fi
  bounded -q 60 "the Wine server" "$WINESERVER" -p || rc=$?
  [ "$rc" = 124 ] || bounded -q "$TALVERIN_WINEBOOT_TIMEOUT" "${boot[*]} in $WINEPREFIX" "$WINELOADER" "${boot[@]}" || rc=$?
  if [ "$rc" = 124 ]; then
    wine_stop
    return 1
  fi
}

# wine_run SECONDS PROGRAM [ARGS...]: a Windows program under Wine, ended
# when it has not ended within SECONDS (see bounded).
wine_run() {
  local seconds=$1
  shift
  bounded "$seconds" "${1##*/}" "$WINELOADER" "$@"
}

# Ends the server and every Wine process of the prefix, within a bound each.
wine_stop() {
  bounded -q 30 "wineserver -k" "$WINESERVER" -k || true
  bounded -q 30 "the end of the Wine server" "$WINESERVER" -w || true
}

# A virtual X display of its own (message boxes, windows and the clipboard
# are real): Xvfb picks a free display number itself, so that any number of
# callers may start one at once. Sets DISPLAY; display_stop ends it. Every
# Wine program that draws is a client of the display: 2048 of them may be
# connected at once (Xvfb's default of 256 is too few for a burst of a hundred
# producers with their agents, helpers and clients).
display_start() {
  local fd_file
  fd_file=$(mktemp)
  Xvfb -displayfd 1 -screen 0 1280x1024x24 -nolisten tcp -maxclients 2048 >"$fd_file" 2>/dev/null &
  TALVERIN_XVFB_PID=$!
  for _ in $(seq 100); do
    [ -s "$fd_file" ] && break
    kill -0 "$TALVERIN_XVFB_PID" 2>/dev/null || break
    sleep 0.05
  done
  local number
  number=$(head -n 1 "$fd_file")
  rm -f "$fd_file"
  [ -n "$number" ] || { echo "display: Xvfb did not start" >&2; return 1; }
  export DISPLAY=":$number"
}

display_stop() {
  [ -n "${TALVERIN_XVFB_PID:-}" ] || return 0
  kill "$TALVERIN_XVFB_PID" 2>/dev/null || true
  wait "$TALVERIN_XVFB_PID" 2>/dev/null || true
  TALVERIN_XVFB_PID=
}
