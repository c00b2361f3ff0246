#!/usr/bin/env bash
# GET / of `kelvane serve` against nginx serving the same bytes, both loaded
# by wrk over loopback for a bounded time. Prints both request rates and
# latencies and the ratio.
#
#   bench/page_bench.sh [build-dir] [seconds-per-side]   (defaults: build, 10)
#
# Each side gets its own random loopback port; nginx runs from a temporary
# configuration that is removed again at the end.
set -euo pipefail

build=${1:-build}
seconds=${2:-10}
kelvane="$build/src/main/kelvane"
for tool in curl wrk nginx; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "missing: $tool" >&2; exit 1; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$kelvane" ] || { echo "no program at $kelvane (build first)" >&2; exit 1; }

tmp=$(mktemp -d /tmp/kelvane-page-bench-XXXXXX)
chmod 755 "$tmp"  # nginx workers may run as another user
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

wait_for() {
  for _ in $(seq 100); do
    curl -s -o /dev/null "$1" && return 0
    sleep 0.1
  done
  echo "no answer from $1" >&2
  exit 1
}

ours_port=$(free_port)
# The page needs no model server; an unused discard address keeps it from finding one.
"$kelvane" --ollama http://127.0.0.1:9 serve --port "$ours_port" >"$tmp/serve.log" 2>&1 &
pids+=($!)
wait_for "http://127.0.0.1:$ours_port/"
curl -s -o "$tmp/index.html" "http://127.0.0.1:$ours_port/"

theirs_port=$(free_port)
mkdir -p "$tmp/nginx"
cat >"$tmp/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $tmp/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $tmp/nginx;
  proxy_temp_path $tmp/nginx;
  fastcgi_temp_path $tmp/nginx;
  uwsgi_temp_path $tmp/nginx;
  scgi_temp_path $tmp/nginx;
  server {
    listen 127.0.0.1:$theirs_port;
    root $tmp;
    location = / {
      default_type "text/html; charset=utf-8";
      try_files /index.html =404;
    }
  }
}
CONF
"$nginx_bin" -p "$tmp/nginx" -c "$tmp/nginx.conf" 2>"$tmp/nginx/stderr" &
pids+=($!)
wait_for "http://127.0.0.1:$theirs_port/"
cmp -s "$tmp/index.html" <(curl -s "http://127.0.0.1:$theirs_port/") || { echo "nginx serves other bytes" >&2; exit 1; }

# wrk prints "Requests/sec: N" and a latency line; one thread, a few connections.
load() {
  wrk -t1 -c8 -d"${seconds}s" --latency "$1" >"$tmp/wrk.out"
  rate=$(awk '/^Requests\/sec:/ {print $2}' "$tmp/wrk.out")
  latency=$(awk '/^ +Latency / {print $2; exit}' "$tmp/wrk.out")
  errors=$(awk '/Non-2xx|Socket errors/' "$tmp/wrk.out")
  [ -z "$errors" ] || echo "  $1: $errors" >&2
  echo "$rate $latency"
}

echo "page: $(wc -c <"$tmp/index.html") bytes; wrk -t1 -c8 for ${seconds}s on each side"
read -r ours_rate ours_latency < <(load "http://127.0.0.1:$ours_port/")
read -r theirs_rate theirs_latency < <(load "http://127.0.0.1:$theirs_port/")
printf '%-16s %12s req/s   mean latency %s\n' "kelvane serve" "$ours_rate" "$ours_latency"
printf '%-16s %12s req/s   mean latency %s\n' "nginx" "$theirs_rate" "$theirs_latency"
awk -v a="$ours_rate" -v b="$theirs_rate" 'BEGIN { printf "%-16s %12.2fx (nginx rate / ours)\n", "ratio", b / a }'
