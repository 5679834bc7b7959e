#!/usr/bin/env bash
# Fetch-through and map-block benchmark, side by side in one run:
#  1. 2,000 distinct small files: curl fetching them from nginx directly (one process, one
#     keep-alive connection, --config list) against curl fetching them through the program,
#     which fetches each from the same nginx, stores it and serves it.
#  2. 256 KiB map blocks through the program: cold (fetched, verified, cached) and warm (cached).
# It uses the build of scripts/run.sh (content source https://127.0.0.1:47444).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
out=${VORIX_RUN_BUILD:-$here/build/run}
port=${VORIX_DEMO_PORT:-47444}
files=${BENCH_FILES:-2000}
blocks=${BENCH_BLOCKS:-256}
"$here/scripts/install-deps.sh" >/dev/null
sh "$here/tests/support/make-test-ca.sh" "$out/demo-ca"
cmake -S "$here" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVORIX_CONTENT_SOURCE="https://127.0.0.1:$port" -DVORIX_CA_BUNDLE="$out/demo-ca/ca.pem" >/dev/null
cmake --build "$out" --target sollaran-vorix vorix-publish >/dev/null

work=$(mktemp -d)
cleanup() { kill "${prog_pid:-}" "${nginx_pid:-}" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

site="$work/site"
mkdir -p "$site/data/bench" "$site/data/map"
for i in $(seq -w 1 "$files"); do head -c $((2048 + (10#$i * 37) % 6144)) /dev/urandom > "$site/data/bench/f$i.bin"; done
head -c $((blocks * 262144)) /dev/urandom > "$site/data/map/bench.pmtiles"
"$out/publisher/vorix-publish" maps "$site" >/dev/null

. "$here/scripts/nginx.sh"
start_nginx "$work/nginx" "$site" "$port" "$out/demo-ca"

root="$work/lib"
mkdir -p "$root/frontend"
echo '<html><head></head></html>' > "$root/frontend/index.html"
"$out/sollaran-vorix" --storage "$root" --listen 127.0.0.1:0 --no-open > "$work/out" 2> "$work/err" &
prog_pid=$!
for _ in $(seq 100); do grep -q '^Files: ' "$work/out" 2>/dev/null && break; sleep 0.05; done
prog=$(sed -n 's/^Sollaran Vorix: \(http:\/\/127.0.0.1:[0-9]*\)$/\1/p' "$work/out")
sleep 0.3

list() {  # base-url -> curl config on stdout
  for f in "$site"/data/bench/*.bin; do printf 'url = "%s/data/bench/%s"\noutput = "/dev/null"\n' "$1" "$(basename "$f")"; done
}
list "https://127.0.0.1:$port" > "$work/direct.cfg"
list "$prog" > "$work/through.cfg"
timed() {  # seconds taken by the command
  local s e
  s=$(date +%s.%N); "$@"; e=$(date +%s.%N)
  awk -v s="$s" -v e="$e" 'BEGIN { printf "%.3f", e - s }'
}
direct=$(timed curl -sS --fail --cacert "$out/demo-ca/ca.pem" --config "$work/direct.cfg")
through=$(timed curl -sS --fail --config "$work/through.cfg")
stored=$(find "$root/files" -type f | wc -l)
echo "fetch-through of $files new files (stored: $stored)"
awk -v n="$files" -v d="$direct" -v t="$through" 'BEGIN {
  printf "  curl from nginx directly : %7.3f s  %8.0f files/s\n", d, n / d
  printf "  curl through the program : %7.3f s  %8.0f files/s\n", t, n / t
  printf "  time ratio program/curl  : %7.2f  (goal: at most 1.5)\n", t / d }'

curl -sS --fail -o /dev/null "$prog/data/map/atlas-release.json"
: > "$work/blocks.cfg"
for i in $(seq 0 $((blocks - 1))); do
  printf 'url = "%s/data/map/bench.pmtiles"\nrange = "%d-%d"\noutput = "/dev/null"\n' "$prog" $((i * 262144)) $((i * 262144 + 262143)) >> "$work/blocks.cfg"
done
cold=$(timed curl -sS --fail --config "$work/blocks.cfg")
warm=$(timed curl -sS --fail --config "$work/blocks.cfg")
echo "map blocks of 256 KiB through the program, one connection ($blocks blocks)"
awk -v n="$blocks" -v c="$cold" -v w="$warm" 'BEGIN {
  printf "  cold (fetched, verified, cached): %8.0f blocks/s\n", n / c
  printf "  warm (cached, verified)         : %8.0f blocks/s  (goal: at least 2000)\n", n / w }'
