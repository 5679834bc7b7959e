#!/usr/bin/env bash
# Offline download benchmark: each figure of the program beside its reference from the same run.
#  1. Local re-verification: verify of local copies (one 1 GiB file; 10,000 files of 1-200 KiB)
#     against one `openssl dgst -sha256` process over the same files, page cache warm.
#  2. Verified download: saveVerified of a 1 GiB file from nginx over TLS against `curl -o` of
#     the same file plus a flush of it; the driver's peak memory during the call. Then the
#     repeated job over that file against openssl dgst over the stored copy.
#  3. Full job: transferScoped "full" of 20,000 files (1-200 KiB, a few of 4-12 MiB) published by
#     vorix-publish, against curl fetching them over one keep-alive connection plus fsync and
#     rename of as many files of those sizes; then the repeated job (everything verifies
#     locally) against openssl dgst over the stored files.
#  4. Scale: an inventory of 275,000 entries (tiny files) and a portal scope that selects one: the
#     time to fetch and verify every shard and select, and the job's peak memory; then a full
#     job that saves every entry, and its peak memory.
# Sizes: BENCH_BIG_MIB, BENCH_SMALL_FILES, BENCH_JOB_FILES, BENCH_JOB_BIG, BENCH_SCALE_ENTRIES;
# BENCH_SMALL=1 shrinks all of them for a quick run. It uses the build of scripts/run.sh.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
out=${VORIX_RUN_BUILD:-$here/build/run}
port=${BENCH_PORT:-47461}
if [ -n "${BENCH_SMALL:-}" ]; then
  d_big=64 d_small=500 d_job=1000 d_job_big=2 d_scale=20000
else
  d_big=1024 d_small=10000 d_job=20000 d_job_big=5 d_scale=275000
fi
big_mib=${BENCH_BIG_MIB:-$d_big}
small_files=${BENCH_SMALL_FILES:-$d_small}
job_files=${BENCH_JOB_FILES:-$d_job}
job_big=${BENCH_JOB_BIG:-$d_job_big}
scale=${BENCH_SCALE_ENTRIES:-$d_scale}

. "$here/scripts/nginx.sh"
require_free_port "$port" BENCH_PORT  # before a build for it
"$here/scripts/install-deps.sh" >/dev/null
sh "$here/tests/support/make-test-ca.sh" "$out/demo-ca"
. "$here/scripts/demo-build.sh"
demo_configure "$here" "$out" "https://127.0.0.1:${VORIX_DEMO_PORT:-47444}" "$out/demo-ca/ca.pem"
cmake --build "$out" --target transfer_bench vorix-publish >/dev/null
drv=$out/bench/transfer_bench
publish=$out/publisher/vorix-publish
ca=$out/demo-ca/ca.pem
source_url="https://127.0.0.1:$port"

work=$(mktemp -d)
cleanup() {
  kill "${nginx_pid:-}" 2>/dev/null || true; wait 2>/dev/null || true
  rm -rf "$work" "${full_lib:-}"
}
trap cleanup EXIT
serve() {  # site folder: (re)starts nginx over TLS on $port serving it
  if [ -n "${nginx_pid:-}" ]; then kill "$nginx_pid"; wait "$nginx_pid" 2>/dev/null || true; fi
  start_nginx "$work/nginx" "$1" "$port" "$out/demo-ca"
}
timed() {  # seconds taken by the command
  local s e
  s=$(date +%s.%N); "$@"; e=$(date +%s.%N)
  awk -v s="$s" -v e="$e" 'BEGIN { printf "%.3f", e - s }'
}
get() { sed -n "s/^$1=//p" "$2"; }  # key, driver output file
openssl_over() {  # folder, list of paths relative to it: one openssl process over all of them
  local files
  mapfile -t files < "$2"
  (cd "$1" && openssl dgst -sha256 "${files[@]}" >/dev/null)
}
bytes_of() { (cd "$1" && xargs -a "$2" stat -c %s | awk '{ s += $1 } END { print s }'); }

# A small real app shell, installed and published with the same version, so that each job's
# app-shell step fetches only the manifest.
mkdir -p "$work/app"
echo '<!doctype html><html><head></head><body></body></html>' > "$work/app/index.html"
echo 'console.log("bench");' > "$work/app/app.js"
"$publish" app-shell "$work/app"
site_with_shell() { mkdir -p "$1"; cp "$work/app/app-shell.json" "$1/"; }
library() { mkdir -p "$1"; cp -r "$work/app" "$1/frontend"; }

