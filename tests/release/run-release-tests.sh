#!/usr/bin/env bash
# The release as a reader gets it, after tests/windows/run-wine-tests.sh has built and tested
# WINDOWS_BUILD:
#   - scripts/release.sh builds the program again, in another folder and later, for the same
#     settings: its sollaran-vorix.exe must be byte for byte the one in WINDOWS_BUILD, and a
#     second run must pack a byte-identical zip;
#   - the zip holds the program, README.txt (CRLF) and THIRD-PARTY-NOTICES.txt;
#   - unpacked into a folder with a non-ASCII name and started from there under Wine without
#     options, the program keeps its files beside itself, serves the About page's version and
#     notices (the zip's, to the byte but the line ends), and downloads the whole demo library
#     from nginx to "ready";
#   - scripts/release.sh --linux makes the tar.gz, whose notices name what the program links;
#   - without a content source (or with the placeholder, or a site on this computer but no CA
#     bundle) scripts/release.sh stops at once with a sentence naming the setting, and builds
#     nothing.
#
#   tests/release/run-release-tests.sh WINDOWS_BUILD OUT
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
winbuild=$(realpath -m "$1")
out=$(realpath -m "$2")
origin_port=${VORIX_WINDOWS_ORIGIN_PORT:-47543}
version=$(sed -n 's/^project(sollaran_vorix VERSION \([0-9.]*\) .*/\1/p' "$here/CMakeLists.txt")
zip_name=sollaran-vorix-$version-windows-x86_64.zip
source "$here/scripts/nginx.sh"
require_free_port "$origin_port" VORIX_WINDOWS_ORIGIN_PORT  # before a build for it

