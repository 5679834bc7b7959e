#!/usr/bin/env bash
# Runs the Windows build under Wine: every unit and in-process test binary (each against its own
# TLS origins on "localhost"; what cannot run under Wine skips with a one-line reason), then the
# program itself against the demo site served by nginx over TLS on "localhost" (the test
# certificate's DNS name): start-up on a storage folder with non-ASCII letters, the identity path
# and the index page with its token fetched from Linux, a site path that is not UTF-8, names
# Win32 would alias (no frontend file under them; fetched, saved and served from the store, also
# in the full download), frontend files by another letter case or an 8.3 short name (404), a
# fetch-through, a portal download to "ready", the hand-off of a second start (also under other
# spellings of the folder), the fall-back to a system-chosen port for another storage folder, a
# drive root as the storage folder, quoted folders ending in a backslash on a raw command line,
# a start from the zip's temporary folder, a fetch through an https proxy, a client that stops
# reading dropped at the write limit while a slow one is served, the offline download (a full job
# paused, the reader's pause kept in its record, killed mid-way, resumed after a new start,
# served with the content site gone, cleared while another program holds saved files open,
# what the clear could not remove gone after the next start), "quit" ending each process with
# status 0, and twenty quits in a row, each with connections open and every other one after pause
# and clear.
#
#   tests/windows/run-wine-tests.sh [BUILD_FOLDER]     (default build/windows)
#
# First builds BUILD_FOLDER with scripts/build-windows.sh for the test origin: content source
# https://localhost:PORT (VORIX_WINDOWS_ORIGIN_PORT, default 47543) and the test CA of
# BUILD_FOLDER/test-ca. Wine's TLS verdicts prove nothing about trust on Windows; here they only
# carry the bytes.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath -m "${1:-$here/build/windows}")
origin_port=${VORIX_WINDOWS_ORIGIN_PORT:-47543}
exe=$build/sollaran-vorix.exe
source "$here/scripts/nginx.sh"
require_free_port "$origin_port" VORIX_WINDOWS_ORIGIN_PORT  # before a build for it

sh "$here/tests/support/make-test-ca.sh" "$build/test-ca"
# The program reads the bundle through Wine's drive Z:, which is the Linux root.
VORIX_CONTENT_SOURCE=https://localhost:$origin_port VORIX_CA_BUNDLE="Z:$build/test-ca/ca.pem" \
  "$here/scripts/build-windows.sh" "$build"

wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
export WINEPREFIX=$build/wine-prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  "${wine%64}server" -k 2>/dev/null || wineserver -k 2>/dev/null || true
  for m in "$work/small-disk" "$work/readonly-disk"; do umount "$m" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
