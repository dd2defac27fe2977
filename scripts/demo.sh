#!/usr/bin/env bash
# Builds Brenk and runs the bundled example scenario through the host.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=build bash scripts/build.sh
echo "== brenk-host --scenario scenarios/demo.json" >&2
./build/host/bin/brenk-host --scenario scenarios/demo.json
echo "== report: build/host/plugins/brenk/results.html" >&2
