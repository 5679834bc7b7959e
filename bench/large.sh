#!/usr/bin/env bash
# Large entries and the job through the control path; each figure beside its reference from the
# same run, both sides alternating in BENCH_ROUNDS (3) rounds, medians:
#  1. saveVerified of a BENCH_BIG_MIB (1024) MiB entry from nginx over TLS against `curl -o` of
#     it plus `sync` of the file; the driver's peak memory above idle during the call.
#  2. The same entry paused once half of it arrived, then resumed: the body bytes nginx sent for
#     the resume, and the re-verification of the kept part against `openssl dgst -sha256` over
#     the same bytes (page cache warm for both).
#  3. A full job over BENCH_SCALE_ENTRIES (275,000) tiny entries started through the control
#     path of the running program (polled every 500 ms, as the page does) against the same job in
#     the driver of bench/transfer.sh; both libraries in /dev/shm where there is one.
#  4. Whole jobs over the demo site and over BENCH_JOB_FILES (20,000) files (1-200 KiB, five of
#     4-12 MiB): this build's driver against the driver of an earlier build, BENCH_BASELINE (a
#     build folder holding bench/transfer_bench; the section is skipped without it).
# BENCH_SECTIONS ("1 2 3 4") picks sections; 2 needs 1's entry. BENCH_SMALL=1 shrinks the sizes for a quick run. Uses the build of scripts/run.sh (common.sh).
. "$(dirname "$0")/common.sh"
rounds=${BENCH_ROUNDS:-3}
if [ -n "${BENCH_SMALL:-}" ]; then d_big=64 d_scale=20000 d_job=1000; else d_big=1024 d_scale=275000 d_job=20000; fi
big_mib=${BENCH_BIG_MIB:-$d_big}
scale=${BENCH_SCALE_ENTRIES:-$d_scale}
job_files=${BENCH_JOB_FILES:-$d_job}
baseline=${BENCH_BASELINE:-}
require_free_port "$port" VORIX_DEMO_PORT  # before a build for it
bench_build sollaran-vorix transfer_bench vorix-publish demo-site
drv=$out/bench/transfer_bench
publish=$out/publisher/vorix-publish
ca=$out/demo-ca/ca.pem
src="https://127.0.0.1:$port"
memory_folder large
get() { sed -n "s/^$1=//p" "$2"; }
sections=" ${BENCH_SECTIONS:-1 2 3 4} "
wanted() { [[ "$sections" == *" $1 "* ]]; }
digest() { openssl dgst -sha256 "$1" > /dev/null; }
serve() {  # site folder: (re)starts nginx over TLS on $port serving it, logging each request
  if [ -n "${nginx_pid:-}" ]; then kill "$nginx_pid"; wait "$nginx_pid" 2>/dev/null || true; fi
  NGINX_ACCESS_LOG=$work/access.log start_nginx "$work/nginx" "$1" "$port" "$out/demo-ca"
}
# The app shell the driver's jobs find installed and published, so each job fetches only its manifest.
mkdir -p "$work/app"
echo '<!doctype html><html><head></head><body></body></html>' > "$work/app/index.html"
echo 'console.log("bench");' > "$work/app/app.js"
"$publish" app-shell "$work/app"
library() { rm -rf "$1"; mkdir -p "$1"; cp -r "${2:-$work/app}" "$1/frontend"; }

# 1. saveVerified against curl -o + sync.
big_path=/data/big/d000/f000001.bin
"$drv" populate "$work/big/data/big" 1 $((big_mib * 1048576)) $((big_mib * 1048576))
serve "$work/big"
flushed_curl() { curl -sS --fail --cacert "$ca" -o "$1" "$src$big_path" && sync "$1"; }
flushed_curl "$work/warm.bin" && rm -f "$work/warm.bin"
declare -a curl_s save_s ratio mem
if wanted 1; then
for ((r = 0; r < rounds; r++)); do
  c=$(timed flushed_curl "$work/curl.bin"); rm -f "$work/curl.bin"
  "$drv" save "$src" "$ca" "$work/lib-save" "$big_path" "$work/big$big_path" > "$work/s.out"
  rm -rf "$work/lib-save"
  p=$(get seconds "$work/s.out")
  curl_s+=("$c") save_s+=("$p")
  ratio+=("$(awk -v c="$c" -v p="$p" 'BEGIN { printf "%.3f", p / c }')")
  mem+=("$(awk -v i="$(get idle_kib "$work/s.out")" -v h="$(get peak_kib "$work/s.out")" 'BEGIN { printf "%.1f", (h - i) / 1024 }')")
done
echo "1. verified download of a $big_mib MiB entry from nginx over TLS, medians of $rounds interleaved rounds"
echo "  curl -o, then sync of the file : $(echo "${curl_s[*]}" | median) s   (rounds: ${curl_s[*]})"
echo "  saveVerified                   : $(echo "${save_s[*]}" | median) s   (rounds: ${save_s[*]})"
echo "  ratio saveVerified / curl      : $(echo "${ratio[*]}" | median)  (goal: at most 1.1; rounds: ${ratio[*]})"
echo "  driver memory above idle during the call: $(echo "${mem[*]}" | median) MiB  (goal: under 16; rounds: ${mem[*]})"
fi