# 1. Local re-verification.
echo "1. local re-verification: verify against openssl dgst -sha256 (one process), page cache warm"
"$drv" populate "$work/big/data/big" 1 $((big_mib * 1048576)) $((big_mib * 1048576))
echo "data/big/d000/f000001.bin" > "$work/big.list"
echo "$work/big/data/big/d000/f000001.bin" > "$work/big.abs"
"$drv" populate "$work/small" "$small_files" 1024 204800
(cd "$work/small" && find . -type f | sort) > "$work/small.list"
sed "s|^\.|$work/small|" "$work/small.list" > "$work/small.abs"
verify_row() {  # label, folder, relative list, absolute list
  openssl_over "$2" "$3"  # warms the page cache
  local o p bytes
  o=$(timed openssl_over "$2" "$3")
  "$drv" verify "$4" > "$work/v.out"
  p=$(get seconds "$work/v.out")
  bytes=$(get bytes "$work/v.out")
  awk -v l="$1" -v b="$bytes" -v o="$o" -v p="$p" 'BEGIN {
    printf "  %-26s verify %6.0f MB/s   openssl %6.0f MB/s   ratio %.2f  (goal: at least 0.9)\n", l, b / p / 1e6, b / o / 1e6, o / p }'
}
verify_row "one file of $big_mib MiB" "$work/big" "$work/big.list" "$work/big.abs"
verify_row "$small_files files of 1-200 KiB" "$work/small" "$work/small.list" "$work/small.abs"
rm -rf "$work/small"

# 2. Verified download.
echo "2. verified download of a $big_mib MiB file from nginx over TLS"
serve "$work/big"
flushed_curl() { curl -sS --fail --cacert "$ca" -o "$1" "$source_url/data/big/d000/f000001.bin" && sync "$1"; }
flushed_curl "$work/warm.bin"  # nginx's first read of the file comes from the page cache as well
rm -f "$work/warm.bin"
c=$(timed flushed_curl "$work/curl.bin")
rm -f "$work/curl.bin"
"$drv" save "$source_url" "$ca" "$work/lib-save" /data/big/d000/f000001.bin "$work/big/data/big/d000/f000001.bin" > "$work/s.out"
awk -v c="$c" -v p="$(get seconds "$work/s.out")" -v i="$(get idle_kib "$work/s.out")" -v h="$(get peak_kib "$work/s.out")" \
    -v r="$(get peak_reset "$work/s.out")" 'BEGIN {
  printf "  curl -o, then sync of the file : %7.3f s\n", c
  printf "  saveVerified                   : %7.3f s   ratio %.2f  (goal: at most 1.25)\n", p, p / c
  printf "  driver memory: idle %.1f MiB, peak during the call %.1f MiB, above idle %.1f MiB  (goal: under 16)%s\n",
         i / 1024, h / 1024, (h - i) / 1024, r == 1 ? "" : "  [peak not reset: includes start-up]" }'

# The repeated job over the same file: published with an inventory, saved by a first full job,
# then verified locally by a second one, against openssl over the stored copy.
site_with_shell "$work/big"
"$publish" inventory "$work/big"
serve "$work/big"
library "$work/lib-big"
"$drv" job "$source_url" "$ca" "$work/lib-big" full > /dev/null
(cd "$work/lib-big" && find files -type f -size +1M) > "$work/big-stored.list"
openssl_over "$work/lib-big" "$work/big-stored.list"  # warms the page cache
o=$(timed openssl_over "$work/lib-big" "$work/big-stored.list")
"$drv" job "$source_url" "$ca" "$work/lib-big" full > "$work/rb.out"
awk -v o="$o" -v b="$(bytes_of "$work/lib-big" "$work/big-stored.list")" -v p="$(get seconds "$work/rb.out")" -v jb="$(get bytes "$work/rb.out")" 'BEGIN {
  printf "  repeated job over the file (verified locally): openssl %6.0f MB/s   transferScoped %6.0f MB/s   ratio %.2f  (goal: at least 0.9)\n",
         b / o / 1e6, jb / p / 1e6, (jb / p) / (b / o) }'
rm -rf "$work/big" "$work/lib-save" "$work/lib-big"

