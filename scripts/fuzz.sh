#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer (in build-fuzz, every library instrumented
# and under AddressSanitizer and UndefinedBehaviorSanitizer) and runs them side by side, each
# for the given number of seconds, 20 by default, from the seed corpus in tests/fuzz and what
# earlier runs found (build-fuzz/corpus). A crash is kept in build-fuzz/ and fails the script.
#   bash scripts/fuzz.sh          # the short run of scripts/test.sh
#   bash scripts/fuzz.sh 3600     # a long local run: an hour per target
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
jobs=${DOOR_JOBS:-$(nproc)}
targets=(door_config sort_order listing)

cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DDOOR_FUZZ=ON -DDOOR_TESTS=OFF -DDOOR_BENCH=OFF -DDOOR_SANITIZE=OFF >/dev/null
cmake --build build-fuzz -j "$jobs" --target "${targets[@]/#/fuzz_}"

# Every target in a process of its own, all started at once; an interrupted script stops them.
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true' INT TERM
for target in "${targets[@]}"; do
  corpus=build-fuzz/corpus/$target
  mkdir -p "$corpus"
  inputs=("$corpus" "tests/fuzz/corpus/$target")
  [ -d "tests/fuzz/regressions/$target" ] && inputs+=("tests/fuzz/regressions/$target")
  build-fuzz/tests/fuzz/fuzz_$target -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$PWD/build-fuzz/crash-$target-" "${inputs[@]}" \
    >"build-fuzz/fuzz_$target.log" 2>&1 &
  pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  log=build-fuzz/fuzz_$target.log
  if wait "${pids[$i]}"; then
    executions=$(grep -a '^stat::number_of_executed_units' "$log" | awk '{print $2}')
    echo "fuzz_$target: $executions executions in $seconds s, no failure"
  else
    status=1
    tail -n 60 "$log"
    echo "fuzz_$target: FAILED; the input is kept in build-fuzz/crash-$target-*"
  fi
done
exit "$status"
