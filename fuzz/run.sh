#!/usr/bin/env bash
# Runs one fuzz target for SECONDS (default 60) over its corpus in
# BUILD_DIR/fuzz/corpus/TARGET, starting from the seeds of make_seeds.sh.
# An input that fails is written to fuzz/crashes/TARGET/ and the run fails.
# Usage: fuzz/run.sh TARGET [SECONDS] [BUILD_DIR]   (TARGET: elf_loader,
# scenario_reader, report or run_file; BUILD_DIR: $BUILD_DIR, else build-fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
target=$1
seconds=${2:-60}
build_dir=${3:-${BUILD_DIR:-build-fuzz}}
corpus=$build_dir/fuzz/corpus/$target
crashes=fuzz/crashes/$target
log=$build_dir/fuzz/$target.log
mkdir -p "$corpus" "$crashes"
# A unit that runs two minutes is a hang; shorter stalls happen on a loaded
# machine (a rename once took over 25 s there).
options=(-max_total_time="$seconds" -timeout=120 -rss_limit_mb=2048 -print_final_stats=1
  -artifact_prefix="$crashes/")
[ -f "fuzz/$target.dict" ] && options+=(-dict="fuzz/$target.dict")
echo "== fuzzing $target for $seconds s (log: $log)" >&2
status=0
LSAN_OPTIONS="suppressions=$root/tests/lsan.supp" \
  "$build_dir/fuzz/${target}_fuzz" "${options[@]}" "$corpus" "$build_dir/fuzz/seeds/$target" \
  >"$log" 2>&1 || status=$?
if ((status != 0)); then
  tail -n 80 "$log" >&2
  echo "== $target: the fuzzer failed (status $status); the input is in $crashes/" >&2
  exit 1
fi
grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$log" >&2 || true
grep -E '^#[0-9]+.(INITED|DONE) ' "$log" >&2 || true
