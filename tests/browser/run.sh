#!/usr/bin/env bash
# Runs the browser tests: installs the npm packages when they are missing or
# out of date, then runs node's test runner. Needs /usr/bin/chromium and the
# BRENK_* paths that tests/browser/CMakeLists.txt passes.
set -euo pipefail
cd "$(dirname "$0")"
if [ ! -x /usr/bin/chromium ]; then
  echo "browser tests skipped: /usr/bin/chromium is missing (scripts/install-deps.sh installs it)" >&2
  exit 77
fi
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
exec node --test report.test.mjs
