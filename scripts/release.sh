#!/usr/bin/env bash
# Builds the archive a reader downloads, with its SHA-256 beside it.
#
#   scripts/release.sh [OUT]           OUT/sollaran-vorix-VERSION-windows-x86_64.zip (+ .sha256)
#   scripts/release.sh --linux [OUT]   OUT/sollaran-vorix-VERSION-linux-x86_64.tar.gz (+ .sha256)
#
# OUT defaults to build/release; the build itself goes to OUT/windows-build (through
# scripts/build-windows.sh) or OUT/linux-build. VERSION is the CMake project's version. The
# archive holds the program, README.txt for readers and THIRD-PARTY-NOTICES.txt, the same notices
# the program's About page shows; the script fails when the executable links a library that the
# notices do not name.
#
# The same commit gives the same bytes wherever and whenever it is built: the build maps its
# folders away and stamps no link time, and the archive's members have a fixed order, mode and
# time (SOURCE_DATE_EPOCH, default: the time of the last commit).
#
# Environment: VORIX_CONTENT_SOURCE, the https content site the release is for (required), and
# VORIX_CA_BUNDLE as for any build (required for a site on this computer); VORIX_SIGN_COMMAND, a
# command that signs the Windows executable in place, run with the executable's path as its last
# argument before the archive is packed (for instance osslsigncode or signtool with the
# publisher's certificate); without it the release is unsigned and says so.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
target=windows
if [ "${1:-}" = "--linux" ]; then
  target=linux
  shift
fi
[ $# -le 1 ] || { echo "usage: scripts/release.sh [--linux] [OUT]" >&2; exit 1; }
out=$(realpath -m "${1:-$here/build/release}")

# A release is built for one content site. Built without it, the reader's copy would fetch from
# the placeholder, and every document would say to check the internet connection while the
# connection is fine; so refuse before anything is built.
content_source=${VORIX_CONTENT_SOURCE:-}
source_host=""
origin_form='^https://(\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9.-]+)(:[0-9]{1,5})?$'
[[ $content_source =~ $origin_form ]] && source_host=${BASH_REMATCH[1],,}
refuse() { echo "release.sh: $1" >&2; exit 1; }
if [ -z "$content_source" ]; then
  refuse "Set VORIX_CONTENT_SOURCE to the https content site the release is for, for example VORIX_CONTENT_SOURCE=https://HOST scripts/release.sh."
elif [ -z "$source_host" ]; then
  refuse "VORIX_CONTENT_SOURCE must be an https origin, https://HOST or https://HOST:PORT without a path, not \"$content_source\"."
elif [[ $source_host =~ (^|\.)(example|invalid|test)$ || $source_host =~ (^|\.)example\.(com|net|org)$ ]]; then
  refuse "VORIX_CONTENT_SOURCE names a reserved example host ($source_host), which no content site has: set it to the real content site."
elif [[ $source_host =~ ^(localhost|.*\.localhost|127\.[0-9.]*|\[::1\])$ && -z "${VORIX_CA_BUNDLE:-}" ]]; then
  refuse "VORIX_CONTENT_SOURCE names a site on this computer ($source_host), whose certificate no public CA signs: set VORIX_CA_BUNDLE to the CA file that signed it."
fi
echo "== content source: $content_source${VORIX_CA_BUNDLE:+ (CA bundle $VORIX_CA_BUNDLE)}"
notices_tool=$here/scripts/third-party-notices.sh

version=$(sed -n 's/^project(sollaran_vorix VERSION \([0-9.]*\) .*/\1/p' "$here/CMakeLists.txt")
[ -n "$version" ] || { echo "release.sh: no project version in CMakeLists.txt" >&2; exit 1; }
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$here" log -1 --format=%ct 2>/dev/null) ||
    { echo "release.sh: not a git checkout; set SOURCE_DATE_EPOCH" >&2; exit 1; }
fi
export SOURCE_DATE_EPOCH

# A fresh clone needs the build's packages, the web application's npm packages and zip.
"$here/scripts/install-deps.sh"
. "$here/scripts/apt.sh"
install_missing zip

# The reader's README for this platform: the lines marked for the other platform dropped, and
# those for a signed or an unsigned copy kept as this copy is (the Linux archive has neither);
# CRLF line ends on Windows (Notepad of older Windows shows nothing else properly).
readme() {  # platform, content source, signature sentence, example storage folder, signed|unsigned|none
  local marker=$1 other=windows keep drop
  [ "$marker" = windows ] && other=linux
  case ${5:-none} in
    signed) keep=signed drop=unsigned ;;
    unsigned) keep=unsigned drop=signed ;;
    *) keep=none drop='\(un\)\{0,1\}signed' ;;
  esac
  sed -e "/^\[$other\]/d" -e "s/^\[$marker\]//" -e "/^\[$drop\]/d" -e "s/^\[$keep\]//" \
      -e "s|@VERSION@|$version|g" -e "s|@CONTENT_SOURCE@|$2|g" -e "s|@SIGNATURE@|$3|" \
      -e "s|@EXAMPLE_FOLDER@|$4|" \
      -e "s|@USER_AGENT@|$(sed -n 's/.*userAgent = "\(.*\)";/\1/p' "$here/transfer/remote.h")|" \
      "$here/scripts/release-readme.txt"
}
crlf() { sed 's/\r*$/\r/'; }

