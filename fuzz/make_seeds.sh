#!/usr/bin/env bash
# Makes the seed corpora of the fuzz targets from files the tests already use:
# the example programs (built in BUILD_DIR), the scenario files and the report
# templates. Usage: fuzz/make_seeds.sh BUILD_DIR OUT_DIR; writes
# OUT_DIR/<target>/<sha1 of the content>.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=$1
out=$2

add() {  # add TARGET FILE...
  local target=$1
  shift
  mkdir -p "$out/$target"
  for f in "$@"; do
    cp "$f" "$out/$target/$(sha1sum <"$f" | cut -c1-40)"
  done
}

mapfile -t programs < <(find "$build_dir/examples" -type f \( -name 'brenk-example-*' -o -name 'brenk-hard-*' \) -perm -u+x | sort)
if ((${#programs[@]} == 0)); then
  echo "make_seeds.sh: no example programs in $build_dir/examples: build first" >&2
  exit 1
fi
add elf_loader "${programs[@]}"
add scenario_reader scenarios/*.json tests/scenarios/cases/*/scenario.json
add report src/report/template.htm tests/scenarios/cases/*/template.htm
# A run file of the C example, recorded by the build's own brenk-host.
seed_dir=$(mktemp -d)
if "$build_dir/host/bin/brenk-host" --quiet -o "$seed_dir/report.html" --record "$seed_dir/c.brk" \
    -- "$build_dir/examples/c/brenk-example-c" >/dev/null 2>&1 && [ -s "$seed_dir/c.brk" ]; then
  add run_file "$seed_dir/c.brk"
else
  echo "make_seeds.sh: no run file recorded for the run_file seeds" >&2
  mkdir -p "$out/run_file"
fi
rm -rf "$seed_dir"
