#!/usr/bin/env bash
# Serving under many idle connections: the 4 KiB static rate (wrk, four connections) with
# BENCH_IDLE (2000) idle keep-alive connections open against the same rate without them, rounds
# interleaved; the program's memory and threads per idle connection.
# Settings: BENCH_IDLE, BENCH_ROUNDS (5), BENCH_SECONDS (wrk run length, 3).
. "$(dirname "$0")/common.sh"
idle=${BENCH_IDLE:-2000}
duration=${BENCH_SECONDS:-3}
bench_build sollaran-vorix probe
probe=$out/bench/probe
ulimit -n "$(ulimit -Hn)"

root="$work/lib"
mkdir -p "$root/frontend/bench"
echo '<html><head></head></html>' > "$root/frontend/index.html"
head -c 4096 /dev/urandom > "$root/frontend/bench/4k.bin"
start_program "$root"
prog_port=${prog##*:}

rate() { wrk -t 4 -c 4 -d "${duration}s" "$prog/bench/4k.bin" 2>&1 | awk '/^Requests\/sec:/ { printf "%.0f", $2 }'; }
threads() { awk '/^Threads:/ { print $2 }' "/proc/$prog_pid/status"; }
declare -a without with
mkfifo "$work/hold"
for ((r = 0; r < rounds; r++)); do
  without+=("$(rate)")
  rss0=$(rss_kib "$prog_pid") threads0=$(threads)
  "$probe" idle "$prog_port" /bench/4k.bin "$idle" < "$work/hold" > "$work/idle.out" &
  idle_pid=$!
  exec 7> "$work/hold"
  for _ in $(seq 600); do grep -q ready "$work/idle.out" && break; sleep 0.05; done
  grep -q ready "$work/idle.out" || { echo "the idle connections did not open" >&2; exit 1; }
  sleep 0.2
  rss1=$(rss_kib "$prog_pid") threads1=$(threads)
  with+=("$(rate)")
  exec 7>&-
  wait "$idle_pid"
  sleep 0.5  # the program's connection threads end
done
m_without=$(echo "${without[*]}" | median)
m_with=$(echo "${with[*]}" | median)
echo "4 KiB static file, wrk with four connections, ${duration}s per run, medians of $rounds interleaved rounds"
echo "  without idle connections      : $m_without req/s   (rounds: ${without[*]})"
echo "  with $idle idle connections   : $m_with req/s   (rounds: ${with[*]})"
awk -v a="$m_without" -v b="$m_with" 'BEGIN { printf "  ratio with / without          : %.2f  (goal: at least 0.9)\n", b / a }'
awk -v r0="$rss0" -v r1="$rss1" -v t0="$threads0" -v t1="$threads1" -v n="$idle" 'BEGIN {
  printf "  last round: RSS %.1f MiB -> %.1f MiB, %.1f KiB per idle connection; threads %d -> %d\n", r0 / 1024, r1 / 1024, (r1 - r0) / n, t0, t1 }'
load_note
