#!/usr/bin/env bash
# Runs the CTest tests whose names match a regular expression, each up to <count> times in a
# row, and stops at the first failure (for tests that use real threads, sockets or timers).
# Usage: scripts/repeat-tests.sh <build-dir> <regex> [count=100]
# JOBS sets how many tests run at once (default: the number of cores).
set -euo pipefail
if (($# < 2)); then
  echo "usage: $0 <build-dir> <regex> [count=100]" >&2
  exit 2
fi
dir=$1
regex=$2
count=${3:-100}
ctest --test-dir "$dir" -R "$regex" --repeat "until-fail:$count" --output-on-failure \
  -j "${JOBS:-$(nproc)}"
