#!/usr/bin/env bash
# Loads the local web server and nginx with wrk on the same files (1 KiB, 64 KiB, 8 MiB), both on
# 127.0.0.1, and prints requests/s, latency and the ratio between them.
# Usage: scripts/bench-webserver.sh [seconds per run=10] [connections=32] [wrk threads=4]
# The build uses ccache when it is installed and BUILD_JOBS (default 3) parallel jobs.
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
"$build/TessaryWebServer/TessaryWebServerBench" "$ours" "$work/resources" >"$work/serve.log" 2>&1 &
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
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/logs/error.log" \
  >"$work/nginx/logs/stdout.log" 2>&1 &
nginx_pid=$!
wait_for_port "$theirs"

# Prints "<requests/s> <average latency>" for one run.
load() {
  wrk -t"$threads" -c"$connections" -d"${seconds}s" "http://127.0.0.1:$1/$2" >"$work/wrk.out"
  if grep -q "Non-2xx\|Socket errors" "$work/wrk.out"; then
    grep "Non-2xx\|Socket errors" "$work/wrk.out" | sed 's/^/    /' >&2
  fi
  awk '/Requests\/sec/ {rps = $2} /Latency/ && !lat {lat = $2} END {print rps, lat}' "$work/wrk.out"
}

printf '%-8s %14s %10s %14s %10s %7s\n' file "ours req/s" latency "nginx req/s" latency ratio
for file in 1k.bin 64k.bin 8m.bin; do
  read -r our_rps our_latency < <(load "$ours" "$file")
  read -r their_rps their_latency < <(load "$theirs" "$file")
  ratio=$(awk -v a="$our_rps" -v b="$their_rps" 'BEGIN {printf "%.2f", a / b}')
  printf '%-8s %14s %10s %14s %10s %7s\n' "$file" "$our_rps" "$our_latency" "$their_rps" \
    "$their_latency" "$ratio"
done
