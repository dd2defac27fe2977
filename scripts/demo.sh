#!/usr/bin/env bash
# Builds Brenk and profiles the bundled C example with it: the program runs
# under the host's debugger with a breakpoint on every basic block, and the
# report lands in build/brenk-report.html.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=build bash scripts/build.sh
echo "== build/host/bin/brenk-host -o build/brenk-report.html build/examples/c/brenk-example-c" >&2
./build/host/bin/brenk-host -o build/brenk-report.html build/examples/c/brenk-example-c
