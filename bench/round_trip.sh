#!/usr/bin/env bash
# A full job at a real network's latency against the durable reference. The delay proxy
# (bench/delay_proxy.cc) holds every chunk between the program and nginx (HTTP/2, TLS 1.3) half
# of BENCH_RTT (20) ms each way. transferScoped "full" of BENCH_FILES (2,000) files of 1-64 KiB,
# in the driver of bench/transfer.sh, against the durable reference in the same round: libcurl
# (the curl tool's library, one handle, so one connection and one TLS session) making the job's
# requests one after another through the same proxy (the app-shell manifest, the inventory's
# index and shards, then the files), each body into a new file that is flushed, closed and
# renamed before the next request (transfer_bench curl-fsync-rename). Also printed, as in earlier
# runs: curl fetching the files alone to /dev/null, fsync plus rename of files of the same sizes
# in a loop of their own, and the job against the sum of those two. That sum understates the
# reference: flushed back to back, a file's flush and rename cost about half what they cost
# after a network wait, when the disk and the processor have gone idle. Library and reference
# files in the temporary folder, on disk (BENCH_STORAGE names another folder). BENCH_ROUNDS (3)
# interleaved rounds; medians, and the reference's time over the job's (at least 1.0: the job is
# no slower).
# Uses the build of scripts/run.sh (common.sh).
. "$(dirname "$0")/common.sh"
rounds=${BENCH_ROUNDS:-3}
files=${BENCH_FILES:-2000}
rtt=${BENCH_RTT:-20}
inner=$((port + 1))  # nginx; the proxy takes the content source's port
require_free_port "$port" VORIX_DEMO_PORT  # before a build for them
port_in_use "$inner" && { echo "Port $inner (VORIX_DEMO_PORT + 1, nginx behind the delay proxy) is taken by another program. Choose another VORIX_DEMO_PORT" >&2; exit 1; }
bench_build transfer_bench vorix-publish delay_proxy
drv=$out/bench/transfer_bench
publish=$out/publisher/vorix-publish
ca=$out/demo-ca/ca.pem
storage=$work
if [ -n "${BENCH_STORAGE:-}" ]; then storage=$(mktemp -d "$BENCH_STORAGE/vorix-rtt-XXXXXX"); bench_dirs+=("$storage"); fi

site=$work/site
"$drv" populate "$site/data/rtt" "$files" 1024 65536
bench_app "$site"
"$publish" inventory "$site"
(cd "$site" && find data/rtt -type f | sort) > "$work/files.list"
sed "s|^|$site/|" "$work/files.list" > "$work/files.abs"
while read -r f; do printf 'url = "https://127.0.0.1:%s/%s"\noutput = "/dev/null"\n' "$port" "$f"; done < "$work/files.list" > "$work/curl.cfg"
# The reference makes the job's requests in the job's order: the app-shell manifest, the
# inventory's index and its shards, then the files.
{
  echo /app-shell.json
  echo /data/_core/app-offline-index.json
  grep -o '"url": *"[^"]*"' "$site/data/_core/app-offline-index.json" | sed 's/^"url": *"\(.*\)"$/\1/'
  sed 's|^|/|' "$work/files.list"
} | sed "s|^|https://127.0.0.1:$port|" > "$work/files.urls"
requests=$(wc -l < "$work/files.urls")
start_nginx "$work/nginx" "$site" "$inner" "$out/demo-ca"
bench_pids+=("$nginx_pid")
start_delay "$rtt"

declare -a select_s durable_s curl_s fsync_s job_s speed sum_speed
for ((r = 0; r < rounds; r++)); do
  "$drv" curl-fsync-rename "$ca" "$work/files.urls" "$storage/durable" > "$work/d.out"
  grep -q "^files=$requests$" "$work/d.out" || { echo "the reference did not save $requests files: $(cat "$work/d.out")" >&2; exit 1; }
  d=$(sed -n 's/^seconds=//p' "$work/d.out")
  rm -rf "$storage/durable"
  c=$(timed curl -sS --fail --cacert "$ca" --config "$work/curl.cfg")
  "$drv" fsync-rename "$storage/fsync" "$work/files.abs" > "$work/f.out"
  f=$(sed -n 's/^seconds=//p' "$work/f.out")
  rm -rf "$storage/fsync"
  bench_library "$storage/lib"
  "$drv" job "https://127.0.0.1:$port" "$ca" "$storage/lib" full > "$work/j.out"
  grep -q "^files=$files$" "$work/j.out" || { echo "the job did not save $files files: $(cat "$work/j.out")" >&2; exit 1; }
  j=$(sed -n 's/^seconds=//p' "$work/j.out")
  select_s+=("$(sed -n 's/^select_seconds=//p' "$work/j.out")")
  rm -rf "$storage/lib"
  durable_s+=("$d") curl_s+=("$c") fsync_s+=("$f") job_s+=("$j")
  speed+=("$(awk -v d="$d" -v j="$j" 'BEGIN { printf "%.3f", d / j }')")
  sum_speed+=("$(awk -v c="$c" -v f="$f" -v j="$j" 'BEGIN { printf "%.3f", (c + f) / j }')")
done
echo "full job of $files files (1-64 KiB) behind a $rtt ms round trip, storage in $storage; medians of $rounds interleaved rounds"
echo "  libcurl, $requests requests, each body fsynced and renamed before the next: $(echo "${durable_s[*]}" | median) s   (rounds: ${durable_s[*]})"
echo "  transferScoped full                                    : $(echo "${job_s[*]}" | median) s   (rounds: ${job_s[*]})"
echo "    of which up to its first file (manifest, index, shards): $(echo "${select_s[*]}" | median) s   (rounds: ${select_s[*]})"
echo "  speed of the job against that reference                : $(echo "${speed[*]}" | median)  (goal: at least 1.0; rounds: ${speed[*]})"
echo "  apart: curl to /dev/null, one connection               : $(echo "${curl_s[*]}" | median) s   (rounds: ${curl_s[*]})"
echo "  apart: fsync + rename of the same sizes, back to back  : $(echo "${fsync_s[*]}" | median) s   (rounds: ${fsync_s[*]})"
echo "  the job against the sum of those two                   : $(echo "${sum_speed[*]}" | median)  (rounds: ${sum_speed[*]})"
load_note
