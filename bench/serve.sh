#!/usr/bin/env bash
# Serving benchmark: wrk against the program and against nginx (one worker) serving the same
# files from the same folder, side by side in one run.
# Usage: bench/serve.sh [path to sollaran-vorix]   (default: build/run or build/test)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
exe=${1:-}
for candidate in "$exe" "$here/build/run/sollaran-vorix" "$here/build/test/sollaran-vorix"; do
  if [ -n "$candidate" ] && [ -x "$candidate" ]; then exe=$candidate; break; fi
done
[ -x "$exe" ] || { echo "Build the program first (scripts/run.sh or scripts/test.sh)."; exit 1; }
command -v wrk >/dev/null && command -v nginx >/dev/null || "$here/scripts/install-deps.sh"

work=$(mktemp -d)
cleanup() { kill "${prog_pid:-}" "${nginx_pid:-}" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

root="$work/lib"
mkdir -p "$root/frontend/bench"
echo '<html><head></head></html>' > "$root/frontend/index.html"
head -c 4096 /dev/urandom > "$root/frontend/bench/4k.bin"
head -c 1048576 /dev/urandom > "$root/frontend/bench/1m.bin"

"$exe" --storage "$root" --listen 127.0.0.1:0 --no-open > "$work/out" 2> "$work/err" &
prog_pid=$!
for _ in $(seq 100); do grep -q '^Files: ' "$work/out" 2>/dev/null && break; sleep 0.05; done
prog_port=$(sed -n 's/^Sollaran Vorix: http:\/\/127.0.0.1:\([0-9]*\)$/\1/p' "$work/out")
[ -n "$prog_port" ] || { echo "The program did not start: $(cat "$work/err")" >&2; exit 1; }

. "$here/scripts/nginx.sh"
nginx_port=$(free_port "$prog_port")
start_nginx "$work/nginx" "$root/frontend" "$nginx_port"

duration=${BENCH_SECONDS:-5}
threads=${BENCH_THREADS:-4}
# wrk prints "Requests/sec: N" and "Transfer/sec: X"; both are collected per run.
run() {  # port connections file
  local c=$2 t=$threads
  [ "$c" -lt "$t" ] && t=$c
  wrk -t "$t" -c "$c" -d "${duration}s" -H "Host: 127.0.0.1:$1" "http://127.0.0.1:$1/bench/$3" 2>&1
}
reqs() { awk '/^Requests\/sec:/ {print $2}'; }
mbps() {  # requests/s and file size -> MB/s of body bytes
  awk -v r="$1" -v s="$2" 'BEGIN { printf "%.1f", r * s / 1e6 }'
}

printf '%-8s %-5s %14s %10s %14s %10s %8s\n' file conns "program req/s" "MB/s" "nginx req/s" "MB/s" ratio
for file in 4k.bin 1m.bin; do
  size=$(stat -c %s "$root/frontend/bench/$file")
  for c in 4 64; do
    p=$(run "$prog_port" "$c" "$file" | reqs)
    n=$(run "$nginx_port" "$c" "$file" | reqs)
    ratio=$(awk -v a="$p" -v b="$n" 'BEGIN { printf "%.2f", a / b }')
    printf '%-8s %-5s %14s %10s %14s %10s %8s\n' "$file" "$c" "$p" "$(mbps "$p" "$size")" "$n" "$(mbps "$n" "$size")" "$ratio"
  done
done
echo "ratio = program / nginx (same files, same machine, same run; ${duration}s each, $threads wrk threads)"
