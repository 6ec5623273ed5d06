#!/usr/bin/env bash
# Fuzzes every parser of outside input with libFuzzer under AddressSanitizer + UBSan, one target
# after the other (FUZZ_JOBS=2: two at a time), each for the given time, and prints a table of
# what each did. Starts from the
# checked-in seeds; new inputs go to build-fuzz/corpus/<target>, failing ones to
# build-fuzz/artifacts/<target>/ (copy those into the target's corpus folder once fixed: the normal
# test run replays every corpus file). Not part of the test run. Installs clang when missing.
# Usage: scripts/fuzz.sh [seconds per target=60] [target name...]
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
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$root" -B "$out" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" "-DTESSARY_SANITIZE=address;undefined" \
  -DTESSARY_FUZZ=ON "${launcher[@]}" >/dev/null
cmake --build "$out" --target fuzzers -- -j"${FUZZ_BUILD_JOBS:-3}"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}"
export LSAN_OPTIONS="suppressions=$root/platform/tests/script/javascriptcore-lsan.supp:${LSAN_OPTIONS:-}"
summary="$out/summary.txt"
jobs=${FUZZ_JOBS:-1}

# Runs one target and leaves its table row in $out/<name>.row; fails when the target did.
fuzz_one() {
  local name=$1 corpus=$2 log="$out/$1.log" result=ok
  mkdir -p "$out/corpus/$name" "$out/artifacts/$name"
  echo "== $name: $seconds s"
  # New findings go to the build folder; the checked-in seeds are only read.
  "$out/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -max_len=16384 \
    -print_final_stats=1 -artifact_prefix="$out/artifacts/$name/" \
    "$out/corpus/$name" "$corpus" >"$log" 2>&1 || result=FAILED
  if grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|fuzz check failed' "$log"; then
    result=FAILED
  fi
  local runs speed first last
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  # Coverage (edges) and features when the seeds were read, and at the end.
  first=$(grep -m1 -E 'INITED cov: ' "$log" || true)
  last=$(grep -E '(#[0-9]+|DONE).*cov: ' "$log" | tail -1 || true)
  field() { sed -nE "s/.* $1: ([0-9]+).*/\\1/p" <<<"$2"; }
  printf '%-26s %11s %8s %-13s %-13s %s\n' "$name" "${runs:-?}" "${speed:-?}" \
    "$(field cov "$first")>$(field cov "$last")" "$(field ft "$first")>$(field ft "$last")" \
    "$result" >"$out/$name.row"
  [ "$result" = ok ] || { tail -40 "$log"; return 1; }
}

status=0
names=()
while read -r name corpus; do
  [ -n "$name" ] || continue
  if [ $# -gt 0 ] && [[ ! " $* " == *" $name "* ]]; then continue; fi
  names+=("$name")
  rm -f "$out/$name.row"
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || status=1; done
  fuzz_one "$name" "$corpus" &
done <"$out/fuzzers.txt"
while [ "$(jobs -rp | wc -l)" -gt 0 ]; do wait -n || status=1; done

printf '%-26s %11s %8s %-13s %-13s %s\n' target executions exec/s 'cov start>end' 'ft start>end' \
  result >"$summary"
for name in "${names[@]}"; do
  cat "$out/$name.row" >>"$summary" 2>/dev/null || { echo "$name: no result" >>"$summary"; status=1; }
done
grep -q 'FAILED$' "$summary" && status=1
cat "$summary"
exit $status
