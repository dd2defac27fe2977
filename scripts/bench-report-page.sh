#!/usr/bin/env bash
# The report page with 1,000,000 events, timed in headless Chromium under the
# built template and under the template of an earlier revision, in one run:
# milliseconds from the request to the first paint, to the summary's event
# count and to the event log sorted by time (latest first), and the ratios.
# It runs the browser test's 1,000,000-event case with BRENK_BASELINE_TEMPLATE.
#
#   scripts/bench-report-page.sh [REVISION] [BUILD_DIR]
# REVISION (default 499d2e1^, the last template that put the rows into the
# page's tables) names the baseline's src/report/template.htm; BUILD_DIR
# (default build) holds brenk-host, brenk.so and the built template.
set -euo pipefail
cd "$(dirname "$0")/.."
revision=${1:-499d2e1^}
build=$(pwd)/${2:-build}
[[ -x $build/host/bin/brenk-host ]] || { echo "no $build/host/bin/brenk-host: build first" >&2; exit 1; }
baseline=$(mktemp --suffix=.htm)
trap 'rm -f "$baseline"' EXIT
git show "$revision:src/report/template.htm" >"$baseline"
export BRENK_HOST=$build/host/bin/brenk-host
export BRENK_PLUGIN=$build/host/plugins/brenk.so
export BRENK_TEMPLATE=$build/host/plugins/brenk/template.htm
export BRENK_EXAMPLE_C=$build/examples/c/brenk-example-c
export BRENK_OUTPUT_DIR=$build/tests/browser
export BRENK_BASELINE_TEMPLATE=$baseline
cd tests/browser
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
fi
node --test --test-name-pattern='1,000,000' report.test.mjs | sed -n 's/^# \(1000000-event\|template\|baseline\|ratio\)/\1/p'
