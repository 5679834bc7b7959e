#!/usr/bin/env bash
# Fetch-through of BENCH_FILES (2,000) new small files (2-8 KiB), one after another over one
# keep-alive connection: curl through the program (which fetches each from nginx over TLS,
# flushes it to a temporary file, renames it into place and serves it) against the sum of its
# two references in the same round: curl fetching the same files from nginx directly over one
# keep-alive connection, and fsync plus rename of files of the same sizes one after another.
# BENCH_ROUNDS (5) rounds, each with files of its own, interleaved; medians.
# BENCH_STORAGE names a folder for the program's storage and the fsync reference's files (default:
# the temporary folder, on disk). A disk whose flushes take from 1 to 3 seconds for the same 2,000
# files from one round to the next drowns the program's own share; in /dev/shm flushes cost
# nothing and what is left is that share.
. "$(dirname "$0")/common.sh"
files=${BENCH_FILES:-2000}
storage=$work
if [ -n "${BENCH_STORAGE:-}" ]; then storage=$(mktemp -d "$BENCH_STORAGE/vorix-fetch-XXXXXX"); fi
trap 'cleanup; [ "$storage" = "$work" ] || rm -rf "$storage"' EXIT
require_free_port "$port" VORIX_DEMO_PORT  # before a build for it
bench_build sollaran-vorix transfer_bench
site="$work/site"
for ((r = 0; r < rounds; r++)); do
  mkdir -p "$site/data/r$r"
  for i in $(seq -w 1 "$files"); do head -c $((2048 + (10#$i * 37) % 6144)) /dev/urandom > "$site/data/r$r/f$i.bin"; done
done
start_content_site "$site"
root="$storage/lib"
mkdir -p "$root/frontend"
echo '<html><head></head></html>' > "$root/frontend/index.html"
start_program "$root"

list() {  # base-url round -> curl config on stdout
  local f
  for f in "$site/data/r$2"/*.bin; do printf 'url = "%s/data/r%s/%s"\noutput = "/dev/null"\n' "$1" "$2" "$(basename "$f")"; done
}
declare -a direct fsync sum through ratio
for ((r = 0; r < rounds; r++)); do
  list "https://127.0.0.1:$port" "$r" > "$work/direct.cfg"
  list "$prog" "$r" > "$work/through.cfg"
  ls "$site/data/r$r"/*.bin > "$work/sizes.list"
  d=$(timed curl -sS --fail --cacert "$out/demo-ca/ca.pem" --config "$work/direct.cfg")
  "$out/bench/transfer_bench" fsync-rename "$storage/fsync" "$work/sizes.list" > "$work/f.out"
  f=$(sed -n 's/^seconds=//p' "$work/f.out")
  rm -rf "$storage/fsync"
  t=$(timed curl -sS --fail --config "$work/through.cfg")
  direct+=("$d") fsync+=("$f") through+=("$t")
  sum+=("$(awk -v d="$d" -v f="$f" 'BEGIN { printf "%.4f", d + f }')")
  ratio+=("$(awk -v s="${sum[-1]}" -v t="$t" 'BEGIN { printf "%.3f", t / s }')")
done
stored=$(find "$root/files" -type f | wc -l)
echo "fetch-through of $files new files per round (stored in all: $stored, storage in $storage), medians of $rounds interleaved rounds"
echo "  curl from nginx directly, one connection : $(echo "${direct[*]}" | median) s   (rounds: ${direct[*]})"
echo "  fsync + rename of the same sizes          : $(echo "${fsync[*]}" | median) s   (rounds: ${fsync[*]})"
echo "  sum of the two references                 : $(echo "${sum[*]}" | median) s"
echo "  curl through the program                  : $(echo "${through[*]}" | median) s   (rounds: ${through[*]})"
echo "  ratio program / sum (median of rounds)    : $(echo "${ratio[*]}" | median)  (goal: at most 1.05; rounds: ${ratio[*]})"
load_note
