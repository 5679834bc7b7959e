#!/usr/bin/env bash
# The map and first visits at a real network's latency. A delay proxy (bench/delay_proxy.cc)
# sits between the program and the demo content site (nginx: HTTP/2, TLS 1.3), holding every
# chunk half a round trip each way and one round trip for every new connection. For each round
# trip (BENCH_RTTS, default "0 50 100" ms), cold (a new program on an empty storage folder, no
# connection open) and warm (the same program once it has a connection open, or, for the
# browser, once the blocks are saved):
#   1. four unseen map blocks asked for at once against one unseen block alone (goal: the four
#      within 1.5 times the one);
#   2. the first map screen and one zoom in Chromium (goal: cold within warm plus 1.3 round trips
#      per upstream fetch on the critical path; the fetches are counted from the page's requests);
#   3. a full job over the demo site (goal: no slower than before the shared connection pool:
#      give BENCH_BEFORE=<build folder of the earlier program> to measure it side by side);
#   4. the first unsaved document fetched through a program started BENCH_FIRST_WAIT (1) s
#      before, as long as the browser it opens takes to ask for anything (goal: at most 1.6
#      round trips), beside the next document (one round trip on the open connection).
# Medians of BENCH_ROUNDS (5) rounds, the program and the earlier one alternating.
. "$(dirname "$0")/common.sh"
rtts=${BENCH_RTTS:-0 50 100}
before=${BENCH_BEFORE:-}
inner=$((port + 1))  # nginx; the proxy takes the content source's port
# Before a build for them. A proxy that cannot listen would leave another program answering.
require_free_port "$port" VORIX_DEMO_PORT
port_in_use "$inner" && { echo "Port $inner (VORIX_DEMO_PORT + 1, nginx behind the delay proxy) is taken by another program. Choose another VORIX_DEMO_PORT" >&2; exit 1; }
bench_build sollaran-vorix demo-site delay_proxy probe transfer_bench
"$here/scripts/install-npm-packages.sh" "$here/tests/browser"  # Playwright, for the map in Chromium
start_nginx "$work/nginx" "$out/demo-site" "$inner" "$out/demo-ca"
bench_pids+=("$nginx_pid")
archive=/data/map/atlas.pmtiles
release=/data/map/atlas-release.json
ca=$out/demo-ca/ca.pem

stop_program() { kill "$prog_pid"; wait "$prog_pid" 2>/dev/null || true; prog_pid=""; }

# A storage folder that holds the map release already, so that the first upstream request is a
# block (a site path's copy lives under files/ at the SHA-256 of the path text).
storage_with_release() {
  local h
  h=$(printf '%s' "$release" | sha256sum | cut -c1-64)
  rm -rf "$1"
  mkdir -p "$1/files/${h:0:2}"
  cp "$out/demo-site$release" "$1/files/${h:0:2}/${h:2}"
}
prog_port() { echo "${prog##*:}"; }
blocks() { "$out/bench/probe" blocks "$(prog_port)" "$archive" "$@" | sed -n 's/^seconds=//p'; }

# Four blocks at once and one alone, cold and warm, for the executable $1: prints
# "cold_one cold_four warm_one warm_four" in ms, or nothing when the round failed (a round that
# failed is left out of the medians).
block_round() {
  local co cf wo wf
  storage_with_release "$work/lib"
  prog_exe=$1 start_program "$work/lib" || return 1
  co=$(blocks 1) && wo=$(blocks 2) && wf=$(blocks 3 4 5 6) || { stop_program; return 1; }
  stop_program
  storage_with_release "$work/lib"
  prog_exe=$1 start_program "$work/lib" || return 1
  cf=$(blocks 1 2 3 4) || { stop_program; return 1; }
  stop_program
  awk -v a="$co" -v b="$cf" -v c="$wo" -v d="$wf" 'BEGIN { printf "%.1f %.1f %.1f %.1f", a * 1000, b * 1000, c * 1000, d * 1000 }'
}

# The first screen and a zoom in Chromium, cold, then warm on the same program: prints
# "cold_first cold_zoom warm_first warm_zoom first_fetches zoom_fetches" (ms, counts).
browser_round() {
  rm -rf "$work/lib"
  start_program "$work/lib" || return 1
  node "$here/bench/map_latency.mjs" "$prog" > "$work/cold.out" &&
    node "$here/bench/map_latency.mjs" "$prog" > "$work/warm.out" || { stop_program; return 1; }
  stop_program
  awk -F= '
    FNR == 1 { f++ }
    { v[f, $1] = $2 }
    END { printf "%.0f %.0f %.0f %.0f %d %d", v[1, "first"] * 1000, v[1, "zoom"] * 1000, v[2, "first"] * 1000, v[2, "zoom"] * 1000,
          v[1, "first_fetches"], v[1, "zoom_fetches"] }' "$work/cold.out" "$work/warm.out"
}

# The first and the next unsaved document through a new program (executable $1) on an empty
# storage folder: prints "first next" in ms.
first_doc=/data/portals/lighthouse/01-the-lamp-room.txt next_doc=/data/portals/garden/01-seeds-and-soil.txt
first_round() {
  local a b
  rm -rf "$work/lib"
  prog_exe=$1 start_program "$work/lib" || return 1
  sleep "${BENCH_FIRST_WAIT:-1}"
  a=$(curl -s -o /dev/null -w '%{http_code} %{time_total}' "$prog$first_doc") &&
    b=$(curl -s -o /dev/null -w '%{http_code} %{time_total}' "$prog$next_doc") || { stop_program; return 1; }
  stop_program
  [ "${a%% *}" = 200 ] && [ "${b%% *}" = 200 ] || { echo "the documents were answered ${a%% *} and ${b%% *}" >&2; return 1; }
  awk -v a="${a#* }" -v b="${b#* }" 'BEGIN { printf "%.1f %.1f", a * 1000, b * 1000 }'
}