check() {  # description, command...
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

echo "== unit and in-process tests under Wine"
# Small file systems of their own (root only) for the platform test's free bytes, full disk and
# read-only folder, reached through drive Z:.
mkdir -p "$work/small-disk" "$work/readonly-disk"
if mount -t tmpfs -o size=4m tmpfs "$work/small-disk" 2>/dev/null &&
   mount -t tmpfs -o size=1m,ro tmpfs "$work/readonly-disk" 2>/dev/null; then
  export VORIX_WINE_SMALL_DISK="Z:$work/small-disk" VORIX_WINE_READONLY_DISK="Z:$work/readonly-disk"
fi
# Wine processes that start at once in a new prefix race to make it and its server's folder
# ("chdir to /tmp/wine-…/server-…: No such file or directory"): one start makes both first.
"$wine" wineboot --init >/dev/null 2>&1 || true
# All binaries at once (every unit and in-process test binary, as the build records them in
# test-targets.txt), each against its own TLS origins on "localhost"; what cannot run under Wine
# skips with a one-line reason, printed below.
tests=()
while read -r label target file; do
  if [[ $label =~ ^(unit|concurrency)$ ]]; then tests+=("${file%.exe}"); fi
done <"$build/test-targets.txt"
[ ${#tests[@]} -gt 0 ] || { echo "$build/test-targets.txt names no test binary" >&2; exit 1; }
test_pids=()
for t in "${tests[@]}"; do
  # A failing binary must not end the subshell (errexit) before its status is written.
  (cd "$build" && rc=0 && { timeout 600 "$wine" "$t.exe" >"$work/${t##*/}.log" 2>&1 || rc=$?; }
   echo $rc >"$work/${t##*/}.rc") &
  test_pids+=($!)
done
wait "${test_pids[@]}" || true
ran=0
for t in "${tests[@]}"; do
  log=$work/${t##*/}.log
  n=$(tr -d '\r' <"$log" | sed -n 's/^\[==========\] \([0-9]*\) tests\? from .* ran.*/\1/p')
  ran=$((ran + ${n:-0}))
  # Each skipped test with its one-line reason, each failed one by name.
  tr -d '\r' <"$log" | awk -v bin="${t##*/}" '
    /: Skipped$/ { getline reason }
    /^\[  SKIPPED \] [A-Za-z].* \(/ { print "skipped: " bin " " $4 ": " reason; reason = "" }
    /^\[  FAILED  \] [A-Za-z].* \(/ { print "FAILED: " bin " " $4 }'
  # A binary that printed no summary (it crashed, or Wine could not start it) shows its last lines.
  summary=$(tr -d '\r' <"$log" | grep -E '^\[  (PASSED  |SKIPPED |FAILED  )\] [0-9]' | tr '\n' ' ' || true)
  check "${t##*/}.exe: ${summary:-no summary (exit $(cat "$work/${t##*/}.rc")): $(tr -d '\r' <"$log" | tail -n 3 | tr '\n' ' ')}" \
    [ "$(cat "$work/${t##*/}.rc")" = 0 ]
done
# Wine gives a process a console only on a terminal: the console's code page test once more on
# a pseudo-terminal (script), where it is not skipped.
console_xml=$work/console.xml
(cd "$build" && timeout 120 script -qec "'$wine' '$build/tests/windows/windows_platform_tests.exe' \
   --gtest_filter=WindowsProcess.TheConsoleGetsItsCodePageBack --gtest_output=xml:'Z:$console_xml'" /dev/null \
   >/dev/null 2>&1) || true
check "on a console, its code page is given back at exit" \
  bash -c 'grep -q "tests=\"1\" failures=\"0\"" "$1" && ! grep -q "<skipped" "$1"' _ "$console_xml"
echo "$ran gtest cases ran under Wine"

echo "== the program under Wine"
# The demo site and, listed in its inventory, names that are ordinary on a content site but that
# Windows would read as other files (devices, a data stream): saved and served from the store.
site=$work/site
cp -a "$build/demo-site" "$site"
alias_names=(/data/es/con.html /data/x/aux.txt '/data/x/Com1.txt' '/assets/e/x~$&+,;=@:y.txt')
for name in "${alias_names[@]}"; do
  mkdir -p "$(dirname "$site$name")"
  printf 'the file named %s\n' "$name" >"$site$name"
done
"$build/host-publish/publisher/vorix-publish" inventory "$site" >/dev/null
# The origin's port lies in the range the system hands out to outgoing connections: one of the
# tests above may have left a connection from it in TIME_WAIT, which keeps nginx from binding it
# for up to a minute.
wait_until_port_quiet "$origin_port"
start_nginx "$work/nginx" "$site" "$origin_port" "$build/test-ca"
pids+=("$nginx_pid")

# Starts the program in the background; sets started_pid, started_out.
start() {  # name, arguments...
  local name=$1; shift
  started_out=$work/$name.out
  : >"$started_out"
  "$wine" "$exe" --no-open "$@" >"$started_out" 2>"$work/$name.err" &
  started_pid=$!
  pids+=("$started_pid")
}
# The port from the first output line, once it has come.
port_of() {  # output file
  local i
  for i in $(seq 600); do
    local line
    line=$(tr -d '\r' <"$1" | sed -n 's|^Sollaran Vorix: http://127.0.0.1:\([0-9]*\)$|\1|p')
    [ -n "$line" ] && { echo "$line"; return 0; }
    sleep 0.1
  done
  return 1
}
status_code() { curl -s -o /dev/null -w '%{http_code}' "$@"; }
control() {  # port, token, body (empty: GET)
  local args=(-s -H "X-Vorix-Token: $2" "http://127.0.0.1:$1/_vorix/desktop")
  [ -n "${3:-}" ] && args+=(-H "Content-Type: application/json" --data-binary "$3")
  curl "${args[@]}"
}
json() { python3 -c "import json,sys; v=json.load(sys.stdin); print($1)"; }
winepath_w() { "$wine" winepath -w "$1" 2>/dev/null | tr -d '\r'; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# Waits up to the given seconds for a process to end; sets exit_status (or "still running").
wait_exit() {  # pid, seconds
  local i
  exit_status="still running"
  for i in $(seq $(($2 * 10))); do
    if ! kill -0 "$1" 2>/dev/null; then
      exit_status=0
      wait "$1" || exit_status=$?
      return 0
    fi
    sleep 0.1
  done
}

storage="$work/Bibliothèque ñ 日本"
listen=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
start first --storage "$storage" --listen "127.0.0.1:$listen"
first_pid=$started_pid
port=$(port_of "$started_out") || { cat "$work/first.out" "$work/first.err"; exit 1; }
check "first start listens on the port asked for" [ "$port" = "$listen" ]
folder=$(tr -d '\r' <"$work/first.out" | sed -n 's/^Files: //p')
check "the storage folder keeps its letters (${folder})" bash -c "[[ '$folder' == *'Bibliothèque ñ 日本' ]]"
check "the storage folder is made on the Linux side" test -d "$storage/frontend"
identity=$(curl -s "http://127.0.0.1:$port/_vorix/identity")
expected_identity=$(printf '%s' "$folder" | sha256sum | cut -c1-64)
check "identity is the digest of the storage folder's name" [ "$identity" = "$expected_identity" ]
index=$(curl -s "http://127.0.0.1:$port/")
token=$(printf '%s' "$index" | sed -n 's/.*window.__VORIX_DESKTOP__={"token":"\([0-9a-f]\{64\}\)"}.*/\1/p')
check "the index page carries the injected token" [ -n "$token" ]
# A site path that is not UTF-8 names no Windows file, but it is a site path: asked of the site
# as on Linux, which has no such file.
reply=$(curl -s -w ' %{http_code}' "http://127.0.0.1:$port/data/%c0%ae/x.txt")
check "a site path that is not UTF-8 is asked of the site ($reply)" \
  [ "$reply" = "Cannot download /data/%C0%AE/x.txt (404); saved files were kept"$'\n'" 502" ]
check "the server still answers after it" [ "$(status_code "http://127.0.0.1:$port/_vorix/identity")" = 200 ]
# Names Win32 would read as another file name no frontend file: none is served as that file.
# One under /data/ is asked of the site, which has none (502, as on Linux).
for alias in '/app.js.' '/app.js%20' '/index.html.' '/app.js::$DATA' '/CON' '/data/nul.json' '/Com1.txt'; do
  code=$(status_code "http://127.0.0.1:$port$alias")
  expected=404
  [[ $alias == /data/* ]] && expected=502
  check "$alias is no other file's name ($code)" [ "$code" = $expected ]
done
check "/app.js itself is served as a script" \
  bash -c "curl -s -o /dev/null -w '%{content_type}' 'http://127.0.0.1:$port/app.js' | grep -q '^text/javascript'"
# Site paths that Windows would read as devices or data streams are fetched and saved like any
# other, in the store named by their digest, and served from there with the site gone.
for name in "${alias_names[@]}"; do
  curl -s -o "$work/alias-file" "http://127.0.0.1:$port$name"
  check "$name is fetched through" cmp -s "$work/alias-file" "$site$name"
done
# Windows finds a file by any letter case and by its 8.3 short name; a frontend file is served
# only by its own name. The short name of a hidden file would reach it past the "." rule.
printf 'secret' >"$storage/frontend/.tmp-secret123456"
short=$("$wine" winepath -s "$(winepath_w "$storage/frontend/.tmp-secret123456")" 2>/dev/null | tr -d '\r')
short=${short##*\\}
check "Wine gives the hidden file a short name ($short)" bash -c "[ -n '$short' ] && [ '$short' != .tmp-secret123456 ]"
for other in /INDEX.HTML /Index.html /APP-SW.JS /App.js /STYLES.CSS "/$short"; do
  code=$(status_code "http://127.0.0.1:$port$other")
  check "$other reaches no frontend file ($code)" [ "$code" = 404 ]
done
check "/styles.css itself is served" [ "$(status_code "http://127.0.0.1:$port/styles.css")" = 200 ]

# A file the embedded archive does not carry comes from the content site.
catalogue=$site/data/catalogue.json
fetched=$(json 'v["portals"][1]["documents"][0]["path"]' <"$catalogue")
curl -s -o "$work/fetched" "http://127.0.0.1:$port$fetched"
check "fetch-through of $fetched from the content site" cmp -s "$work/fetched" "$site$fetched"

portal=$(json 'v["portals"][0]["id"]' <"$catalogue")
prefixes=$(json 'json.dumps(v["portals"][0]["prefixes"])' <"$catalogue")
control "$port" "$token" "{\"action\":\"portal\",\"portalId\":\"$portal\",\"prefixes\":$prefixes}" >/dev/null
ready=""
for i in $(seq 600); do
  s=$(control "$port" "$token")
  ready=$(printf '%s' "$s" | json "v['phase'] == 'ready' and v['portalReady'].get('$portal') is True")
  [ "$ready" = True ] && break
  sleep 0.1
done
check "portal \"$portal\" downloads to ready" [ "$ready" = True ]

start second --storage "$storage" --listen "127.0.0.1:$listen"
wait_exit "$started_pid" 60
check "a second start for the same storage folder hands off and exits 0 ($exit_status)" [ "$exit_status" = 0 ]
# Other spellings of the same folder: letter case and 8.3 short names are one folder on Windows,
# so one instance.
for spelling in "$(printf '%s' "$folder" | tr a-z A-Z)" "$("$wine" winepath -s "$folder" 2>/dev/null | tr -d '\r')"; do
  start spelling --storage "$spelling" --listen "127.0.0.1:$listen"
  wait_exit "$started_pid" 60
  check "a start with the spelling $spelling hands off and exits 0 ($exit_status, $(tr -d '\r' <"$started_out" | head -1))" \
    bash -c "[ '$exit_status' = 0 ] && [ ! -s '$started_out' ]"
done

start other --storage "$work/other" --listen "127.0.0.1:$listen"
other_pid=$started_pid
other_port=$(port_of "$started_out") || other_port=""
check "another storage folder falls back to a system-chosen port ($other_port)" \
  bash -c "[ -n '$other_port' ] && [ '$other_port' != '$listen' ]"
other_token=$(curl -s "http://127.0.0.1:$other_port/" | sed -n 's/.*"token":"\([0-9a-f]\{64\}\)".*/\1/p')
control "$other_port" "$other_token" '{"action":"quit"}' >/dev/null || true
wait_exit "$other_pid" 60
check "quit ends the other program with status 0 ($exit_status)" [ "$exit_status" = 0 ]

# Writes under the no-progress limit, shortened to 2 s through the program's test setting.
stall_root=$work/stall
mkdir -p "$stall_root/frontend"
echo '<html><head></head></html>' >"$stall_root/frontend/index.html"
head -c $((16 << 20)) /dev/zero >"$stall_root/frontend/big.bin"
export VORIX_TEST_WRITE_STALL_MS=2000
start stall --storage "$stall_root" --listen 127.0.0.1:0
unset VORIX_TEST_WRITE_STALL_MS
stall_pid=$started_pid
stall_port=$(port_of "$started_out") || stall_port=0
# True when the program drops a connection that reads nothing of a 16 MiB reply.
stalled_reader_dropped() {
  python3 - "$stall_port" $((16 << 20)) <<'PY'
import socket, sys, time
port, size = int(sys.argv[1]), int(sys.argv[2])
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
s.connect(("127.0.0.1", port))
s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port)
time.sleep(6)
s.settimeout(10)
got = 0
try:
    while True:
        b = s.recv(65536)
        if not b:
            break
        got += len(b)
except ConnectionResetError:
    pass
except socket.timeout:
    sys.exit("the connection is still open")
sys.exit(0 if got < size else "the whole reply arrived")
PY
}
check "a client that stops reading is dropped at the write limit" stalled_reader_dropped
# True when a reader that takes about 3 MB/s, a little every few milliseconds, gets the whole
# reply, over more than the limit. (curl's --limit-rate reads a burst and then nothing for over
# 2 s, which the limit rightly ends.)
slow_reader_served() {
  python3 - "$stall_port" "$stall_root/frontend/big.bin" <<'PY'
import socket, sys, time
port, want = int(sys.argv[1]), open(sys.argv[2], "rb").read()
s = socket.create_connection(("127.0.0.1", port))
s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port)
began, got, head = time.monotonic(), bytearray(), -1
while head < 0 or len(got) - head < len(want):
    b = s.recv(65536)
    if not b:
        break
    got += b
    if head < 0 and b"\r\n\r\n" in got:
        head = got.index(b"\r\n\r\n") + 4
    ahead = len(got) / 3e6 - (time.monotonic() - began)
    if ahead > 0:
        time.sleep(ahead)
body = bytes(got[head:]) if head >= 0 else b""
took = time.monotonic() - began
sys.exit(0 if body == want and took > 2 else "%d of %d bytes in %.1f s" % (len(body), len(want), took))
PY
}
check "a slow reader gets the whole reply, past the limit" slow_reader_served
kill "$stall_pid" 2>/dev/null || true

control "$port" "$token" '{"action":"quit"}' >/dev/null || true
wait_exit "$first_pid" 60
check "quit ends the first program with status 0 ($exit_status)" [ "$exit_status" = 0 ]

# A drive root as the storage folder: Wine's drive Y: is a folder of the work area.
mkdir -p "$work/drive-y"
ln -sfn "$work/drive-y" "$WINEPREFIX/dosdevices/y:"
start drive --storage 'Y:\' --listen "127.0.0.1:$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
drive_pid=$started_pid
drive_port=$(port_of "$started_out") || drive_port=""
check "a drive root stays the drive root (Files: $(tr -d '\r' <"$started_out" | sed -n 's/^Files: //p'))" \
  bash -c '[ "$(tr -d "\r" <"$1" | sed -n "s/^Files: //p")" = "Y:\\" ] && [ -d "$2/frontend" ]' _ "$started_out" "$work/drive-y"
check "its identity is the digest of \"Y:\\\"" \
  [ "$(curl -s "http://127.0.0.1:$drive_port/_vorix/identity")" = "$(printf 'Y:\\' | sha256sum | cut -c1-64)" ]
drive_token=$(curl -s "http://127.0.0.1:$drive_port/" | sed -n 's/.*"token":"\([0-9a-f]\{64\}\)".*/\1/p')
control "$drive_port" "$drive_token" '{"action":"quit"}' >/dev/null || true
wait_exit "$drive_pid" 60

# Command lines as cmd's tab completion and shortcuts write them, passed exactly: a quoted folder
# that ends in a backslash is that folder.
exe_w=$(winepath_w "$exe")
mkdir -p "$work/drive-y/some folder"
n=0
for typed in 'Y:\' 'Y:\some folder\'; do
  n=$((n + 1))
  printf '"%s" --storage "%s" --no-open --listen 127.0.0.1:%s' "$exe_w" "$typed" "$(free_port)" >"$work/line-$n.txt"
  started_out=$work/raw-$n.out
  : >"$started_out"
  "$wine" "$build/tests/windows/raw_command_line.exe" "$(winepath_w "$work/line-$n.txt")" >"$started_out" 2>"$work/raw-$n.err" &
  raw_pid=$!
  pids+=("$raw_pid")
  raw_port=$(port_of "$started_out") || raw_port=""
  files=$(tr -d '\r' <"$started_out" | sed -n 's/^Files: //p')
  want=${typed%\\}
  [ "$want" = 'Y:' ] && want='Y:\'
  check "--storage \"$typed\" is that folder (Files: $files)" \
    bash -c '[ "$1" = "$2" ] && [ -d "$3/frontend" ]' _ "$files" "$want" "$work/drive-y/${want#Y:\\}"
  raw_token=$(curl -s "http://127.0.0.1:$raw_port/" | sed -n 's/.*"token":"\([0-9a-f]\{64\}\)".*/\1/p') || true
  control "$raw_port" "$raw_token" '{"action":"quit"}' >/dev/null || true
  wait_exit "$raw_pid" 60
done

# Run from inside a zip, as Explorer runs it: from a copy in the user's temporary folder, with
# the default storage folder beside it. The program says so, on the console and in the page.
temp=$("$wine" cmd /c 'echo %TEMP%' 2>/dev/null | tr -d '\r')
zip_view=$("$wine" winepath -u "$temp" 2>/dev/null | tr -d '\r')/Temp1_sollaran-vorix.zip
mkdir -p "$zip_view"
cp "$exe" "$zip_view/"
for storage_arg in default given; do
  args=(--no-open --listen "127.0.0.1:$(free_port)")
  [ "$storage_arg" = given ] && args+=(--storage "$work/from-zip")
  : >"$work/zip.out"
  "$wine" "$zip_view/sollaran-vorix.exe" "${args[@]}" >"$work/zip.out" 2>"$work/zip.err" &
  zip_pid=$!
  pids+=("$zip_pid")
  zip_port=$(port_of "$work/zip.out") || zip_port=""
  page=$(curl -s "http://127.0.0.1:$zip_port/") || true
  said=no
  grep -q 'extract the zip first' "$work/zip.err" && [[ "$page" == *'"inTemporaryFolder":true'* ]] && said=yes
  if [ "$storage_arg" = default ]; then
    check "run from the zip's temporary folder, the console and the page say to extract it ($(tr -d '\r' <"$work/zip.err" | head -1))" [ "$said" = yes ]
  else
    check "with --storage given, the same start says nothing of it" \
      bash -c '! grep -q "zip" "$1" && [[ "$2" != *inTemporaryFolder* ]]' _ "$work/zip.err" "$page"
  fi
  zip_token=$(printf '%s' "$page" | sed -n 's/.*"token":"\([0-9a-f]\{64\}\)".*/\1/p')
  control "$zip_port" "$zip_token" '{"action":"quit"}' >/dev/null || true
  wait_exit "$zip_pid" 60
done
rm -rf "$zip_view"

# Behind an https proxy, the proxy's TLS connection takes the site's revocation options (best
# effort). Wine's Schannel checks no revocation; what it shows is that a fetch goes through.
python3 "$here/tests/windows/https_proxy.py" "$build/test-ca/server.pem" "$build/test-ca/server-key.pem" \
  "$work/proxy.log" >"$work/proxy.port" &
pids+=($!)
for i in $(seq 50); do [ -s "$work/proxy.port" ] && break; sleep 0.1; done
https_proxy=https://localhost:$(cat "$work/proxy.port") no_proxy= NO_PROXY= \
  start proxied --storage "$work/proxied" --listen "127.0.0.1:$(free_port)"
proxied_pid=$started_pid
proxied_port=$(port_of "$started_out") || proxied_port=""
proxied_file=$(json 'v["portals"][1]["documents"][1]["path"]' <"$catalogue")
curl -s -o "$work/proxied-file" "http://127.0.0.1:$proxied_port$proxied_file" || true
check "through an https proxy, $proxied_file is fetched ($(head -1 "$work/proxy.log" 2>/dev/null))" \
  bash -c 'cmp -s "$1" "$2" && grep -q "^CONNECT localhost:$3 " "$4"' _ "$work/proxied-file" "$site$proxied_file" \
  "$origin_port" "$work/proxy.log"
proxied_token=$(curl -s "http://127.0.0.1:$proxied_port/" | sed -n 's/.*"token":"\([0-9a-f]\{64\}\)".*/\1/p') || true
control "$proxied_port" "$proxied_token" '{"action":"quit"}' >/dev/null || true
wait_exit "$proxied_pid" 60

echo "== the offline download under Wine: full job, pause, kill and resume, clear"
offline="$work/Offline ü"
offline_listen=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
# Starts the program on the offline storage folder; sets prog_pid, prog_port, prog_token.
start_offline() {  # name
  start "$1" --storage "$offline" --listen "127.0.0.1:$offline_listen"
  prog_pid=$started_pid
  prog_port=$(port_of "$started_out") || { tr -d '\r' <"$work/$1.err"; return 1; }
  prog_token=$(curl -s "http://127.0.0.1:$prog_port/" | sed -n 's/.*"token":"\([0-9a-f]\{64\}\)".*/\1/p')
}
# Waits up to the given seconds until the status record meets a Python condition on v.
wait_status() {  # seconds, condition
  local i
  for i in $(seq $(($1 * 10))); do
    last_status=$(control "$prog_port" "$prog_token")
    [ "$(printf '%s' "$last_status" | json "$2" 2>/dev/null)" = True ] && return 0
    sleep 0.1
  done
  return 1
}
last_is() { [ "$(printf '%s' "$last_status" | json "$1" 2>/dev/null)" = True ]; }
restart_nginx() {  # rate (0: unlimited)
  kill "$nginx_pid" 2>/dev/null || true
  wait "$nginx_pid" 2>/dev/null || true
  start_nginx "$work/nginx" "$site" "$origin_port" "$build/test-ca" "$1"
  pids+=("$nginx_pid")
}
# The inventory's paths (URL-escaped) and their files' names, from the demo site's shards.
inventory_paths=$(python3 - "$site" <<'PY'
import json, sys, urllib.parse
root = sys.argv[1]
index = json.load(open(root + "/data/_core/app-offline-index.json"))
for shard in index["shards"]:
    for entry in json.load(open(root + shard["url"])):
        print(entry[0] + "\t" + urllib.parse.unquote(entry[0]))
PY
)
inventory_files=$(printf '%s\n' "$inventory_paths" | wc -l)

# Slow enough (256 KiB/s per connection) that a pause and a kill meet the job on its way.
restart_nginx 256k
start_offline offline-1
control "$prog_port" "$prog_token" '{"action":"full"}' >/dev/null
wait_status 60 "v['phase'] == 'downloading'" || true
control "$prog_port" "$prog_token" '{"action":"pause"}' >/dev/null
wait_status 60 "not v['busy']" || true
check "pause ends the full job in \"paused\", resumable" last_is "v['phase'] == 'paused' and v['canResume']"
check "the transfer record stays after the pause" test -f "$offline/transfer.json"
check "the pause is the reader's, beside no error and the drive's free bytes" \
  last_is "v['readerPaused'] and v['errorKind'] == '' and v['freeBytes'] > 0"
check "the transfer record keeps the reader's pause" grep -q '"readerPaused":true' "$offline/transfer.json"

control "$prog_port" "$prog_token" '{"action":"resume"}' >/dev/null
wait_status 120 "v['phase'] == 'downloading' and v['completedFiles'] > 0" || true
saved_before=$(printf '%s' "$last_status" | json "v['completedFiles']")
kill -KILL "$prog_pid"
wait_exit "$prog_pid" 30
check "the resumed job is killed mid-way ($saved_before of $inventory_files files saved)" \
  bash -c "[ '$saved_before' -gt 0 ] && [ '$saved_before' -lt '$inventory_files' ]"

restart_nginx 0
start_offline offline-2
wait_status 10 "v['canResume'] and not v['busy']" || true
check "after the kill a new start offers to resume, not paused by the reader" \
  last_is "v['canResume'] and not v['readerPaused']"
control "$prog_port" "$prog_token" '{"action":"resume"}' >/dev/null
wait_status 300 "v['phase'] == 'ready' and not v['busy']" || true
check "the resumed full job ends ready" last_is "v['phase'] == 'ready' and v['fullReady'] and not v['canResume']"
check "the full edition is marked and the transfer record gone" \
  bash -c '[ -f "$1/full-edition.json" ] && [ ! -e "$1/transfer.json" ]' _ "$offline"

# Offline: with the content site gone, every file of the inventory comes from the disk.
kill "$nginx_pid" 2>/dev/null || true
wait "$nginx_pid" 2>/dev/null || true
same=0 differing=""
while IFS=$'\t' read -r p f; do
  curl -s -o "$work/offline-file" "http://127.0.0.1:$prog_port$p"
  # The index page is served with the control token written into it.
  [ "$p" = /index.html ] && sed -i 's|<script>window.__VORIX_DESKTOP__={"token":"[0-9a-f]*"};</script>||' "$work/offline-file"
  if cmp -s "$work/offline-file" "$site$f"; then same=$((same + 1)); else differing+=" $p"; fi
done <<<"$inventory_paths"
check "offline, $same of $inventory_files inventory files are served identical to the site's${differing:+ (not:$differing)}" \
  [ "$same" = "$inventory_files" ]

# Another program holds a saved file open, as a scanner or a backup tool does: for a moment, and
# for longer (shared for deleting or not). Returns once the file is held.
hold_file() {  # name, file, milliseconds, [delete-shared]
  local name=$1; shift
  "$wine" "$build/tests/windows/hold-file.exe" "$@" >"$work/$name.out" 2>&1 &
  pids+=("$!")
  local i
  for i in $(seq 300); do tr -d '\r' <"$work/$name.out" | grep -qx held && return 0; sleep 0.1; done
  return 1
}
aside_stores() { find "$offline" -maxdepth 1 -name '.files-cleared-*' | wc -l; }
check "a helper holds a saved file for 500 ms" hold_file hold-short "$(find "$offline/files" -type f | head -1)" 500
control "$prog_port" "$prog_token" '{"action":"clear"}' >/dev/null
wait_status 60 "not v['busy'] and v['phase'] != 'clearing'" || true
check "clear ends ready with nothing marked" last_is "v['phase'] == 'ready' and not v['fullReady'] and not v['canResume']"
check "clear removes the content store and the markers" \
  bash -c '[ ! -e "$1/files" ] && [ ! -e "$1/full-edition.json" ] && [ ! -e "$1/transfer.json" ]' _ "$offline"
check "nothing of the cleared store is left ($(aside_stores))" [ "$(aside_stores)" = 0 ]

# Saved again (a portal), then cleared while two saved files stay held for 4 s.
restart_nginx 0
control "$prog_port" "$prog_token" "{\"action\":\"portal\",\"portalId\":\"$portal\",\"prefixes\":$prefixes}" >/dev/null
wait_status 120 "v['phase'] == 'ready' and not v['busy'] and v['portalReady'].get('$portal') is True" || true
check "portal \"$portal\" is saved again" last_is "v['portalReady'].get('$portal') is True"
mapfile -t held_files < <(find "$offline/files" -type f | head -2)
held=no
hold_file hold-long "${held_files[0]}" 4000 && hold_file hold-deletable "${held_files[1]}" 4000 delete-shared && held=yes
check "helpers hold two saved files for 4 s, one shared for deleting" [ "$held" = yes ]
clear_began=$SECONDS
control "$prog_port" "$prog_token" '{"action":"clear"}' >/dev/null
wait_status 60 "not v['busy'] and v['phase'] != 'clearing'" || true
check "the clear ends while the files are still held ($((SECONDS - clear_began)) s)" [ $((SECONDS - clear_began)) -le 3 ]
marker=$( [ -e "$offline/portal-$portal.json" ] && echo True || echo False)
check "its readiness is what is on the disk (portal marker there: $marker; $(printf '%s' "$last_status" | json "v['phase']"))" \
  last_is "v['portalReady'].get('$portal', False) == $marker and v['fullReady'] == False"
check "the store is gone from its place" [ ! -e "$offline/files/$(basename "$(dirname "${held_files[0]}")")/$(basename "${held_files[0]}")" ]
control "$prog_port" "$prog_token" '{"action":"quit"}' >/dev/null || true
wait_exit "$prog_pid" 60
check "quit ends the offline program with status 0 ($exit_status)" [ "$exit_status" = 0 ]
sleep 4  # the helpers let go
left=$(aside_stores)
start_offline offline-3
for i in $(seq 100); do [ "$(aside_stores)" = 0 ] && break; sleep 0.1; done
check "within 10 s of the next start nothing of a cleared store is left ($left before it, $(aside_stores) after)" \
  [ "$(aside_stores)" = 0 ]
control "$prog_port" "$prog_token" '{"action":"quit"}' >/dev/null || true
wait_exit "$prog_pid" 60
check "quit ends it with status 0 ($exit_status)" [ "$exit_status" = 0 ]

echo "== quit, many times in a row: the process is gone promptly with status 0 every time"
# Idle connections and a request half sent stand beside each quit; every other round pauses and
# clears first. A quit whose close meets the accept loop between two accepts once left the
# process waiting in accept for ever.
quits_root="$work/quits"
slow_quits=0 bad_quits=""
for round in $(seq 20); do
  start "quit-$round" --storage "$quits_root" --listen 127.0.0.1:0
  quit_pid=$started_pid
  quit_port=$(port_of "$started_out") || { bad_quits+=" $round(no start)"; kill "$quit_pid"; continue; }
  quit_token=$(curl -s "http://127.0.0.1:$quit_port/" | sed -n 's/.*"token":"\([0-9a-f]\{64\}\)".*/\1/p')
  exec 7<>"/dev/tcp/127.0.0.1/$quit_port" 8<>"/dev/tcp/127.0.0.1/$quit_port"
  printf 'GET /app.js HTTP/1.1\r\nHost: 127.0.0.1:%s\r\n' "$quit_port" >&8
  if [ $((round % 2)) = 0 ]; then
    control "$quit_port" "$quit_token" '{"action":"pause"}' >/dev/null
    control "$quit_port" "$quit_token" '{"action":"clear"}' >/dev/null
  fi
  quit_began=$SECONDS
  control "$quit_port" "$quit_token" '{"action":"quit"}' >/dev/null || true
  wait_exit "$quit_pid" 20
  exec 7<&- 8<&-
  [ "$exit_status" = 0 ] || { bad_quits+=" $round($exit_status)"; kill -KILL "$quit_pid" 2>/dev/null || true; }
  [ $((SECONDS - quit_began)) -le 5 ] || slow_quits=$((slow_quits + 1))
done
check "20 quits in a row each end with status 0${bad_quits:+ (not:$bad_quits)}" [ -z "$bad_quits" ]
check "each within 5 seconds ($slow_quits slower)" [ "$slow_quits" = 0 ]

if [ $failures -ne 0 ]; then
  for f in "$work"/*.err; do echo "--- $f"; tr -d '\r' <"$f" | tail -20; done
  echo "$failures Windows check(s) failed"
  exit 1
fi
echo "== all Windows checks passed"
