#!/usr/bin/env bash
# The benchmark: builds Release into build-bench, generates the door directories and times
# tallyrix and pagewell against the floor of the same bytes, and cardtool beside pagewell.
# Extra arguments go to door_bench (for instance --runs 9, or --small for a quick look).
# BENCH_BUILD_DIR names another build directory, for instance to measure an exported snapshot
# of a commit.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BENCH_BUILD_DIR:-build-bench}
jobs=$(( $(nproc) < 8 ? $(nproc) : 8 ))
# Release at -O2, as a distribution builds it (GCC 12 at -O3 warns falsely, -Wrestrict, on
# std::string concatenation, and warnings are errors).
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DDOOR_TESTS=OFF >/dev/null
cmake --build "$build" -j "$jobs" >/dev/null
# Scratch doors go next to the build, on the filesystem the utilities would use.
exec "$build/bench/door_bench" run --tallyrix "$build/sorter/tallyrix" \
  --pagewell "$build/printer/pagewell" --cardtool "$build/cardtool/cardtool" --work "$build/scratch" "$@"