# 2. Paused at half, resumed.
if wanted 2; then
"$drv" pause "$src" "$ca" "$work/lib-resume" "$big_path" "$work/big$big_path" > "$work/p.out"
partial=$(get partial "$work/p.out")
kept=$(stat -c %s "$partial")
digest "$partial"  # the page cache holds it, as it does for the resume
o=$(timed digest "$partial")
logged=$(wc -l < "$work/access.log")
"$drv" resume "$src" "$ca" "$work/lib-resume" "$big_path" "$work/big$big_path" > "$work/r.out"
sleep 0.2
sent=$(tail -n +$((logged + 1)) "$work/access.log" | awk '{ s += $2 } END { print s + 0 }')
range=$(tail -n +$((logged + 1)) "$work/access.log" | awk '{ print $3 }' | tr '\n' ' ')
rm -rf "$work/lib-resume"
awk -v b="$(get bytes "$work/r.out")" -v k="$kept" -v kv="$(get kept "$work/r.out")" -v s="$sent" -v rg="$range" \
    -v v="$(get reverify_seconds "$work/r.out")" -v o="$o" -v t="$(get resume_seconds "$work/r.out")" 'BEGIN {
  printf "2. the %d MiB entry paused at half, then resumed\n", b / 1048576
  printf "  kept on disk at the pause: %.1f MiB (%.1f MiB verified again)\n", k / 1048576, kv / 1048576
  printf "  bytes nginx sent for the resume: %.1f MiB, asked as %s (goal: at most %.1f MiB)\n", s / 1048576, rg, (b / 2 + 4194304) / 1048576
  printf "  re-verification of the kept part: %.0f MB/s   openssl dgst -sha256 over it: %.0f MB/s   ratio %.2f  (goal: at least 0.9)\n",
         kv / v / 1e6, k / o / 1e6, (kv / v) / (k / o)
  printf "  the resumed saveVerified took %.3f s\n", t }'
fi
rm -rf "$work/big"

# 3. The full job through the control path against the driver.
if wanted 3; then
"$drv" populate "$work/scale/data/scale" "$scale" 1 64
cp "$work/app/app-shell.json" "$work/scale/"
"$publish" inventory "$work/scale"
serve "$work/scale"
control_job() {  # library: starts the program on it, POSTs "full" and polls the status until the job ended
  start_program "$1"
  local token status
  token=$(curl -s "$prog/" | grep -o '"token":"[0-9a-f]*"' | cut -d'"' -f4)
  curl -s -X POST -H "X-Vorix-Token: $token" --data '{"action":"full"}' "$prog/_vorix/desktop" > /dev/null
  while status=$(curl -s -H "X-Vorix-Token: $token" "$prog/_vorix/desktop") && ! grep -q '"busy":false' <<< "$status"; do sleep 0.5; done
  grep -q '"phase":"ready"' <<< "$status" || { echo "the job through the control path did not end ready: $status" >&2; exit 1; }
  kill "$prog_pid"; wait "$prog_pid" 2>/dev/null || true; prog_pid=""
}
declare -a ctl drvs cratio
for ((r = 0; r < rounds; r++)); do
  library "$shm/lib-drv"
  "$drv" job "$src" "$ca" "$shm/lib-drv" full > "$work/j.out"
  d=$(get seconds "$work/j.out")
  rm -rf "$shm/lib-drv"
  library "$shm/lib-ctl"
  c=$(timed control_job "$shm/lib-ctl")
  rm -rf "$shm/lib-ctl"
  drvs+=("$d") ctl+=("$c")
  cratio+=("$(awk -v c="$c" -v d="$d" 'BEGIN { printf "%.3f", c / d }')")
done
echo "3. full job over $scale entries (library in $shm), medians of $rounds interleaved rounds"
echo "  transferScoped in the driver (bench/transfer.sh) : $(echo "${drvs[*]}" | median) s   (rounds: ${drvs[*]})"
echo "  started through the control path, polled        : $(echo "${ctl[*]}" | median) s   (rounds: ${ctl[*]})"
echo "  ratio control path / driver                     : $(echo "${cratio[*]}" | median)  (goal: at most 1.1; rounds: ${cratio[*]})"
rm -rf "$work/scale"
fi

# 4. Whole jobs against an earlier build.
if ! wanted 4; then
  :
elif [ -z "$baseline" ]; then
  echo "4. skipped: BENCH_BASELINE names no earlier build"
else
  whole_jobs() {  # label, site folder, frontend folder for the libraries
    serve "$2"
    local -a now before wr
    for ((r = 0; r < rounds; r++)); do
      local a b
      library "$shm/lib-now" "$3"; "$drv" job "$src" "$ca" "$shm/lib-now" full > "$work/n.out"; a=$(get seconds "$work/n.out")
      library "$shm/lib-before" "$3"; "$baseline/bench/transfer_bench" job "$src" "$ca" "$shm/lib-before" full > "$work/b.out"
      b=$(get seconds "$work/b.out")
      rm -rf "$shm/lib-now" "$shm/lib-before"
      now+=("$a") before+=("$b")
      wr+=("$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.3f", a / b }')")
    done
    echo "  $1: earlier build $(echo "${before[*]}" | median) s, this build $(echo "${now[*]}" | median) s, ratio $(echo "${wr[*]}" | median)  (goal: at most 1.05; rounds: ${wr[*]})"
  }
  echo "4. whole full jobs (libraries in $shm), this build against $baseline, medians of $rounds interleaved rounds"
  whole_jobs "demo site" "$out/demo-site" "$out/demo-site-app"
  "$drv" populate "$work/site/data/bench" "$job_files" 1024 204800 5
  cp "$work/app/app-shell.json" "$work/site/"
  "$publish" inventory "$work/site"
  whole_jobs "$job_files files" "$work/site" "$work/app"
fi
load_note