failures=0
check() {  # description, command...
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

echo "== a release for no content site, or for one it could not trust, is refused before building"
refusals=$(mktemp -d)
# content source | CA bundle | the setting the refusal must name
while IFS='|' read -r src bundle setting; do
  refused=$refusals/out said=$refusals/said
  status=0
  VORIX_CONTENT_SOURCE=$src VORIX_CA_BUNDLE=$bundle timeout 30 "$here/scripts/release.sh" "$refused" \
    >"$said" 2>&1 || status=$?
  check "refused for content source \"$src\"${bundle:+ with CA bundle $bundle}: $(head -c 200 "$said")" \
    bash -c '[ "$1" = 1 ] && grep -q "^release.sh: .*$2.*\.$" "$3" && [ ! -e "$4" ]' _ "$status" "$setting" "$said" "$refused"
done <<'CASES'
||VORIX_CONTENT_SOURCE
https://content.sollaran-vorix.example||VORIX_CONTENT_SOURCE
https://content.sollaran-vorix.example|/tmp/ca.pem|VORIX_CONTENT_SOURCE
http://content.example.org||VORIX_CONTENT_SOURCE
https://content.site.org/library||VORIX_CONTENT_SOURCE
https://localhost:47543||VORIX_CA_BUNDLE
https://127.0.0.1:47543||VORIX_CA_BUNDLE
CASES
rm -rf "$refusals"

echo "== the Windows release, for the settings the Wine tests used"
release() {
  VORIX_CONTENT_SOURCE=https://localhost:$origin_port VORIX_CA_BUNDLE="Z:$winbuild/test-ca/ca.pem" \
    "$here/scripts/release.sh" "$out"
}
release
zip=$out/$zip_name
first_sum=$(cut -d' ' -f1 "$zip.sha256")
check "the release's executable is the Wine-tested one, byte for byte" \
  cmp "$out/windows-build/sollaran-vorix.exe" "$winbuild/sollaran-vorix.exe"
check "the .sha256 file is the zip's checksum" bash -c "cd '$out' && sha256sum --quiet -c '$zip_name.sha256'"
sleep 1  # a later packing, so a time that slipped into the zip would show
release >/dev/null
check "a second release packs the same zip ($first_sum)" [ "$(cut -d' ' -f1 "$zip.sha256")" = "$first_sum" ]
check "the zip holds the program, README.txt and THIRD-PARTY-NOTICES.txt, in this order" \
  [ "$(unzip -Z1 "$zip" | tr '\n' ' ')" = "sollaran-vorix.exe README.txt THIRD-PARTY-NOTICES.txt " ]

work=$(mktemp -d)
pids=()
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
export WINEPREFIX=$winbuild/wine-prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  "${wine%64}server" -k 2>/dev/null || wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

folder="$work/Téléchargements ünï 下载"
mkdir -p "$folder"
unzip -q "$zip" -d "$folder"
check "README.txt has CRLF line ends only" \
  [ "$(grep -c $'\r$' "$folder/README.txt")" = "$(wc -l <"$folder/README.txt")" ]
check "README.txt names the content site" grep -q "https://localhost:$origin_port" "$folder/README.txt"
readme_text=$(tr -d '\r' <"$folder/README.txt" | tr '\n' ' ')
check "README.txt says to extract the zip first" grep -q "First extract the zip" <<<"$readme_text"
check "README.txt says what Windows shows for an unsigned copy" \
  bash -c 'grep -q "\"Publisher: Unknown publisher\"" <<<"$1" && grep -q "\"Run anyway\"" <<<"$1"' _ "$readme_text"
check "README.txt keeps no line marker" bash -c '! grep -q "^\[" "$1"' _ "$folder/README.txt"
check "README.txt tells how to compute this zip's checksum" grep -q "certutil -hashfile $zip_name SHA256" <<<"$readme_text"

# The Wine tests' nginx served this port until they ended, and closing its connections from its
# side leaves them in TIME_WAIT, which keeps nginx from binding it for up to a minute; a warm
# release build comes back sooner than that.
wait_until_port_quiet "$origin_port"
start_nginx "$work/nginx" "$out/windows-build/demo-site" "$origin_port" "$winbuild/test-ca"
pids+=("$nginx_pid")

listen=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
# Started from its own folder, as a double click does; --listen only keeps clear of other runs.
(cd "$folder" && exec "$wine" ./sollaran-vorix.exe --no-open --listen "127.0.0.1:$listen" >"$work/out" 2>"$work/err") &
program=$!
pids+=("$program")
url=http://127.0.0.1:$listen
for _ in $(seq 600); do
  grep -q '^Files: ' "$work/out" 2>/dev/null && break
  sleep 0.1
done
files=$(tr -d '\r' <"$work/out" | sed -n 's/^Files: //p')
check "the storage folder is beside the program ($files)" bash -c "[[ '$files' == *'Téléchargements ünï 下载\\Sollaran Vorix Library' ]]"
check "the storage folder holds the web application" test -f "$folder/Sollaran Vorix Library/frontend/index.html"

curl -s "$url/about/THIRD-PARTY-NOTICES.txt" >"$work/served-notices"
check "the About page's notices are the zip's" cmp -s "$work/served-notices" <(tr -d '\r' <"$folder/THIRD-PARTY-NOTICES.txt")
check "the About page's version is $version" [ "$(curl -s "$url/about/version.txt")" = "$version" ]
check "the index page loads the About view" bash -c "curl -s '$url/?view=about' | grep -q '/assets/about.js'"

token=$(curl -s "$url/" | sed -n 's/.*"token":"\([0-9a-f]\{64\}\)".*/\1/p')
desk() { curl -s -H "X-Vorix-Token: $token" "$url/_vorix/desktop" "$@"; }
desk -H "Content-Type: application/json" --data-binary '{"action":"full"}' >/dev/null
phase=""
for _ in $(seq 1200); do
  phase=$(desk | python3 -c 'import json,sys; v=json.load(sys.stdin); print(v["phase"], bool(v.get("fullReady")))')
  [ "$phase" = "ready True" ] && break
  sleep 0.1
done
check "the whole demo library downloads to ready ($phase)" [ "$phase" = "ready True" ]
atlas=$(find "$folder/Sollaran Vorix Library/files" -type f -size +1M | head -1)
check "the download saved the library's files beside the program" [ -n "$atlas" ]
desk -H "Content-Type: application/json" --data-binary '{"action":"quit"}' >/dev/null || true
for _ in $(seq 300); do kill -0 "$program" 2>/dev/null || break; sleep 0.1; done
status=0
wait "$program" || status=$?
check "quit ends the program with status 0 ($status)" [ "$status" = 0 ]

echo "== the Linux release"
VORIX_CONTENT_SOURCE=https://localhost:$origin_port VORIX_CA_BUNDLE="$winbuild/test-ca/ca.pem" \
  "$here/scripts/release.sh" --linux "$out"
tgz=$out/sollaran-vorix-$version-linux-x86_64.tar.gz
check "the tar.gz holds the program, README.txt and THIRD-PARTY-NOTICES.txt in one folder" \
  [ "$(tar -tzf "$tgz" | sed "s|^sollaran-vorix-$version-linux-x86_64/||" | tr '\n' ' ')" = " README.txt THIRD-PARTY-NOTICES.txt sollaran-vorix " ]
check "its README.txt tells how to compute the tar.gz's checksum" \
  bash -c 'tar -xOzf "$1" "$2/README.txt" | grep -q "sha256sum $2.tar.gz"' _ "$tgz" "sollaran-vorix-$version-linux-x86_64"

if [ $failures -ne 0 ]; then
  tr -d '\r' <"$work/err" | tail -20
  echo "$failures release check(s) failed"
  exit 1
fi
echo "== all release checks passed"
