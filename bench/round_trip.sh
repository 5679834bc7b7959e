#!/usr/bin/env bash
# A full job at a real network's latency against the durable reference. The delay proxy
# (bench/delay_proxy.cc) holds every chunk between the program and nginx (HTTP/2, TLS 1.3) half
# of BENCH_RTT (20) ms each way. transferScoped "full" of BENCH_FILES (2,000) files of 1-64 KiB,
# in the driver of bench/transfer.sh, against the sum of its two references in the same round:
# curl fetching the same files one after another through the same proxy (one connection), and
# fsync plus rename of files of the same sizes one after another (curl alone flushes nothing; the
# job flushes every file). Library and reference files in the temporary folder, on disk
# (BENCH_STORAGE names another folder). BENCH_ROUNDS (3) interleaved rounds; medians, and the
# reference's time over the job's (at least 1.0: the job is no slower).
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
start_nginx "$work/nginx" "$site" "$inner" "$out/demo-ca"
bench_pids+=("$nginx_pid")
start_delay "$rtt"

declare -a curl_s fsync_s job_s speed
for ((r = 0; r < rounds; r++)); do
  c=$(timed curl -sS --fail --cacert "$ca" --config "$work/curl.cfg")
  "$drv" fsync-rename "$storage/fsync" "$work/files.abs" > "$work/f.out"
  f=$(sed -n 's/^seconds=//p' "$work/f.out")
  rm -rf "$storage/fsync"
  bench_library "$storage/lib"
  "$drv" job "https://127.0.0.1:$port" "$ca" "$storage/lib" full > "$work/j.out"
  grep -q "^files=$files$" "$work/j.out" || { echo "the job did not save $files files: $(cat "$work/j.out")" >&2; exit 1; }
  j=$(sed -n 's/^seconds=//p' "$work/j.out")
  rm -rf "$storage/lib"
  curl_s+=("$c") fsync_s+=("$f") job_s+=("$j")
  speed+=("$(awk -v c="$c" -v f="$f" -v j="$j" 'BEGIN { printf "%.3f", (c + f) / j }')")
done
echo "full job of $files files (1-64 KiB) behind a $rtt ms round trip, storage in $storage; medians of $rounds interleaved rounds"
echo "  curl, one after another, one connection : $(echo "${curl_s[*]}" | median) s   (rounds: ${curl_s[*]})"
echo "  fsync + rename of the same sizes         : $(echo "${fsync_s[*]}" | median) s   (rounds: ${fsync_s[*]})"
echo "  transferScoped full                      : $(echo "${job_s[*]}" | median) s   (rounds: ${job_s[*]})"
echo "  speed of the job against the sum         : $(echo "${speed[*]}" | median)  (goal: at least 1.0; rounds: ${speed[*]})"
load_note
