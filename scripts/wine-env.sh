# Sourced by the scripts that run Windows programs: a Wine prefix of the
# project's own inside the build folder, never the user's own Wine setup.
: "${TALVERIN_BUILD:=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build/win64}"
export WINEPREFIX="$TALVERIN_BUILD/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINELOADER=/usr/lib/wine/wine64
export WINESERVER=/usr/lib/wine/wineserver64

# A fresh prefix and one persistent server for the whole run, so that every
# Wine process starts in milliseconds.
wine_start() {
  rm -rf "$WINEPREFIX"
  mkdir -p "$WINEPREFIX"
  "$WINESERVER" -p >/dev/null 2>&1 &
  "$WINELOADER" wineboot -i >/dev/null 2>&1 || true
}

# Ends the server and every Wine process of the prefix.
wine_stop() {
  "$WINESERVER" -k >/dev/null 2>&1 || true
  "$WINESERVER" -w >/dev/null 2>&1 || true
}
