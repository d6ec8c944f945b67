#!/usr/bin/env bash
# Builds the utilities and runs them on a scratch copy of the sample door directory in
# sample/, showing what each run changed. The sample itself is never touched.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
# Only what builds the programs: the compiler, CMake and Ninja.
bash scripts/install-deps.sh build

echo "== build"
# A build directory of its own: scripts/test.sh builds build/ in another configuration, and
# sharing one would rebuild everything after each.
build=$root/build-demo
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDOOR_TESTS=OFF -DDOOR_BENCH=OFF \
  -DDOOR_SANITIZE=OFF -DDOOR_FUZZ=OFF >/dev/null
cmake --build "$build" -j "${DOOR_JOBS:-$(nproc)}" --target tallyrix pagewell
tallyrix=$build/sorter/tallyrix
pagewell=$build/printer/pagewell

door=$(mktemp -d)
trap 'rm -rf "$door"' EXIT
cp -p sample/QUORVEL.CFG sample/CAT*.DAT "$door"/
cd "$door"

# The status and business name of every record of a card file, one line each.
list_cards() {
  local file=$1 size records k
  size=$(stat -c %s "$file")
  records=$((size / 602))
  printf '    header: count %s\n' "$(od -An -td2 -N2 "$file" | tr -d ' ')"
  for ((k = 1; k < records; k++)); do
    printf '    %-7s %s\n' \
      "$(od -An -td2 -j $((k * 602)) -N2 "$file" | tr -d ' ' | sed 's/^1$/active/;s/^-\?[0-9]*$/off(&)/')" \
      "$(tail -c +$((k * 602 + 71)) "$file" | head -c 60 | iconv -f CP437 -t UTF-8 | sed 's/ *$//')"
  done
}

snapshot() {
  for f in CAT*.DAT; do
    echo "  $f, $(stat -c %s "$f") bytes:"
    list_cards "$f"
  done
}

demo_tallyrix() {
  echo
  echo "== tallyrix QUORVEL.CFG 3 (by business name), on a copy in $door"
  echo "-- before"
  snapshot
  echo "-- the run"
  # Through a pipe the run writes plain lines: no screen clearing, no wait.
  "$tallyrix" QUORVEL.CFG 3 | cat
  echo "-- after"
  snapshot
}

demo_pagewell() {
  echo
  echo "== pagewell QUORVEL.CFG, on the same copy"
  "$pagewell" QUORVEL.CFG | cat
  # The scratch copy goes away with the demo; the listing is kept in the build directory.
  local kept=$build/demo/CARDS.TXT
  mkdir -p "$(dirname "$kept")"
  cp CARDS.TXT "$kept"
  echo "-- $kept: $(stat -c %s "$kept") bytes, $(wc -l <"$kept") lines (code page 437, CR LF)"
  echo "-- its first 40 lines: the header, the first section head and the first card"
  head -n 40 "$kept" | iconv -f CP437 -t UTF-8 | tr -d '\r'
}

# Each utility's part of the demo, in turn.
demo_tallyrix
demo_pagewell