# A full job over the demo site with the transfer driver of build folder $1: seconds.
job_round() {
  rm -rf "$work/job"
  mkdir -p "$work/job"
  cp -r "$out/demo-site-app" "$work/job/frontend"
  "$1/bench/transfer_bench" job "https://127.0.0.1:$port" "$ca" "$work/job" full > "$work/job.out"
  sed -n 's/^seconds=//p' "$work/job.out"
}

col() { awk -v i="$1" '{ print $i }'; }
med() { local i=$1; shift; printf '%s\n' "$@" | col "$i" | median; }
within() { awk -v a="$1" -v b="$2" 'BEGIN { print (a <= b) ? "yes" : "NO" }'; }
line() { printf '%-7s %-36s %9s %9s %17s  %s\n' "$@"; }

echo "latency: the program against the demo site (nginx, HTTP/2, TLS 1.3) behind a delay proxy; medians of $rounds rounds"
line "RTT" "measure" "cold" "warm" "bound cold/warm" "met"
for rtt in $rtts; do
  start_delay "$rtt"
  br=() bb=() wr=() jr=() jb=() fr=() fb=()
  for ((r = 0; r < rounds; r++)); do
    br+=("$(block_round "$out/sollaran-vorix")")
    [ -n "$before" ] && bb+=("$(block_round "$before/sollaran-vorix")")
    wr+=("$(browser_round)")
    jr+=("$(job_round "$out")")
    [ -n "$before" ] && jb+=("$(job_round "$before")")
    fr+=("$(first_round "$out/sollaran-vorix")")
    [ -n "$before" ] && fb+=("$(first_round "$before/sollaran-vorix")")
  done
  co=$(med 1 "${br[@]}") cf=$(med 2 "${br[@]}") wo=$(med 3 "${br[@]}") wf=$(med 4 "${br[@]}")
  bc=$(awk -v o="$co" 'BEGIN { printf "%.1f", 1.5 * o }') bw=$(awk -v o="$wo" 'BEGIN { printf "%.1f", 1.5 * o }')
  line "$rtt ms" "one unseen block alone (ms)" "$co" "$wo" "" ""
  line "" "four unseen blocks at once (ms)" "$cf" "$wf" "$bc/$bw" "$(within "$cf" "$bc")/$(within "$wf" "$bw")"
  if [ -n "$before" ]; then
    line "" "  before: one block alone (ms)" "$(med 1 "${bb[@]}")" "$(med 3 "${bb[@]}")" "" ""
    line "" "  before: four blocks at once (ms)" "$(med 2 "${bb[@]}")" "$(med 4 "${bb[@]}")" "" ""
  fi
  cfirst=$(med 1 "${wr[@]}") czoom=$(med 2 "${wr[@]}") wfirst=$(med 3 "${wr[@]}") wzoom=$(med 4 "${wr[@]}")
  ff=$(med 5 "${wr[@]}") zf=$(med 6 "${wr[@]}")
  bf=$(awk -v w="$wfirst" -v n="$ff" -v t="$rtt" 'BEGIN { printf "%.0f", w + 1.3 * t * n }')
  bz=$(awk -v w="$wzoom" -v n="$zf" -v t="$rtt" 'BEGIN { printf "%.0f", w + 1.3 * t * n }')
  line "" "first map screen (ms; $ff fetches)" "$cfirst" "$wfirst" "$bf" "$(within "$cfirst" "$bf")"
  line "" "one zoom (ms; $zf fetches)" "$czoom" "$wzoom" "$bz" "$(within "$czoom" "$bz")"
  jm=$(printf '%s\n' "${jr[@]}" | median)
  if [ -n "$before" ]; then
    jbm=$(printf '%s\n' "${jb[@]}" | median)
    line "" "full job (s), now / before" "$jm" "$jbm" "$jbm" "$(within "$jm" "$(awk -v b="$jbm" 'BEGIN { print b * 1.05 }')")"
  else
    line "" "full job (s)" "$jm" "" "" ""
  fi
  ffirst=$(med 1 "${fr[@]}") fnext=$(med 2 "${fr[@]}")
  fbound=$(awk -v t="$rtt" 'BEGIN { printf "%.0f", 1.6 * t }')
  line "" "first / next document after start (ms)" "$ffirst" "$fnext" "$fbound" "$( ((rtt > 0)) && within "$ffirst" "$fbound")"
  ((rtt > 0)) && line "" "  in round trips" "$(awk -v a="$ffirst" -v t="$rtt" 'BEGIN { printf "%.2f", a / t }')" \
    "$(awk -v a="$fnext" -v t="$rtt" 'BEGIN { printf "%.2f", a / t }')" "1.6" ""
  [ -n "$before" ] && line "" "  before: first / next document (ms)" "$(med 1 "${fb[@]}")" "$(med 2 "${fb[@]}")" "" ""
  stop_delay
done
echo "bounds: four blocks within 1.5 x one block alone; map cold within warm + 1.3 x RTT x fetches;"
echo "        the job within 5% of the earlier program's (BENCH_BEFORE); the first document within 1.6 round trips"
load_note
