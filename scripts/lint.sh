#!/usr/bin/env bash
# Checks the tree without building it (a few seconds):
#  - shellcheck, at every level down to style, on the shell scripts in the
#    folders named in `checked` below: the *.sh files and the files whose
#    first line names bash or sh;
#  - the C++ sources against .clang-format (clang-format-14, no change
#    allowed);
#  - the tracked text files against .editorconfig: valid UTF-8, Unix line
#    ends, a final newline, no blanks at line ends, no tab indentation.
# The C++ checks that need a build (clang-tidy) are in scripts/tidy.sh.
# Lists each fault and exits 1 when there is any.
set -euo pipefail
cd "$(dirname "$0")/.."

# The folders whose scripts shellcheck reads.
checked=(scripts .ci)
failed=0
fault() {
  echo "lint: $*"
  failed=1
}

# Tracked files and new ones not yet added, as they are in the working
# tree. One process per check over all files: a loaded machine forks slowly.
export LC_ALL=C.UTF-8
mapfile -t files < <(git ls-files --cached --others --exclude-standard | sort -u | while read -r f; do
  [ -f "$f" ] && echo "$f"
done)
mapfile -t scripts < <(git ls-files --cached --others --exclude-standard -- "${checked[@]}" | sort -u |
  xargs -r awk 'FNR == 1 { if (FILENAME ~ /\.sh$/ || /^#!(\/usr\/bin\/env |\/bin\/)(ba)?sh/) print FILENAME; nextfile }')
if ! command -v shellcheck >/dev/null; then
  fault "shellcheck is not installed (bash scripts/setup.sh)"
elif ! shellcheck -x -P SCRIPTDIR --severity=style "${scripts[@]}"; then
  fault "shellcheck found the faults above in ${#scripts[@]} scripts"
fi

mapfile -t sources < <(printf '%s\n' "${files[@]}" | grep -E '\.(cpp|h)$')
if ! command -v clang-format-14 >/dev/null; then
  fault "clang-format-14 is not installed (bash scripts/setup.sh)"
else
  mapfile -t unformatted < <(clang-format-14 --dry-run "${sources[@]}" 2>&1 | grep -oP '^[^: ]+(?=:\d+:\d+: (warning|error))' | sort -u)
  for f in "${unformatted[@]}"; do fault "$f: not in the tree's clang-format style (clang-format-14 -i $f)"; done
fi

# Text files only: grep -I passes over the binary ones (test pages).
mapfile -t text < <(grep -Il '' "${files[@]}")
# check WHAT GREP-OPTIONS...: a fault for each text file that grep lists.
check() {
  local what=$1 f
  shift
  while read -r f; do fault "$f: $what"; done < <(grep "$@" "${text[@]}")
}
check "carriage returns (line ends are LF)" -l $'\r'
check "blanks at a line end" -lE '[[:blank:]]+$'
check "a tab in the indentation" -lP '^ *\t'
check "not valid UTF-8" -laxv '.*'
check "no newline at its end" -LPz '\n\z'

[ "$failed" = 0 ] && echo "lint: ${#scripts[@]} scripts, ${#sources[@]} C++ sources and ${#text[@]} text files clean"
exit "$failed"
