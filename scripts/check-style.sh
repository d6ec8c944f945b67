#!/usr/bin/env bash
# The house style, checked: every tracked .cpp and .h laid out as clang-format lays it out
# (.clang-format), and clang-tidy (.clang-tidy: naming, bug-prone code) clean on the product
# sources of door/, sorter/, printer/ and cardtool/, compiled as BUILD-DIR compiles them
# (its compile_commands.json).
#   check-style.sh [BUILD-DIR]     # build/ by default
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
jobs=${DOOR_JOBS:-$(nproc)}

mapfile -t sources < <(git ls-files '*.cpp' '*.h')
((${#sources[@]})) || { echo "check-style.sh: no tracked sources" >&2; exit 1; }
if ! clang-format --dry-run -Werror "${sources[@]}" 2>"$build/clang-format.log"; then
  cat "$build/clang-format.log"
  echo "clang-format: the files above are not in the house layout (clang-format -i FILE)"
  exit 1
fi
echo "clang-format: ${#sources[@]} files in the house layout"

# The product's translation units: what the build compiles under the product folders, less
# the tests and their fixtures.
[ -f "$build/compile_commands.json" ] || { echo "no $build/compile_commands.json" >&2; exit 1; }
top=$PWD
mapfile -t units < <(sed -n 's/^ *"file": "\(.*\)",\?$/\1/p' "$build/compile_commands.json" |
  sed "s|^$top/||" | grep -E '^(door|sorter|printer|cardtool)/' |
  grep -vE '(^|/)(tests|testing)/' | LC_ALL=C sort -u)
((${#units[@]})) || { echo "clang-tidy: no product sources in $build" >&2; exit 1; }
if ! printf '%s\n' "${units[@]}" |
    xargs -P "$jobs" -n 1 clang-tidy -p "$build" --quiet >"$build/clang-tidy.log" 2>&1; then
  grep -E -A4 '(warning|error):' "$build/clang-tidy.log" || cat "$build/clang-tidy.log"
  echo "clang-tidy: findings above"
  exit 1
fi
echo "clang-tidy: ${#units[@]} product sources clean"
