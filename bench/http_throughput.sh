#!/usr/bin/env bash
# Requests per second of the API server (GET /api/session, GET /) with wrk, 10 s on 8 connections, beside
# nginx serving the same application page in the same run; and the resident memory of an idle hostdeck -serve
# beside an idle nginx (master and workers).
# Usage: bench/http_throughput.sh   (builds the release binary first when missing)
set -euo pipefail
cd "$(dirname "$0")/.."
command -v wrk >/dev/null || apt-get install -y -qq wrk >/dev/null
command -v nginx >/dev/null || apt-get install -y -qq nginx-light >/dev/null
[ -x build/release/src/hostdeck ] || { cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null; cmake --build build/release --target hostdeck >/dev/null; }

work=$(mktemp -d /tmp/hostdeck-bench-XXXXXX)
cleanup() { kill "${hd_pid:-}" 2>/dev/null || true; [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

rss_kb() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }

# hostdeck -serve on a fresh data directory
printf 'bench-key' > "$work/h.key"
HOME="$work" HOSTDECK_SERVICE_URL=http://127.0.0.1:9 build/release/src/hostdeck -serve -db "$work/h.db" > "$work/hd.out" &
hd_pid=$!
for _ in $(seq 50); do grep -q http "$work/hd.out" 2>/dev/null && break; sleep 0.1; done
base=$(head -n1 "$work/hd.out")
sleep 1
hd_idle=$(rss_kb $hd_pid)

# nginx serving the same index.html on another port
nport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/www"
cp web/dist/index.html "$work/www/index.html"
cat > "$work/nginx.conf" <<CONF
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx.err;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $work/ctmp; proxy_temp_path $work/ptmp; fastcgi_temp_path $work/ftmp;
  uwsgi_temp_path $work/utmp; scgi_temp_path $work/stmp;
  server { listen 127.0.0.1:$nport; root $work/www; location / { try_files \$uri /index.html; } }
}
CONF
nginx -c "$work/nginx.conf"
sleep 0.5
ng_idle=0
for p in $(pgrep -f "nginx.*$work/nginx.conf"); do ng_idle=$((ng_idle + $(rss_kb "$p"))); done

rps() { wrk -t2 -c8 -d10s "$1" | awk '/Requests\/sec/ {print $2}'; }
echo "== wrk -t2 -c8 -d10s (requests per second, higher is better)"
s=$(rps "$base/api/session"); echo "hostdeck GET /api/session (401 JSON, login mode): $s"
i=$(rps "$base/"); echo "hostdeck GET / (application page):                 $i"
n=$(rps "http://127.0.0.1:$nport/"); echo "reference nginx GET / (same page):                 $n"
echo "ratio hostdeck/nginx for GET /: $(python3 -c "print(f'{$i/$n:.2f}')")"
echo "== resident memory, idle (KiB)"
echo "hostdeck -serve idle: $hd_idle   after the load: $(rss_kb $hd_pid)"
echo "reference nginx (master + 2 workers) idle: $ng_idle"
