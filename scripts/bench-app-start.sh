#!/usr/bin/env bash
# Cold start of the application: from starting the process to the script's first console line,
# over ten runs (each with a fresh data folder), after one unmeasured run that warms the file cache.
# Usage: scripts/bench-app-start.sh [build-dir] [runs]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build}
runs=${2:-10}
app="$dir/app/Tessary"
[ -x "$app" ] || "$root/scripts/build.sh" "$dir"
first_line="Tessary script started"

measure() {
  local data start end pid line
  data=$(mktemp -d)
  start=$(date +%s%N)
  exec 3< <(exec "$app" --data "$data" 2>/dev/null)
  pid=$!
  end=""
  while IFS= read -r line <&3; do
    if [[ $line == *"$first_line"* ]]; then
      end=$(date +%s%N)
      break
    fi
  done
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  exec 3<&-
  rm -rf "$data"
  [ -n "$end" ] || { echo "the script's first line never came" >&2; exit 1; }
  echo $(((end - start) / 1000))
}

measure >/dev/null
times=()
for ((i = 1; i <= runs; i++)); do
  micros=$(measure)
  times+=("$micros")
  printf 'run %2d: %6.1f ms\n' "$i" "$(awk -v t="$micros" 'BEGIN { print t / 1000 }')"
done
printf '%s\n' "${times[@]}" | sort -n | awk -v runs="$runs" '
  { t[NR] = $1 / 1000; sum += t[NR] }
  END {
    printf "cold start to the first script line over %d runs: mean %.1f ms, median %.1f ms, min %.1f ms, max %.1f ms (target 50 ms)\n",
      runs, sum / runs, (runs % 2 ? t[(runs + 1) / 2] : (t[runs / 2] + t[runs / 2 + 1]) / 2), t[1], t[runs]
  }'
