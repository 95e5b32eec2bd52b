#!/usr/bin/env bash
# Sets up the machine, builds both trees and runs every test:
# the native tests (sanitizers on) and the Windows tests under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/setup.sh

cmake --preset host -DTALVERIN_WERROR=ON >/dev/null
cmake --build --preset host
ctest --preset host
bash scripts/fuzz.sh layout 20
bash scripts/fuzz.sh gate 60

cmake --preset win64 -DTALVERIN_WERROR=ON >/dev/null
cmake --build --preset win64

# The shared real-world EMF pages, where they are beside the project.
samples="$root/../shared/emf-samples"
if [ -d "$samples" ]; then
  export TALVERIN_EMF_SAMPLES="Z:$(cd "$samples" && pwd | tr / '\\')"
fi

# Windows tests: a virtual X display (message boxes are real windows), a fresh
# Wine prefix inside the build folder and one Wine server, stopped at the end.
xvfb-run -a -s "-screen 0 1280x1024x24" bash -c '
  set -euo pipefail
  source scripts/wine-env.sh
  trap wine_stop EXIT
  wine_start
  ctest --preset win64
'

# The short load test: bursts and a succession through the real programs.
bash scripts/load.sh --short
