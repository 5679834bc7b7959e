#!/usr/bin/env bash
# Resident memory under load: this build against an earlier one, side by side in one run.
#   1. A flood: BENCH_FLOOD (6000) keep-alive connections opened at once (one request each), held
#      idle, then closed: the resident size at rest, while they are open, and 3 s after they
#      closed, for each program in turn.
#   2. A mixed load on both programs at once for BENCH_MINUTES (6): bench/memory_load.py's readers
#      of pages, map blocks and fetched-through documents, a full download and a clear every
#      BENCH_JOB_PERIOD (40) s, BENCH_ABUSE (50) abusive connections a minute; the content site is
#      stopped for 15 s every BENCH_SITE_PERIOD (90) s. The resident size every 5 s: after the
#      first minute, the highest, at the end, 10 s after the load, and its growth over the last
#      half of the load.
# The earlier program: BENCH_BEFORE (a build folder holding sollaran-vorix, built for the same
# content site), or else the commit BENCH_BEFORE_COMMIT (663ced0, before the allocator was
# bounded) built once into <build>/memory-before/COMMIT. Uses the build of scripts/run.sh
# (common.sh); the goals are printed beside the figures.
. "$(dirname "$0")/common.sh"
flood=${BENCH_FLOOD:-6000}
minutes=${BENCH_MINUTES:-6}
site_period=${BENCH_SITE_PERIOD:-90}
before_commit=${BENCH_BEFORE_COMMIT:-663ced0}
require_free_port "$port" VORIX_DEMO_PORT  # before a build for it
bench_build sollaran-vorix demo-site probe
probe=$out/bench/probe
ulimit -n "$(ulimit -Hn)"

if [ -n "${BENCH_BEFORE:-}" ]; then
  before_exe=$BENCH_BEFORE/sollaran-vorix
  before_name=$BENCH_BEFORE
else
  before_name=$(git -C "$here" rev-parse --short "$before_commit")
  before_dir=$out/memory-before/$before_name
  before_exe=$before_dir/build/sollaran-vorix
  if [ ! -x "$before_exe" ]; then
    echo "== building $before_name into $before_dir (once)"
    rm -rf "$before_dir"
    mkdir -p "$before_dir/src"
    git -C "$here" archive "$before_commit" | tar -x -C "$before_dir/src"
    ln -s "$here/assets/node_modules" "$before_dir/src/assets/node_modules"
    demo_configure "$before_dir/src" "$before_dir/build" "https://127.0.0.1:$port" "$out/demo-ca/ca.pem" -DVORIX_TESTS=OFF
    cmake --build "$before_dir/build" --target sollaran-vorix >/dev/null
  fi
fi
after_name="this build ($(git -C "$here" rev-parse --short HEAD)$(git -C "$here" diff --quiet HEAD -- . ':!bench' || echo ', changed'))"

# Stopping nginx closes its connections from its side, and their TIME_WAIT keeps the port from
# being bound again for up to a minute: try until it is.
site_up() {
  local i
  for i in $(seq 15); do
    start_content_site "$out/demo-site" 2>/dev/null && return 0
    sleep 5
  done
  echo "nginx could not listen on port $port again within 75 s" >&2
  return 1
}
site_up
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

# Each program on an empty storage folder; pids and URLs by side.
declare -A pid url
for side in before after; do
  exe=$before_exe
  [ "$side" = after ] && exe=$out/sollaran-vorix
  prog_exe=$exe start_program "$work/lib-$side"
  pid[$side]=$prog_pid url[$side]=$prog
  bench_pids+=("$prog_pid")
  curl -s -o /dev/null "$prog/"
done

echo "Resident memory (MiB): before = $before_name, after = $after_name; one run, $(nproc) cores"
echo "1. $flood keep-alive connections opened at once, held idle, then closed"
declare -A rest open closed
mkfifo "$work/hold"
for side in before after; do
  sleep 1
  rest[$side]=$(rss_kib "${pid[$side]}")
  "$probe" idle "${url[$side]##*:}" /index.html "$flood" < "$work/hold" > "$work/flood.out" &
  flood_pid=$!
  exec 7> "$work/hold"
  for _ in $(seq 1200); do grep -q ready "$work/flood.out" && break; sleep 0.05; done
  grep -q ready "$work/flood.out" || { echo "the $side program did not answer $flood connections" >&2; exit 1; }
  sleep 0.5
  open[$side]=$(rss_kib "${pid[$side]}")
  exec 7>&-
  wait "$flood_pid"
  sleep 3
  closed[$side]=$(rss_kib "${pid[$side]}")
