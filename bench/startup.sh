#!/usr/bin/env bash
# Start-up: from exec to the first answered request ("/"), the program with its web application
# installed and with an empty storage folder (first-run installation), against nginx (one
# worker) from its start to its first answer of a small page, rounds interleaved.
# Settings: BENCH_ROUNDS (default 9); medians are printed beside every round's figure.
. "$(dirname "$0")/common.sh"
rounds=${BENCH_ROUNDS:-9}
bench_build sollaran-vorix probe
probe=$out/bench/probe
prog_port=$(free_port)
nginx_port=$(free_port "$prog_port")

mkdir -p "$work/site"
echo '<!doctype html><html><head></head><body>start</body></html>' > "$work/site/index.html"
start_nginx "$work/nginx" "$work/site" "$nginx_port"  # writes the configuration; started below by the probe
kill "$nginx_pid"; wait "$nginx_pid" 2>/dev/null || true; nginx_pid=""

first() { "$probe" first-answer "$@" | sed -n 's/^seconds=//p'; }
program() { first "$prog_port" / "$out/sollaran-vorix" --storage "$1" --listen "127.0.0.1:$prog_port" --no-open 2>/dev/null; }
program "$work/lib" >/dev/null  # installs once, for the installed rounds
declare -a ngx inst empty
for ((r = 0; r < rounds; r++)); do
  ngx+=("$(first "$nginx_port" /index.html /usr/sbin/nginx -p "$work/nginx" -c "$work/nginx/nginx.conf")")
  inst+=("$(program "$work/lib")")
  rm -rf "$work/empty"
  empty+=("$(program "$work/empty")")
done
ms() { awk -v s="$1" 'BEGIN { printf "%.1f", s * 1000 }'; }
m_ngx=$(echo "${ngx[*]}" | median)
m_inst=$(echo "${inst[*]}" | median)
m_empty=$(echo "${empty[*]}" | median)
echo "start-up to the first answer, medians of $rounds interleaved rounds"
echo "  nginx                     : $(ms "$m_ngx") ms   (rounds: ${ngx[*]})"
echo "  program, installed        : $(ms "$m_inst") ms   (rounds: ${inst[*]})"
echo "  program, empty storage    : $(ms "$m_empty") ms   (rounds: ${empty[*]})"
awk -v n="$m_ngx" -v i="$m_inst" -v e="$m_empty" 'BEGIN {
  printf "  ratio installed / nginx   : %.2f  (goal: at most 1.25)\n", i / n
  printf "  ratio empty / nginx       : %.2f\n", e / n }'
echo "  shared libraries loaded by the program: $(ldd "$out/sollaran-vorix" | wc -l)"
load_note
