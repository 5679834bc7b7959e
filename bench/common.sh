# Sourced by the benchmark scripts. Builds the program against a local TLS content site (the
# build of scripts/run.sh unless VORIX_RUN_BUILD names another, content source on
# VORIX_DEMO_PORT), and gives the helpers every benchmark shares. The content site's port is
# built into the program, so it comes from that setting; every other port a benchmark needs is
# picked free when it starts (free_port), and the program listens on one the system chooses.
# Sets: here, out (build folder), port (content site), work (temporary folder, removed at exit).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=${VORIX_RUN_BUILD:-$here/build/run}
port=${VORIX_DEMO_PORT:-47444}
rounds=${BENCH_ROUNDS:-5}

bench_build() {  # targets...
  "$here/scripts/install-deps.sh" >/dev/null
  sh "$here/tests/support/make-test-ca.sh" "$out/demo-ca"
  demo_configure "$here" "$out" "https://127.0.0.1:$port" "$out/demo-ca/ca.pem"
  cmake --build "$out" --target "$@" >/dev/null
}

work=$(mktemp -d)
bench_pids=()
cleanup() {
  local p
  for p in "${bench_pids[@]}" "${prog_pid:-}" "${nginx_pid:-}"; do [ -n "$p" ] && { kill "$p" 2>/dev/null || true; }; done
  wait 2>/dev/null || true
  rm -rf "$work" "${bench_dirs[@]}"
}
bench_dirs=()
# A new folder in memory (/dev/shm) where there is one, else in $work; removed at exit. Sets shm.
memory_folder() {  # name
  shm=$work
  if [ -d /dev/shm ] && [ -w /dev/shm ]; then shm=$(mktemp -d "/dev/shm/vorix-$1-XXXXXX"); bench_dirs+=("$shm"); fi
}
trap cleanup EXIT
. "$here/scripts/nginx.sh"
. "$here/scripts/demo-build.sh"  # demo_configure

start_content_site() {  # site folder: nginx over TLS on the content source's port
  start_nginx "$work/nginx" "$1" "$port" "$out/demo-ca"
}

start_program() {  # storage folder [listen]: starts the program (prog_exe, default the build's), sets prog_pid and prog (its URL)
  "${prog_exe:-$out/sollaran-vorix}" --storage "$1" --listen "${2:-127.0.0.1:0}" --no-open > "$work/prog.out" 2> "$work/prog.err" &
  prog_pid=$!
  local i
  # Up to 30 s: installing the embedded app flushes every file, slow on a busy disk.
  for i in $(seq 600); do grep -q '^Files: ' "$work/prog.out" 2>/dev/null && break; sleep 0.05; done
  prog=$(sed -n 's/^Sollaran Vorix: \(http:\/\/127.0.0.1:[0-9]*\)$/\1/p' "$work/prog.out")
  [ -n "$prog" ] || { echo "the program did not start: $(tail -n 3 "$work/prog.err")" >&2; return 1; }
}

# The delay proxy (bench/delay_proxy, a target to build) on the content source's port, relaying
# to $inner (nginx) with a round trip of $1 ms; sets delay_pid.
start_delay() {  # round trip in ms
  "$out/bench/delay_proxy" "$port" "$inner" "$1" &
  delay_pid=$!
  bench_pids+=("$delay_pid")
  local i
  # Up to 100 s: the proxy waits out a TIME_WAIT on its port (it says so) for up to 90 s.
  for i in $(seq 2000); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    kill -0 "$delay_pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "the delay proxy did not start" >&2
  return 1
}
stop_delay() { kill "$delay_pid"; wait "$delay_pid" 2>/dev/null || true; }

# A small app shell in $work/app (vorix-publish, a target to build, publishes it), for the sites
# given and the libraries bench_library makes: installed and published with the same version,
# a job's app-shell step fetches only the manifest.
bench_app() {  # site folders that publish it
  if [ ! -f "$work/app/app-shell.json" ]; then
    mkdir -p "$work/app"
    echo '<!doctype html><html><head></head><body></body></html>' > "$work/app/index.html"
    echo 'console.log("bench");' > "$work/app/app.js"
    "$out/publisher/vorix-publish" app-shell "$work/app"
  fi
  local s
  for s in "$@"; do mkdir -p "$s"; cp "$work/app/app-shell.json" "$s/"; done
}
bench_library() { rm -rf "$1"; mkdir -p "$1"; cp -r "$work/app" "$1/frontend"; }  # folder

timed() {  # seconds taken by the command
  local s e
  s=$(date +%s.%N); "$@"; e=$(date +%s.%N)
  awk -v s="$s" -v e="$e" 'BEGIN { printf "%.4f", e - s }'
}
median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
load_note() { echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"; }