done
row() {  # label, before KiB, after KiB
  printf '   %-34s %8s %8s\n' "$1" "$(mib "$2")" "$(mib "$3")"
}
printf '   %-34s %8s %8s\n' "" before after
row "at rest" "${rest[before]}" "${rest[after]}"
row "$flood connections open" "${open[before]}" "${open[after]}"
row "3 s after they closed" "${closed[before]}" "${closed[after]}"
awk -v r="${rest[after]}" -v c="${closed[after]}" 'BEGIN {
  printf "   goal: after the flood within 8 MiB of at rest (after: +%.1f MiB, %s)\n", (c - r) / 1024, c - r <= 8192 ? "met" : "NOT MET" }'

echo "2. mixed load on both at once for $minutes min; the content site stopped for 15 s every $site_period s"
seconds=$((minutes * 60))
for side in before after; do
  python3 "$here/bench/memory_load.py" "${url[$side]}" "$seconds" > "$work/load-$side.out" 2>&1 &
  bench_pids+=($!)
done
samples=$work/samples  # seconds, before KiB, after KiB
: > "$samples"
began=$SECONDS next_stop=$((site_period - 15)) stopped_at=""
while t=$((SECONDS - began)); ((t <= seconds)); do
  echo "$t $(rss_kib "${pid[before]}") $(rss_kib "${pid[after]}")" >> "$samples"
  if [ -z "$stopped_at" ] && ((t >= next_stop && t < seconds - 15)); then
    kill "$nginx_pid"
    wait "$nginx_pid" 2>/dev/null || true
    stopped_at=$t next_stop=$((next_stop + site_period))
  elif [ -n "$stopped_at" ] && ((t >= stopped_at + 15)); then
    site_up
    stopped_at=""
  fi
  sleep 5
done
[ -n "${stopped_at:-}" ] && site_up
wait "${bench_pids[@]: -2}" 2>/dev/null || true
sleep 10
settled_before=$(rss_kib "${pid[before]}") settled_after=$(rss_kib "${pid[after]}")
at() {  # column (2 before, 3 after), seconds -> KiB at the first sample from then on
  awk -v c="$1" -v t="$2" '$1 >= t { print $c; exit }' "$samples"
}
last() { awk -v c="$1" 'END { print $c }' "$samples"; }
highest() { awk -v c="$1" '$c > m { m = $c } END { print m }' "$samples"; }
# Least-squares slope over the last half of the load, in MiB a minute.
growth() { awk -v c="$1" -v h="$((seconds / 2))" '$1 >= h { n++; sx += $1; sy += $c; sxx += $1 * $1; sxy += $1 * $c }
  END { printf "%.2f", (n * sxy - sx * sy) / (n * sxx - sx * sx) * 60 / 1024 }' "$samples"; }
printf '   %-34s %8s %8s\n' "" before after
row "after the first minute" "$(at 2 60)" "$(at 3 60)"
row "highest" "$(highest 2)" "$(highest 3)"
row "at the end of the load" "$(last 2)" "$(last 3)"
row "10 s after the load" "$settled_before" "$settled_after"
printf '   %-34s %8s %8s\n' "growth, last half (MiB a minute)" "$(growth 2)" "$(growth 3)"
awk -v g="$(growth 3)" -v s="$settled_after" 'BEGIN {
  printf "   goal: after, growth in the last half below 0.5 MiB a minute (%s) and at most 48 MiB 10 s after the load (%s)\n",
    g < 0.5 ? "met" : "NOT MET", s <= 48 * 1024 ? "met" : "NOT MET" }'
echo "   requests: before: $(tail -n 1 "$work/load-before.out")"
echo "             after:  $(tail -n 1 "$work/load-after.out")"
echo "   every sample (s, before MiB, after MiB): $(awk '{ printf "%s %.0f %.0f; ", $1, $2 / 1024, $3 / 1024 }' "$samples")"
load_note
