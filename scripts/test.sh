#!/usr/bin/env bash
# The whole test run, as CI does it: a warnings-as-errors build with every
# test, then the same tests under AddressSanitizer and UndefinedBehaviorSanitizer,
# then a minute of fuzzing for each fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
BUILD_DIR=build bash scripts/build.sh -DBRENK_WERROR=ON -DBRENK_TESTS=ON
(cd build && ctest --output-on-failure -j 2)
BUILD_DIR=build-asan BUILD_TYPE=Debug bash scripts/build.sh -DBRENK_WERROR=ON -DBRENK_SANITIZE=ON -DBRENK_BENCHMARKS=OFF
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS="suppressions=$root/tests/lsan.supp" \
  ctest --output-on-failure -j 2 -LE no-sanitizer)
bash scripts/fuzz.sh 60
