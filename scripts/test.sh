#!/usr/bin/env bash
# Builds everything and runs every test: the plain build, the house style, then the whole
# suite again under AddressSanitizer and UndefinedBehaviorSanitizer, each with the fault
# sweep's figures, then a short run of every fuzz target. Every build is configured with its
# options spelled out, so that no earlier configuration of the same directory (tests or the
# benchmark switched off, say) carries over. DOOR_JOBS caps the parallel jobs (all cores by
# default).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=${DOOR_JOBS:-$(nproc)}
export DOOR_JOBS=$jobs

echo "== build and test"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDOOR_TESTS=ON -DDOOR_BENCH=ON \
  -DDOOR_SANITIZE=OFF -DDOOR_FUZZ=OFF >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"
figures() { grep -ah '^\[fault sweep\]' "$1/Testing/Temporary/LastTest.log" || { echo "no fault sweep figures in $1"; exit 1; }; }
figures build

echo "== style: clang-format on every source, clang-tidy on the product sources"
bash scripts/check-style.sh build

echo "== build and test under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DDOOR_TESTS=ON -DDOOR_BENCH=ON \
  -DDOOR_SANITIZE=ON -DDOOR_FUZZ=OFF >/dev/null
cmake --build build-sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-sanitize --output-on-failure -j "$jobs"
figures build-sanitize

echo "== fuzz every target for 20 s, side by side (bash scripts/fuzz.sh SECONDS for a longer run)"
bash scripts/fuzz.sh 20

# Every step above stops the script on a failure, so reaching here means all of them passed:
# both suites, the two style checks and the three fuzz runs.
count() { ctest --test-dir "$1" -N | awk '/^Total Tests:/ {print $3}'; }
echo "tests: $(( $(count build) + 2 + $(count build-sanitize) + 3 )) passed, 0 failed"
