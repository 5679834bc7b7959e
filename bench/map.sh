#!/usr/bin/env bash
# Warm map blocks: cached 256 KiB blocks served by the program (each read from disk and verified
# on every request) against the bound, SHA-256 of 256 KiB blocks on one core (openssl speed),
# measured in the same run, rounds interleaved; nginx serving the same ranges unverified over
# plain HTTP is shown beside them. Then the program's resident memory over many block requests.
# Settings: BENCH_BLOCKS (archive size in blocks, 64), BENCH_REQUESTS (per connection and round,
# 2000), BENCH_ROUNDS (5), BENCH_RSS_REQUESTS (100000; 0 skips the memory part), BENCH_PERF (a
# file: records a profile of the program over one more one-connection run, `perf report -i`).
. "$(dirname "$0")/common.sh"
blocks=${BENCH_BLOCKS:-64}
requests=${BENCH_REQUESTS:-2000}
rss_requests=${BENCH_RSS_REQUESTS:-100000}
require_free_port "$port" VORIX_DEMO_PORT  # before a build for it
bench_build sollaran-vorix vorix-publish

site="$work/site"
mkdir -p "$site/data/map"
head -c $((blocks * 262144)) /dev/urandom > "$site/data/map/bench.pmtiles"
"$out/publisher/vorix-publish" maps "$site" >/dev/null
start_content_site "$site"
bench_pids+=("$nginx_pid")
plain_port=$(free_port "$port")
start_nginx "$work/nginx-plain" "$site" "$plain_port"
plain="http://127.0.0.1:$plain_port"

root="$work/lib"
mkdir -p "$root/frontend"
echo '<html><head></head></html>' > "$root/frontend/index.html"
start_program "$root"

ranges() {  # base-url count -> curl config of count block ranges over the archive
  local i b
  for ((i = 0; i < $2; i++)); do
    b=$((i % blocks))
    printf 'url = "%s/data/map/bench.pmtiles"\nrange = "%d-%d"\noutput = "/dev/null"\n' "$1" $((b * 262144)) $((b * 262144 + 262143))
  done
}
curl -sS --fail -o /dev/null "$prog/data/map/atlas-release.json"
ranges "$prog" "$blocks" > "$work/all.cfg"
curl -sS --fail --config "$work/all.cfg"  # fetches, verifies and caches every block once
ranges "$prog" "$requests" > "$work/prog.cfg"
ranges "$plain" "$requests" > "$work/nginx.cfg"
parallel4() { local i; for i in 1 2 3 4; do curl -sS --fail --config "$1" & done; wait; }
sha_bound() { openssl speed -evp sha256 -bytes 262144 -seconds 1 2>/dev/null | awk '/^sha256/ { sub("k", "", $2); printf "%.0f", $2 * 1000 / 262144 }'; }

declare -a bound one four ngx_one ngx_four
for ((r = 0; r < rounds; r++)); do
  bound+=("$(sha_bound)")
  one+=("$(awk -v n="$requests" -v t="$(timed curl -sS --fail --config "$work/prog.cfg")" 'BEGIN { printf "%.0f", n / t }')")
  four+=("$(awk -v n="$requests" -v t="$(timed parallel4 "$work/prog.cfg")" 'BEGIN { printf "%.0f", 4 * n / t }')")
  ngx_one+=("$(awk -v n="$requests" -v t="$(timed curl -sS --fail --config "$work/nginx.cfg")" 'BEGIN { printf "%.0f", n / t }')")
  ngx_four+=("$(awk -v n="$requests" -v t="$(timed parallel4 "$work/nginx.cfg")" 'BEGIN { printf "%.0f", 4 * n / t }')")
done
m_bound=$(echo "${bound[*]}" | median)
m_one=$(echo "${one[*]}" | median)
m_four=$(echo "${four[*]}" | median)
echo "warm map blocks of 256 KiB, $requests requests per connection, medians of $rounds interleaved rounds"
echo "  SHA-256 of a 256 KiB block, one core   : $m_bound blocks/s   (rounds: ${bound[*]})"
echo "  program, one connection                : $m_one blocks/s   (rounds: ${one[*]})"
echo "  program, four connections              : $m_four blocks/s   (rounds: ${four[*]})"
m_ngx_one=$(echo "${ngx_one[*]}" | median)
echo "  nginx unverified, one / four conns     : $m_ngx_one / $(echo "${ngx_four[*]}" | median) blocks/s"
# On one connection the client asks for the next block only once it has this one, and a block
# may leave only once all of it is verified: the hash adds to everything else a block costs. So
# the best a verifying server can do is nginx's time per block plus the hash's.
awk -v b="$m_bound" -v o="$m_one" -v f="$m_four" -v n="$m_ngx_one" 'BEGIN {
  floor = 1 / (1 / n + 1 / b)
  printf "  time per block of nginx plus the hash  : %.0f blocks/s (the most that verifying before sending allows)\n", floor
  printf "  ratio one connection / SHA-256 bound  : %.2f  (goal: at least 0.75)\n", o / b
  printf "  ratio one connection / that most      : %.2f\n", o / floor
  printf "  ratio four connections / one          : %.2f  (goal: at least 3.5)\n", f / o }'

if [ -n "${BENCH_PERF:-}" ]; then
  perf record -q -e cpu-clock -F 4000 -g -p "$prog_pid" -o "$BENCH_PERF" 2>/dev/null &
  perf_pid=$!
  sleep 0.5
  curl -sS --fail --config "$work/prog.cfg"
  kill -INT "$perf_pid"; wait "$perf_pid" || true
fi
if [ "$rss_requests" -gt 0 ]; then
  ranges "$prog" "$rss_requests" > "$work/rss.cfg"
  before=$(rss_kib "$prog_pid")
  curl -sS --fail --config "$work/rss.cfg"
  after=$(rss_kib "$prog_pid")
  awk -v b="$before" -v a="$after" -v n="$rss_requests" 'BEGIN {
    printf "memory over %d more block requests: RSS %.1f MiB before, %.1f MiB after (%+.1f MiB)  (goal: flat)\n", n, b / 1024, a / 1024, (a - b) / 1024 }'
fi
load_note
