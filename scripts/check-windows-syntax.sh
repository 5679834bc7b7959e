#!/usr/bin/env bash
# Compiles every source of the program for Windows x86-64 with mingw-w64 (syntax and types only,
# nothing is linked): a check in seconds, without the Windows libraries. The library headers come
# from the Linux packages, which is enough for a syntax check, not for a build; the real build is
# scripts/build-windows.sh.
# Needs: apt-get install g++-mingw-w64-x86-64-posix
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cxx=x86_64-w64-mingw32-g++-posix
command -v $cxx >/dev/null || { echo "Install g++-mingw-w64-x86-64-posix first."; exit 1; }
stub=$(mktemp -d)
trap 'rm -rf "$stub"' EXIT
ln -s /usr/include/boost "$stub/boost"
ln -s /usr/include/nlohmann "$stub/nlohmann"
ln -s "$(dirname "$(find /usr/include -name curl.h -path '*curl/*' | head -1)")" "$stub/curl"
mkdir -p "$stub/generated"
cp /usr/include/zip.h /usr/include/zipconf.h "$stub/"
sed 's/@VORIX_CONTENT_SOURCE@/https:\/\/content.example/; s/@VORIX_CA_BUNDLE@//' "$here/cmake/build_config.h.in" > "$stub/generated/build_config.h"
status=0
cd "$here"
for f in $(git ls-files 'base/*.cc' 'app/*.cc' 'store/*.cc' 'web/*.cc' 'transfer/*.cc' 'control/*.cc' 'app/install/*.cc' | grep -v '_test\.cc$' | grep -v platform_posix); do
  $cxx -std=c++23 -Wall -Wextra -fsyntax-only -D_WIN32_WINNT=0x0A00 -DUNICODE -D_UNICODE -DCURL_STATICLIB -I. -I"$stub" -I"$stub/generated" "$f" || { echo "FAILED: $f"; status=1; }
done
[ $status -eq 0 ] && echo "All program sources compile for Windows (syntax check)."
exit $status
