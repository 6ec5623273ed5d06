#!/usr/bin/env bash
# Installs what is missing, builds and runs every test.
# Usage: scripts/test.sh [build-dir] [cmake args...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
dir=${1:-$root/build}
shift || true
"$root/scripts/build.sh" "$dir" -DTESSARY_WERROR=ON "$@"
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)"
