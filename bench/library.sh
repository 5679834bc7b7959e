#!/usr/bin/env bash
# A published-size library through the panel. A site of BENCH_LIBRARY_ENTRIES (275,000) small
# entries (1-64 bytes) and one map archive of BENCH_ARCHIVE_MIB (2048) MiB, published by
# vorix-publish and served by nginx over TLS; the running program (libraries in /dev/shm where
# there is one) gets "Download everything" through its control path as the page sends it, and
# its status is asked for every 500 ms as the page does. Once the archive is a quarter saved,
# one pause; once the job says "paused", one resume. Reports, from one run:
#  - the job's time through the control path (pause to resume left out) against the same job in
#    the driver of bench/transfer.sh;
#  - the status reply's time while the job runs, p50 and p99 (goal: p99 under 20 ms);
#  - the program's peak memory (goal: under 120 MiB);
#  - the longest time the panel's progress (files done, bytes done plus the file being saved)
#    stood still while downloading (goal: at most 2 s), and how long the check of the inventory
#    took before it (the panel says "checking" then).
# Uses the build of scripts/run.sh (common.sh).
. "$(dirname "$0")/common.sh"
entries=${BENCH_LIBRARY_ENTRIES:-275000}
archive_mib=${BENCH_ARCHIVE_MIB:-2048}
require_free_port "$port" VORIX_DEMO_PORT  # before a build for it
bench_build sollaran-vorix transfer_bench vorix-publish
drv=$out/bench/transfer_bench
publish=$out/publisher/vorix-publish
ca=$out/demo-ca/ca.pem
memory_folder library
archive=/data/map/atlas.pmtiles

site=$work/site
"$drv" populate "$site/data/scale" "$entries" 1 64
"$drv" populate "$work/archive" 1 $((archive_mib * 1048576)) $((archive_mib * 1048576))
mkdir -p "$site/data/map"
mv "$work/archive/d000/f000001.bin" "$site$archive"
bench_app "$site"
"$publish" inventory "$site"
start_content_site "$site"

# The driver's job, for the reference.
bench_library "$shm/lib"
"$drv" job "https://127.0.0.1:$port" "$ca" "$shm/lib" full > "$work/driver.out"
driver_s=$(sed -n 's/^seconds=//p' "$work/driver.out")
rm -rf "$shm/lib"

# The job through the control path.
bench_library "$shm/lib"
start_program "$shm/lib"
token=$(curl -s "$prog/" | grep -o '"token":"[0-9a-f]*"' | cut -d'"' -f4)
[ -n "$token" ] || { echo "the page carried no control token" >&2; exit 1; }
act() { curl -s -X POST -H "X-Vorix-Token: $token" --data "{\"action\":\"$1\"}" "$prog/_vorix/desktop" > /dev/null; }
field() { grep -o "\"$1\":[^,}]*" <<< "$2" | head -n1 | cut -d: -f2 | tr -d '"'; }
now() { date +%s.%N; }
polls=$work/polls  # one line a poll: time since the start, reply seconds, phase, files, bytes done + saving
: > "$polls"
start=$(now)
act full
paused_at="" resumed_at="" status=""
while :; do
  sleep 0.5
  reply=$(curl -s -w '\n%{time_total}' -H "X-Vorix-Token: $token" "$prog/_vorix/desktop")
  status=${reply%$'\n'*} took=${reply##*$'\n'}
  phase=$(field phase "$status") busy=$(field busy "$status")
  files=$(field completedFiles "$status")
  bytes=$(( $(field completedBytes "$status") + $(field savingBytes "$status") ))
  at=$(awk -v s="$start" -v n="$(now)" 'BEGIN { printf "%.3f", n - s }')
  echo "$at $took $phase $files $bytes $busy" >> "$polls"
  if [ -z "$paused_at" ] && grep -q "\"message\":\"Saving $archive\"" <<< "$status" &&
     [ "$(field savingBytes "$status")" -ge $((archive_mib * 1048576 / 4)) ]; then
    act pause
    paused_at=$at
  elif [ -n "$paused_at" ] && [ -z "$resumed_at" ] && [ "$phase" = paused ] && [ "$busy" = false ]; then
    resumed_at=$at
    act resume
  elif [ -n "$resumed_at" ] && [ "$busy" = false ]; then
    break
  elif [ -z "$paused_at" ] && [ "$busy" = false ] && [ "$phase" != checking ]; then
    break  # ended before the archive was a quarter saved: reported below
  fi
done
end=$(awk -v s="$start" -v n="$(now)" 'BEGIN { printf "%.3f", n - s }')
peak_kib=$(awk '/^VmHWM:/ { print $2 }' "/proc/$prog_pid/status")
kill "$prog_pid"; wait "$prog_pid" 2>/dev/null || true; prog_pid=""
[ "$phase" = ready ] || { echo "the job through the control path ended \"$phase\", not ready: $status" >&2; exit 1; }
[ -n "$resumed_at" ] || echo "  (the job ended before a pause inside the archive)"
saved=$(find "$shm/lib/files" -type f | wc -l)
rm -rf "$shm/lib"

echo "a library of $entries entries of 1-64 bytes and one $archive_mib MiB map archive through the control path (library in $shm); one run"
awk -v d="$driver_s" -v e="$end" -v p="${paused_at:-0}" -v r="${resumed_at:-0}" -v n="$saved" 'BEGIN {
  printf "  job in the driver (bench/transfer.sh)        : %8.2f s\n", d
  printf "  job through the control path, polled        : %8.2f s   (%d files stored; paused at %.1f s, resumed at %.1f s, the pause left out)\n", e - (r - p), n, p, r
  printf "  ratio control path / driver                 : %8.3f\n", (e - (r - p)) / d }'
sort -g -k2 "$polls" | awk '$6 == "true" { v[++n] = $2 * 1000 } END {
  printf "  status reply while the job runs, %d polls   : p50 %.2f ms, p99 %.2f ms, max %.2f ms  (goal: p99 under 20 ms)\n",
         n, v[int((n - 1) * 0.5) + 1], v[int((n - 1) * 0.99) + 1], v[n] }'
awk -v k="$peak_kib" 'BEGIN { printf "  peak memory of the program                  : %8.1f MiB  (goal: under 120)\n", k / 1024 }'
# Progress stands still between two polls that show the same files and bytes; the pause, and
# the checking before the first download, are not counted.
awk -v p="${paused_at:-0}" -v r="${resumed_at:-0}" '
  $3 == "checking" { if (!p || $1 < p) checked = $1; last = ""; next }
  $3 != "downloading" { last = ""; next }
  ($1 > p && $1 <= r) { last = ""; next }
  {
    key = $4 " " $5
    if (last == "" || key != last) { last = key; since = $1 } else if ($1 - since > still) still = $1 - since
  }
  END {
    printf "  inventory checked (phase \"checking\") until  : %8.2f s\n", checked
    printf "  longest stand-still of the progress         : %8.2f s  (goal: at most 2 s; polled every 0.5 s)\n", still }' "$polls"
load_note
