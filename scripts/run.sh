#!/usr/bin/env bash
# Installs what is missing, builds the program against a local demo content site, starts that
# site (nginx over TLS on 127.0.0.1) and runs the program. Arguments go to the program
# (for example --no-open). Stopping the program (Ctrl-C) also stops the demo site.
# VORIX_DEMO_RTT=MS puts a delay proxy (bench/delay_proxy.cc) in front of the demo site: every
# exchange with it then costs MS milliseconds, and every new connection one round trip more.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh"

out=${VORIX_RUN_BUILD:-$here/build/run}
port=${VORIX_DEMO_PORT:-47444}
mkdir -p "$out"
sh "$here/tests/support/make-test-ca.sh" "$out/demo-ca"

. "$here/scripts/demo-build.sh"
demo_configure "$here" "$out" "https://127.0.0.1:$port" "$out/demo-ca/ca.pem"
rtt=${VORIX_DEMO_RTT:-}
cmake --build "$out" --target sollaran-vorix demo-site ${rtt:+delay_proxy} -j "$(nproc)"

# The demo content site: the files the program does not carry, served like the real site.
. "$here/scripts/nginx.sh"
stop() { kill ${prog_pid:-} ${nginx_pid:-} ${delay_pid:-} 2>/dev/null || true; wait 2>/dev/null || true; }
trap stop EXIT
trap 'exit 130' INT TERM
# Taken, most often by the demo site of a run.sh still running, whose program this start then
# hands off to; but another program there would stand in for the content site.
if port_in_use "$port"; then
  echo "Demo content site: port $port is in use already (by an earlier scripts/run.sh, or else set VORIX_DEMO_PORT to a free port)"
elif [ -n "$rtt" ]; then
  # nginx one port up; the proxy takes the port the program was built to fetch from.
  start_nginx "$out/nginx" "$out/demo-site" $((port + 1)) "$out/demo-ca" "${VORIX_DEMO_RATE:-0}"
  "$out/bench/delay_proxy" "$port" $((port + 1)) "$rtt" &
  delay_pid=$!
  echo "Demo content site: https://127.0.0.1:$port, $rtt ms away (serving $out/demo-site)"
else
  # VORIX_DEMO_RATE (for example 128k) throttles every response of the demo site to that many bytes a second.
  start_nginx "$out/nginx" "$out/demo-site" "$port" "$out/demo-ca" "${VORIX_DEMO_RATE:-0}"
  echo "Demo content site: https://127.0.0.1:$port (serving $out/demo-site)"
fi
"$out/sollaran-vorix" "$@" &
prog_pid=$!
status=0
wait $prog_pid || status=$?
prog_pid=
exit $status
