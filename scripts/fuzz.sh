#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) into build-fuzz/ (or $BUILD_DIR) and runs each
# for SECONDS (default 60). Fails when any target finds a failing input; the
# input is left in fuzz/crashes/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build_dir=${BUILD_DIR:-build-fuzz}
BUILD_DIR=$build_dir bash scripts/build.sh -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DBRENK_FUZZ=ON -DBRENK_SANITIZE=ON -DBRENK_TESTS=OFF -DBRENK_BENCHMARKS=OFF
bash fuzz/make_seeds.sh "$build_dir" "$build_dir/fuzz/seeds"
failed=()
for target in elf_loader scenario_reader report run_file; do
  bash fuzz/run.sh "$target" "$seconds" "$build_dir" || failed+=("$target")
done
if ((${#failed[@]})); then
  echo "fuzz.sh: failing inputs found by: ${failed[*]}" >&2
  exit 1
fi
