#!/usr/bin/env bash
# Loads the local web server and nginx with wrk on the same files (1 KiB, 64 KiB, 8 MiB), both on
# 127.0.0.1, and prints requests/s, latency and the ratio between them.
# Usage: scripts/bench-webserver.sh [seconds per run=10] [connections=32] [wrk threads=4]
# The build uses ccache when it is installed and BUILD_JOBS (default 3) parallel jobs.
# 32 connections is also the web server's client limit. wrk opens the next connection as soon as
# it has read a response, which can be before the server has handled the end of that send; the
# server then still holds 32 clients and cancels the new connection, and wrk counts a socket read
# error (a few per thousand 8 MiB requests; none with 31 connections). Responses are never cut.
# Each server runs on a core of its own and wrk on the others, so that one server worker is
# compared with one (nginx runs one worker process; with shared cores the 8 MiB ratio swings with
# whichever server's core pays for delivering the loopback traffic). The cores are BENCH_CPUS (a
# taskset list such as 2-7, to keep away from other work on the machine), else every core this
# script may use: our server takes the first, nginx the second, wrk the rest; with fewer than
# three, all three share them. The cores used are printed. "cpu us" is the server's processor
# time (user and system, all its threads and processes) per request that wrk completed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-10}
connections=${2:-32}
threads=${3:-4}

"$root/scripts/install-deps.sh" wrk nginx-light

build="$root/build-bench"
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(dirname "$root")}"
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" >/dev/null
cmake --build "$build" --target TessaryWebServerBench --parallel "${BUILD_JOBS:-3}" >/dev/null

# A taskset list ("0-2,5") as one core per line.
expand_cpus() {
  local part
  for part in ${1//,/ }; do
    if [[ $part == *-* ]]; then seq "${part%-*}" "${part#*-}"; else echo "$part"; fi
  done
}
mapfile -t cpus < <(expand_cpus "${BENCH_CPUS:-$(taskset -cp $$ | sed 's/.*: //')}")
if [ "${#cpus[@]}" -ge 3 ]; then
  our_cpus=${cpus[0]}
  nginx_cpus=${cpus[1]}
  wrk_cpus=$(IFS=,; echo "${cpus[*]:2}")
else
  echo "fewer than three cores (${cpus[*]}): the servers and wrk share them" >&2
  our_cpus=$(IFS=,; echo "${cpus[*]}")
  nginx_cpus=$our_cpus
  wrk_cpus=$our_cpus
fi

work=$(mktemp -d)
server_pid=""
nginx_pid=""
cleanup() {
  set +e
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/resources/web" "$work/nginx/logs"
echo "<html>bench</html>" >"$work/resources/web/index.html"
head -c 1024 /dev/urandom >"$work/resources/web/1k.bin"
head -c 65536 /dev/urandom >"$work/resources/web/64k.bin"
head -c 8388608 /dev/urandom >"$work/resources/web/8m.bin"

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
wait_for_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  return 1
}

ours=$(free_port)
taskset -c "$our_cpus" "$build/TessaryWebServer/TessaryWebServerBench" "$ours" "$work/resources" >"$work/serve.log" 2>&1 &
server_pid=$!
wait_for_port "$ours"

theirs=$(free_port)
user_line=""
[ "$(id -u)" -eq 0 ] && user_line="user $(id -un) $(id -gn);"
cat >"$work/nginx/nginx.conf" <<CONF
$user_line
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  keepalive_timeout 0;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  types { application/octet-stream bin; text/html html; }
  server {
    listen 127.0.0.1:$theirs;
    root $work/resources/web;
  }
}
CONF
taskset -c "$nginx_cpus" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/logs/error.log" \
  >"$work/nginx/logs/stdout.log" 2>&1 &
nginx_pid=$!
wait_for_port "$theirs"

# Processor time in clock ticks of a process and its child processes (nginx's worker).
cpu_ticks() {
  local total=0 pid fields
  for pid in "$1" $(pgrep -P "$1" || true); do
    read -r -a fields <"/proc/$pid/stat" || continue
    # utime and stime are fields 14 and 15; the command name (field 2) holds no spaces here.
    total=$((total + fields[13] + fields[14]))
  done
  echo "$total"
}

# Prints "<requests/s> <average latency> <server cpu us per request>" for one run against the
# server whose process is $3.
load() {
  local before after
  before=$(cpu_ticks "$3")
  taskset -c "$wrk_cpus" wrk -t"$threads" -c"$connections" -d"${seconds}s" "http://127.0.0.1:$1/$2" >"$work/wrk.out"
  if grep -q "Non-2xx\|Socket errors" "$work/wrk.out"; then
    grep "Non-2xx\|Socket errors" "$work/wrk.out" | sed 's/^/    /' >&2
  fi
  after=$(cpu_ticks "$3")
  awk -v ticks=$((after - before)) -v hz="$(getconf CLK_TCK)" \
    '/requests in/ {n = $1} /Requests\/sec/ {rps = $2} /Latency/ && !lat {lat = $2}
     END {printf "%s %s %.1f\n", rps, lat, n ? ticks / hz * 1e6 / n : 0}' "$work/wrk.out"
}

# The cores each one runs on, as the kernel has them.
cores_of() { taskset -cp "$1" | sed 's/.*: //'; }
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "cores: ours $(cores_of "$server_pid"), nginx $(cores_of "$nginx_pid") (worker" \
  "$(for pid in $(pgrep -P "$nginx_pid"); do cores_of "$pid"; done | paste -sd' ')), wrk $wrk_cpus"
printf '%-8s %12s %9s %8s %12s %9s %8s %6s\n' file "ours req/s" latency "cpu us" \
  "nginx req/s" latency "cpu us" ratio
for file in 1k.bin 64k.bin 8m.bin; do
  read -r our_rps our_latency our_cpu < <(load "$ours" "$file" "$server_pid")
  read -r their_rps their_latency their_cpu < <(load "$theirs" "$file" "$nginx_pid")
  ratio=$(awk -v a="$our_rps" -v b="$their_rps" 'BEGIN {printf "%.2f", a / b}')
  printf '%-8s %12s %9s %8s %12s %9s %8s %6s\n' "$file" "$our_rps" "$our_latency" "$our_cpu" \
    "$their_rps" "$their_latency" "$their_cpu" "$ratio"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
