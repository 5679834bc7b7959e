#!/usr/bin/env bash
# The start-up benchmark's probe on a busy machine: it must end with a message, never time
# another program or wait for good.
#
#   bench-probe.sh PROBE SOLLARAN_VORIX
set -euo pipefail
probe=$1 exe=$2
work=$(mktemp -d)
occupant=""
trap '[ -n "$occupant" ] && kill "$occupant" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
status=0
expect() {  # description, expected text on stderr, probe arguments...
  local what=$1 text=$2; shift 2
  local began=$SECONDS rc=0
  timeout 60 "$probe" "$@" >"$work/out" 2>"$work/err" || rc=$?
  if [ "$rc" -ne 0 ] && [ "$rc" -ne 124 ] && grep -qF "$text" "$work/err" && ! grep -q seconds= "$work/out"; then
    echo "ok: $what ($(cat "$work/err"), after $((SECONDS - began)) s)"
  else
    echo "FAILED: $what (status $rc after $((SECONDS - began)) s; out: $(cat "$work/out"); err: $(cat "$work/err"))"
    status=1
  fi
}

# Another instance of the program holds the port and answers "/" with 200 itself.
"$exe" --storage "$work/first" --listen 127.0.0.1:0 --no-open >"$work/first.out" 2>/dev/null &
occupant=$!
for _ in $(seq 100); do grep -q '^Files: ' "$work/first.out" 2>/dev/null && break; sleep 0.05; done
taken=$(sed -n 's|^Sollaran Vorix: http://127.0.0.1:\([0-9]*\)$|\1|p' "$work/first.out")
[ -n "$taken" ] || { echo "FAILED: the occupying program did not start"; exit 1; }
expect "a port another program answers on is refused" "port $taken is taken by another program" \
  first-answer "$taken" / "$exe" --storage "$work/second" --listen "127.0.0.1:$taken" --no-open
kill "$occupant"; wait "$occupant" 2>/dev/null || true; occupant=""

# A command that never answers: the probe gives up at its limit.
expect "a command that never answers ends at the time limit" "within 30 seconds" \
  first-answer "$taken" / sleep 300
exit "$status"