# 3. Full job and repeated job.
"$drv" populate "$work/site/data/bench" "$job_files" 1024 204800 "$job_big"
site_with_shell "$work/site"
"$publish" inventory "$work/site"
(cd "$work/site" && find data/bench -type f | sort) > "$work/job.list"
sed "s|^|$work/site/|" "$work/job.list" > "$work/job.abs"
job_bytes=$(bytes_of "$work/site" "$work/job.list")
echo "3. full job: $job_files files ($(awk -v b="$job_bytes" 'BEGIN { printf "%.2f GB", b / 1e9 }'), $job_big over 4 MiB) from nginx over TLS"
serve "$work/site"
while read -r f; do printf 'url = "%s/%s"\noutput = "/dev/null"\n' "$source_url" "$f"; done < "$work/job.list" > "$work/job.cfg"
curl_s=$(timed curl -sS --fail --cacert "$ca" --config "$work/job.cfg")
"$drv" fsync-rename "$work/fsync" "$work/job.abs" > "$work/f.out"
fsync_s=$(get seconds "$work/f.out")
rm -rf "$work/fsync"
library "$work/lib"
"$drv" job "$source_url" "$ca" "$work/lib" full > "$work/j.out"
awk -v c="$curl_s" -v f="$fsync_s" -v p="$(get seconds "$work/j.out")" -v n="$(get files "$work/j.out")" 'BEGIN {
  printf "  curl, one keep-alive connection : %7.3f s\n", c
  printf "  fsync + rename, one by one      : %7.3f s\n", f
  printf "  sum of the references           : %7.3f s\n", c + f
  printf "  transferScoped full             : %7.3f s   %d files saved   ratio %.2f  (goal: at most 1.3)\n", p, n, p / (c + f) }'
(cd "$work/lib" && find files -type f | sort) > "$work/stored.list"
openssl_over "$work/lib" "$work/stored.list"  # warms the page cache
o=$(timed openssl_over "$work/lib" "$work/stored.list")
"$drv" job "$source_url" "$ca" "$work/lib" full > "$work/r.out"
awk -v o="$o" -v b="$(bytes_of "$work/lib" "$work/stored.list")" -v p="$(get seconds "$work/r.out")" -v jb="$(get bytes "$work/r.out")" 'BEGIN {
  printf "  repeated job (all verified locally): openssl %6.0f MB/s   transferScoped %6.0f MB/s   ratio %.2f  (goal: at least 0.9)\n",
         b / o / 1e6, jb / p / 1e6, (jb / p) / (b / o) }'
kill "$nginx_pid"; wait "$nginx_pid" 2>/dev/null || true; nginx_pid=""
rm -rf "$work/site" "$work/lib"

# 4. Scale.
"$drv" populate "$work/scale/data/scale" "$scale" 1 64  # tiny bodies: the full job fetches them all
site_with_shell "$work/scale"
"$publish" inventory "$work/scale"
shards=$(find "$work/scale/data/_core" -name 'app-offline-[0-9]*.json' | wc -l)
shard_bytes=$(find "$work/scale/data/_core" -name 'app-offline-[0-9]*.json' -printf '%s\n' | awk '{ s += $1 } END { print s }')
echo "4. scale: inventory of $scale entries ($shards shards, $(awk -v b="$shard_bytes" 'BEGIN { printf "%.1f MB", b / 1e6 }')), a portal scope selecting one file"
serve "$work/scale"
library "$work/lib-scale"
"$drv" job "$source_url" "$ca" "$work/lib-scale" portal scale /data/scale/d000/f000001.bin > "$work/p.out"
awk -v s="$(get select_seconds "$work/p.out")" -v t="$(get seconds "$work/p.out")" -v h="$(get peak_kib "$work/p.out")" \
    -v i="$(get idle_kib "$work/p.out")" -v n="$(get files "$work/p.out")" 'BEGIN {
  printf "  shards fetched and verified, entries selected: %7.3f s  (whole job %.3f s, %d file saved)\n", s, t, n
  printf "  peak memory of the job process: %.1f MiB (idle %.1f MiB)  (goal: under 200)\n", h / 1024, i / 1024 }'
# The full job over the same inventory saves every entry. Its library lives in memory (/dev/shm
# where there is one) so that 275,000 flushes to this disk do not take most of an hour: what is
# measured here is the job's memory, not the disk.
full_lib=$work/lib-scale-full
if [ -d /dev/shm ] && [ -w /dev/shm ]; then full_lib=$(mktemp -d /dev/shm/vorix-bench-XXXXXX); fi
library "$full_lib"
"$drv" job "$source_url" "$ca" "$full_lib" full > "$work/sf.out"
awk -v t="$(get seconds "$work/sf.out")" -v h="$(get peak_kib "$work/sf.out")" -v i="$(get idle_kib "$work/sf.out")" \
    -v n="$(get files "$work/sf.out")" -v where="$full_lib" 'BEGIN {
  printf "  full job over the whole inventory: %d files saved in %.1f s (library in %s)\n", n, t, where
  printf "  peak memory of the job process: %.1f MiB (idle %.1f MiB)  (goal: under 200)\n", h / 1024, i / 1024 }'
rm -rf "$full_lib"
