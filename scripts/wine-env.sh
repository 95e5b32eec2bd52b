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

# Makes the template prefix once (kept until it is removed, or Wine changes):
# wineboot -i takes seconds, a copy of the result a fraction of one.
# Safe to call from several scripts at once.
wine_template() {
  local template=$TALVERIN_WINE_TEMPLATE version
  version=$("$WINELOADER" --version 2>/dev/null)
  mkdir -p "$(dirname "$template")"
  (
    flock 9
    [ "$(cat "$template.ready" 2>/dev/null)" = "$version" ] && exit 0
    rm -rf "$template" "$template.ready"
    mkdir -p "$template"
    # No persistent server here: waiting for the server's own end makes sure
    # the registry is on disk before the template is used.
    WINEPREFIX="$template" "$WINELOADER" wineboot -i >/dev/null 2>&1 || true
    WINEPREFIX="$template" "$WINESERVER" -w >/dev/null 2>&1 || true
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
# milliseconds.
wine_start() {
  rm -rf "$WINEPREFIX"
  if [ -f "$TALVERIN_WINE_TEMPLATE.ready" ]; then
    wine_copy_template
    "$WINESERVER" -p >/dev/null 2>&1 &
    # The services a booted session has (a copied prefix is booted, its
    # session not): without them the first program start may stall.
    "$WINELOADER" wineboot >/dev/null 2>&1 || true
  else
    mkdir -p "$WINEPREFIX"
    "$WINESERVER" -p >/dev/null 2>&1 &
    "$WINELOADER" wineboot -i >/dev/null 2>&1 || true
  fi
}

# Ends the server and every Wine process of the prefix.
wine_stop() {
  "$WINESERVER" -k >/dev/null 2>&1 || true
  "$WINESERVER" -w >/dev/null 2>&1 || true
}

# A virtual X display of its own (message boxes, windows and the clipboard
# are real): Xvfb picks a free display number itself, so that any number of
# callers may start one at once. Sets DISPLAY; display_stop ends it.
display_start() {
  local fd_file
  fd_file=$(mktemp)
  Xvfb -displayfd 1 -screen 0 1280x1024x24 -nolisten tcp >"$fd_file" 2>/dev/null &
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
