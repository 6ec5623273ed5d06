#!/usr/bin/env bash
# Builds and runs every test under ThreadSanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# JavaScriptCore is not instrumented; the suppression file says what it hides and why.
jsc_suppressions="$root/platform/tests/script/javascriptcore-tsan.supp"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$jsc_suppressions ${TSAN_OPTIONS:-}"
# Line tables only (-g1): reports keep their functions and lines, and the build costs about a
# third less CPU on the heaviest sources than with full debug information.
# A unity build: merged sources compile in about half the time.
BUILD_TYPE=Debug "$root/scripts/test.sh" "$root/build-tsan" -DTESSARY_SANITIZE=thread \
  "-DCMAKE_CXX_FLAGS_DEBUG=-g1" -DCMAKE_UNITY_BUILD=ON
