#!/usr/bin/env bash
# Installs what is missing, builds and runs every test.
# Usage: scripts/test.sh [build-dir] [cmake args...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
# The browser tests need Chromium; without it they are skipped.
"$root/scripts/install-deps.sh" chromium ||
  echo "Chromium could not be installed: the browser tests will be skipped" >&2
dir=${1:-$root/build}
shift || true
"$root/scripts/build.sh" "$dir" -DTESSARY_WERROR=ON "$@"
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)"
