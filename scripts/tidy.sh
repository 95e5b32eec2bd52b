#!/usr/bin/env bash
# Runs clang-tidy with the tree's .clang-tidy checks on the shipped programs'
# sources: the platform-free files as the native build compiles them, and
# every other file as the mingw-w64 build compiles it (clang reads the
# Windows headers of mingw-w64; the C++ library headers of its GCC are named
# for it, as clang does not find them by itself). Any finding is an error.
# Needs both builds configured (their compile_commands.json).
#
#   bash scripts/tidy.sh [jobs]      (default: one per core)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${1:-$(nproc)}
shipped='/(agent|common|converter|producer|progress|stopper|samples)/'

# files BUILD: the shipped sources the build compiles.
files() {
  python3 - "$1/compile_commands.json" "$(pwd)" "$shipped" <<'EOF'
import json, re, sys
entries = json.load(open(sys.argv[1]))
root, pattern = sys.argv[2], re.compile(sys.argv[3])
for f in sorted({e["file"] for e in entries}):
    if f.startswith(root + "/") and pattern.search(f[len(root):]):
        print(f)
EOF
}

for build in build/host build/win64; do
  if [ ! -f "$build/compile_commands.json" ]; then
    echo "tidy: $build is not configured (cmake --preset ${build#build/})" >&2
    exit 1
  fi
done

failed=0
mapfile -t host < <(files build/host)
run-clang-tidy-14 -quiet -j "$jobs" -p build/host "${host[@]}" || failed=1

gcc=$(dirname "$(x86_64-w64-mingw32-g++-posix -print-libgcc-file-name)")
mapfile -t windows < <(files build/win64 | grep -vxF -f <(printf '%s\n' "${host[@]}"))
run-clang-tidy-14 -quiet -j "$jobs" -p build/win64 \
  -extra-arg="-isystem$gcc/include/c++" -extra-arg="-isystem$gcc/include/c++/x86_64-w64-mingw32" \
  -extra-arg="-isystem$gcc/include/c++/backward" "${windows[@]}" || failed=1

if [ "$failed" = 0 ]; then
  echo "tidy: ${#host[@]} platform-free and ${#windows[@]} Windows sources clean"
else
  echo "tidy: findings above" >&2
fi
exit "$failed"
