#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with clang 14 under ASan+UBSan in build/fuzz and runs each
# for SECONDS (default 60) on a fresh copy of its seed corpus, all at once on the cores. Prints
# "NAME: RUNS runs in SECONDS s, no crash" per target, or the saved crashing input's path and
# exits non-zero.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
[[ "$seconds" =~ ^[0-9]+$ ]] || { echo "usage: scripts/fuzz.sh [SECONDS]" >&2; exit 2; }

. "$here/scripts/apt.sh"
install_missing clang-14 libclang-rt-14-dev

out=${VORIX_BUILD_ROOT:-$here/build}/fuzz
# compat/ first: clang 14 cannot compile this libstdc++'s <expected>.
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -isystem $here/fuzz/compat"
CC=clang-14 CXX=clang++-14 cmake -S "$here" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORIX_FUZZ=ON \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" >/dev/null
cmake --build "$out" -j "${VORIX_JOBS:-$(nproc)}" --target fuzzers

targets=()
for c in "$here"/fuzz/corpus/*/; do targets+=("$(basename "$c")"); done
work=$out/runs
rm -rf "$work"
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run() {  # name
  local name=$1 dir=$work/$1
  mkdir -p "$dir/artifacts"
  cp -r "$here/fuzz/corpus/$name" "$dir/corpus"
  (cd "$dir" && "$out/fuzzers/${name}_fuzz" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$dir/artifacts/" corpus >"$dir/log" 2>&1) && echo 0 >"$dir/rc" || echo $? >"$dir/rc"
}

running=0
for name in "${targets[@]}"; do
  run "$name" &
  if (( ++running >= $(nproc) )); then wait -n || true; running=$((running - 1)); fi
done
wait
status=0
for name in "${targets[@]}"; do
  dir=$work/$name
  rc=$(cat "$dir/rc")
  crash=$(find "$dir/artifacts" -type f | head -n 1)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -n 1)
  if [ "$rc" -eq 0 ] && [ -z "$crash" ] && [ -n "$runs" ]; then
    echo "$name: $runs runs in $seconds s, no crash"
  else
    echo "$name: failed (exit $rc), input: ${crash:-none saved}, log: $dir/log"
    status=1
  fi
done
exit $status
