#!/usr/bin/env bash
# Fuzzes the web server's request-head parsing and range parsing with libFuzzer for a bounded
# time. Not part of the test run.
# Usage: scripts/fuzz-webserver.sh [seconds=60] [extra libFuzzer flags...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift || true

if ! command -v clang++ >/dev/null; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends clang
fi

out="$root/build-fuzz"
mkdir -p "$out/corpus"
src="$root/TessaryWebServer"
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -I"$src" -I"$root/platform/include" "$src/fuzz/RequestHeadFuzzer.cpp" "$src/RequestHead.cpp" \
  "$src/ByteRange.cpp" "$root/platform/src/data/Text.cpp" \
  -o "$out/request-head-fuzzer"

# New findings go to the build folder; the checked-in seeds are only read.
"$out/request-head-fuzzer" -max_total_time="$seconds" -max_len=40000 -print_final_stats=1 \
  -artifact_prefix="$out/" "$@" "$out/corpus" "$src/fuzz/corpus"