# Every member gets the release's time and a fixed mode, in the order given.
stamp() {  # folder, files...
  local dir=$1 f; shift
  for f in "$@"; do
    chmod 0644 "$dir/$f"
    touch -h -d "@$SOURCE_DATE_EPOCH" "$dir/$f"
  done
}

checksum() {  # archive
  (cd "$(dirname "$1")" && sha256sum "$(basename "$1")" >"$(basename "$1").sha256")
  echo "== $1"
  cat "$1.sha256"
}

content_source() {  # build folder
  sed -n 's/^VORIX_CONTENT_SOURCE:STRING=//p' "$1/CMakeCache.txt"
}

release_windows() {
  local build=$out/windows-build stage=$out/windows-stage
  VORIX_WINDOWS_TARGETS=sollaran-vorix "$here/scripts/build-windows.sh" "$build"
  "$notices_tool" check-windows "$build/about/THIRD-PARTY-NOTICES.txt" "$build/sollaran-vorix.map"

  rm -rf "$stage"
  mkdir -p "$stage"
  cp "$build/sollaran-vorix.exe" "$stage/"
  local signature signed=unsigned
  if [ -n "${VORIX_SIGN_COMMAND:-}" ]; then
    echo "== signing: $VORIX_SIGN_COMMAND $stage/sollaran-vorix.exe"
    sh -c "$VORIX_SIGN_COMMAND \"\$1\"" sign "$stage/sollaran-vorix.exe"
    signature="This copy was signed by its publisher when it was built."
    signed=signed
  else
    echo "== The release is unsigned (VORIX_SIGN_COMMAND is not set)"
    signature="This copy is unsigned: it was built without the publisher's certificate."
  fi
  local name=sollaran-vorix-$version-windows-x86_64
  readme windows "$(content_source "$build")" "$signature" \
    "C:\\\\Users\\\\you\\\\Downloads\\\\$name\\\\Sollaran Vorix Library" "$signed" | crlf >"$stage/README.txt"
  crlf <"$build/about/THIRD-PARTY-NOTICES.txt" >"$stage/THIRD-PARTY-NOTICES.txt"
  local members=(sollaran-vorix.exe README.txt THIRD-PARTY-NOTICES.txt)
  stamp "$stage" "${members[@]}"
  chmod 0755 "$stage/sollaran-vorix.exe"

  mkdir -p "$out"
  local zip=$out/$name.zip
  rm -f "$zip" "$zip.tmp"
  # -X: no owner or extra time fields; the DOS times are read in UTC so the zone does not matter.
  (cd "$stage" && TZ=UTC zip -X -D -9 -q "$zip.tmp" "${members[@]}")
  mv "$zip.tmp" "$zip"
  checksum "$zip"
}

release_linux() {
  local build=$out/linux-build name=sollaran-vorix-$version-linux-x86_64
  local config=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_EXE_LINKER_FLAGS=-s)
  [ -n "${VORIX_CONTENT_SOURCE:-}" ] && config+=(-DVORIX_CONTENT_SOURCE="$VORIX_CONTENT_SOURCE")
  [ -n "${VORIX_CA_BUNDLE:-}" ] && config+=(-DVORIX_CA_BUNDLE="$VORIX_CA_BUNDLE")
  cmake -S "$here" -B "$build" "${config[@]}" >/dev/null
  cmake --build "$build" -j "${VORIX_JOBS:-$(nproc)}" --target sollaran-vorix
  "$notices_tool" check-linux "$build/about/THIRD-PARTY-NOTICES.txt" "$build/sollaran-vorix"

  local stage=$out/linux-stage
  rm -rf "$stage"
  mkdir -p "$stage/$name"
  cp "$build/sollaran-vorix" "$stage/$name/"
  readme linux "$(content_source "$build")" "" "/home/you/$name/Sollaran Vorix Library" >"$stage/$name/README.txt"
  cp "$build/about/THIRD-PARTY-NOTICES.txt" "$stage/$name/"
  stamp "$stage/$name" sollaran-vorix README.txt THIRD-PARTY-NOTICES.txt
  chmod 0755 "$stage/$name/sollaran-vorix" "$stage/$name"
  touch -d "@$SOURCE_DATE_EPOCH" "$stage/$name"

  mkdir -p "$out"
  local tgz=$out/$name.tar.gz
  tar -C "$stage" --sort=name --mtime="@$SOURCE_DATE_EPOCH" --owner=0 --group=0 --numeric-owner \
      --format=gnu -cf - "$name" | gzip -9n >"$tgz.tmp"
  mv "$tgz.tmp" "$tgz"
  checksum "$tgz"
}

"release_$target"
