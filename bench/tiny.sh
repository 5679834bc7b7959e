#!/usr/bin/env bash
# Full jobs over many tiny entries (1-64 bytes each, so the cost is per request, not per byte):
# transferScoped "full" in the driver of bench/transfer.sh, this build against earlier ones,
# from nginx over TLS (HTTP/2), libraries in /dev/shm where there is one. For each count of
# BENCH_TINY_COUNTS ("60000 275000"), BENCH_ROUNDS (3) rounds in which the builds take turns,
# each round starting with the next build; medians, and each earlier build's time over this
# build's (at least 1.0: this build is no slower).
# BENCH_BEFORE ("75d9fa2"): earlier builds, each a build folder holding bench/transfer_bench or
# a commit of this repository, which is then built in $out/before-COMMIT (once).
# Uses the build of scripts/run.sh (common.sh).
. "$(dirname "$0")/common.sh"
rounds=${BENCH_ROUNDS:-3}
counts=${BENCH_TINY_COUNTS:-60000 275000}
require_free_port "$port" VORIX_DEMO_PORT  # before a build for it
bench_build transfer_bench vorix-publish
publish=$out/publisher/vorix-publish
ca=$out/demo-ca/ca.pem
src="https://127.0.0.1:$port"
memory_folder tiny

# The driver of an earlier build: a build folder as it is, a commit built from its own sources.
earlier_driver() {  # folder or commit
  if [ -x "$1/bench/transfer_bench" ]; then echo "$1/bench/transfer_bench"; return; fi
  local commit dir
  commit=$(git -C "$here" rev-parse --short "$1^{commit}") || { echo "BENCH_BEFORE: $1 is neither a build folder nor a commit" >&2; exit 1; }
  dir=$out/before-$commit
  if [ ! -x "$dir/build/bench/transfer_bench" ]; then
    rm -rf "$dir/src"
    mkdir -p "$dir/src"
    git -C "$here" archive "$commit" | tar -x -C "$dir/src"
    # The configure step asks for the front-end packages; the driver does not use them.
    ln -sfn "$here/assets/node_modules" "$dir/src/assets/node_modules"
    demo_configure "$dir/src" "$dir/build" "$src" "$out/demo-ca/ca.pem"
    cmake --build "$dir/build" --target transfer_bench >/dev/null
  fi
  echo "$dir/build/bench/transfer_bench"
}
names=(this) drivers=("$out/bench/transfer_bench")
for b in ${BENCH_BEFORE-75d9fa2}; do names+=("$b") drivers+=("$(earlier_driver "$b")"); done


echo "full jobs over tiny entries (1-64 bytes) from nginx over TLS, libraries in $shm; medians of $rounds rounds, the builds in turn"
for count in $counts; do
  rm -rf "$work/site"
  "${drivers[0]}" populate "$work/site/data/tiny" "$count" 1 64
  bench_app "$work/site"
  "$publish" inventory "$work/site"
  start_content_site "$work/site"
  declare -A times=()
  for ((r = 0; r < rounds; r++)); do
    for ((k = 0; k < ${#drivers[@]}; k++)); do
      i=$(((r + k) % ${#drivers[@]}))
      bench_library "$shm/lib"
      "${drivers[$i]}" job "$src" "$ca" "$shm/lib" full > "$work/j.out"
      grep -q "^files=$count$" "$work/j.out" || { echo "the job of ${names[$i]} did not save $count files: $(cat "$work/j.out")" >&2; exit 1; }
      times[$i]+="$(sed -n 's/^seconds=//p' "$work/j.out") "
    done
  done
  rm -rf "$shm/lib"
  kill "$nginx_pid"; wait "$nginx_pid" 2>/dev/null || true; nginx_pid=""
  mine=$(echo "${times[0]}" | median)
  echo "  $count entries"
  for ((i = 0; i < ${#drivers[@]}; i++)); do
    m=$(echo "${times[$i]}" | median)
    if [ "$i" = 0 ]; then
      printf '    %-8s %8.2f s   (rounds: %s)\n' "${names[$i]}" "$m" "${times[$i]% }"
    else
      printf '    %-8s %8.2f s   (rounds: %s)   speed of this build against it: %.3f  (goal: at least 1.0)\n' \
        "${names[$i]}" "$m" "${times[$i]% }" "$(awk -v a="$mine" -v b="$m" 'BEGIN { print b / a }')"
    fi
  done
  unset times
done
load_note
