#!/usr/bin/env bash
# Builds and runs every test under ThreadSanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
BUILD_TYPE=Debug "$root/scripts/test.sh" "$root/build-tsan" -DTESSARY_SANITIZE=thread
