#!/usr/bin/env bash
# Assembles THIRD-PARTY-NOTICES.txt for one build of the program, and checks a built executable
# against it.
#
#   third-party-notices.sh windows OUT [DEPS]   the Windows executable (DEPS: the prefix of the
#                                               Windows libraries scripts/build-windows.sh built)
#   third-party-notices.sh linux OUT            the Linux executable
#   third-party-notices.sh check-windows NOTICES LINKER_MAP
#   third-party-notices.sh check-linux NOTICES EXECUTABLE
#
# Every notice names the library, its version and licence and carries the full licence text with
# its copyright lines, as found in the library's own source: the Debian source packages of the
# libraries the build uses (fetched once with apt-get source into
# ${XDG_CACHE_HOME:-$HOME/.cache}/sollaran-vorix/licence-sources), the installed headers where the
# licence lives in them, the compiler's own runtime licence, and node_modules for the npm packages
# bundled into the web application. A check fails when the executable links a library that the
# notices do not name, so the notices cannot silently fall behind what is linked.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
lic_cache=${XDG_CACHE_HOME:-$HOME/.cache}/sollaran-vorix/licence-sources
triple=x86_64-w64-mingw32

die() { echo "third-party-notices.sh: $*" >&2; exit 1; }

# The upstream part of a Debian version: no epoch, no Debian revision, no repack suffix.
upstream() {
  local v=${1#*:}
  v=${v%-*}
  v=${v%%+*}
  echo "${v%.dfsg}"
}
source_version() { dpkg-query -W -f='${source:Version}' "$1" 2>/dev/null || die "the package $1 is not installed"; }

# Prints the folder holding the named files of a Debian source package's upstream tarball,
# fetching the package once. When the archive no longer offers that version, the one it offers
# is taken (a licence text changes far more rarely than a patch level); the folder's "version"
# file says which was used.
licence_source() {  # source package, version, member path inside the tarball...
  local pkg=$1 ver=$2; shift 2
  local dir=$lic_cache/${pkg}_${ver//[:~]/_}
  if [ ! -f "$dir/version" ]; then
    mkdir -p "$lic_cache"
    local work
    work=$(mktemp -d "$lic_cache/.fetch-XXXXXX")
    (cd "$work" && { apt-get source -qq --download-only "$pkg=$ver" >/dev/null 2>&1 ||
                     apt-get source -qq --download-only "$pkg" >/dev/null 2>&1 || true; })
    local orig
    orig=$(find "$work" -maxdepth 1 -name "${pkg}_*.orig.tar.*" ! -name '*.asc' | head -1)
    if [ -z "$orig" ]; then
      rm -rf "$work"
      die "cannot fetch the Debian source package $pkg (it needs a deb-src entry; scripts/build-windows.sh adds one)"
    fi
    mkdir -p "$work/out"
    local m
    for m in "$@"; do
      tar -xf "$orig" -C "$work/out" --wildcards --strip-components=1 "*/$m" ||
        die "the source of $pkg holds no $m"
    done
    local got
    got=$(basename "$orig"); got=${got#"${pkg}_"}; got=${got%%.orig.tar.*}
    # The .dsc names the full Debian version when the wanted one was fetched.
    if [ -n "$(find "$work" -maxdepth 1 -name "${pkg}_$(echo "$ver" | sed 's/^[0-9]*://').dsc")" ]; then
      got=$ver
    fi
    echo "$got" >"$work/out/version"
    rm -rf "$dir"
    mv "$work/out" "$dir" 2>/dev/null || true  # a build beside this one may have been first
    rm -rf "$work"
  fi
  echo "$dir"
}

notices=""
names=()
# Adds one notice: name, version, licence, how the program carries it, where the text is from;
# the text itself comes on standard input.
notice() {
  local name=$1 version=$2 licence=$3 how=$4 from=$5 text
  text=$(tr -d '\r')  # one kind of line end throughout (some licence files come with CRLF)
  [ -n "$text" ] || die "no licence text for $name"
  names+=("$name $version: $licence")
  notices+=$'\n'"================================================================================"$'\n'
  notices+="== $name $version"$'\n'
  notices+="Licence: $licence"$'\n'
  notices+="In this program: $how"$'\n'
  notices+="Text from: $from"$'\n'
  notices+="================================================================================"$'\n\n'
  notices+="$text"$'\n'
}

# Copyright lines of the Boost libraries the sources include, from each library's own header.
boost_notice() {
  local how=$1 libs lib lines=""
  libs=$(grep -rhoE '#include <boost/[a-z_0-9]+' "$here"/{app,store,web,control,transfer} |
         sed 's|.*<boost/||' | sort -u)
  for lib in $libs; do
    local top=/usr/include/boost/$lib.hpp
    [ -f "$top" ] || top=$(find "/usr/include/boost/$lib" -name '*.hpp' | sort | head -1)
    lines+="Boost.$lib: $(grep -m1 -i 'copyright' "$top" | sed 's|^[/ *]*||')"$'\n'
  done
  local ver
  ver=$(sed -n 's/^#define BOOST_LIB_VERSION "\(.*\)"/\1/p' /usr/include/boost/version.hpp | tr _ .)
  notice "Boost" "$ver.0" "BSL-1.0" "$how" \
    "the Boost headers the program includes (/usr/include/boost, package libboost1.81-dev $(source_version libboost1.81-dev)) and the package's copyright file" < <(
    echo "The program is compiled with these header-only Boost libraries:"
    echo
    printf '%s' "$lines"
    echo
    # Boost's own headers refer to LICENSE_1_0.txt; Debian's package keeps its text in the
    # package's copyright file.
    awk '/^License: BSL-1.0$/ { getline; if ($0 ~ /^ Boost Software License/) on = 1 }
         on && /^$/ { exit }
         on { sub(/^ /, ""); if ($0 == ".") $0 = ""; print }' /usr/share/doc/libboost1.81-dev/copyright)
}

json_notice() {
  local ver dir
  ver=$(source_version nlohmann-json3-dev)
  dir=$(licence_source nlohmann-json3 "$ver" LICENSE.MIT)
  notice "nlohmann/json" "$(upstream "$ver")" "MIT" "compiled in (header-only JSON library)" \
    "LICENSE.MIT in the Debian source package nlohmann-json3 $(cat "$dir/version")" <"$dir/LICENSE.MIT"
}

curl_notice() {
  local how=$1 ver dir
  ver=$(source_version libcurl4-openssl-dev)
  dir=$(licence_source curl "$ver" COPYING)
  notice "curl (libcurl)" "$(upstream "$ver")" "curl (an MIT/X-style licence)" "$how" \
    "COPYING in the Debian source package curl $(cat "$dir/version")" <"$dir/COPYING"
}

libzip_notice() {
  local how=$1 ver dir
  ver=$(source_version libzip-dev)
  dir=$(licence_source libzip "$ver" LICENSE)
  notice "libzip" "$(upstream "$ver")" "BSD-3-Clause" "$how" \
    "LICENSE in the Debian source package libzip $(cat "$dir/version")" <"$dir/LICENSE"
}

# GCC's runtime (libstdc++, libgcc) is GPL-3 with the GCC Runtime Library Exception, which lets
# a program compiled by GCC carry it under the program's own terms.
gcc_notice() {  # how, the runtime's package, the compiler package's copyright file
  local how=$1 pkg=$2 copyright=$3 ver
  ver=$(dpkg-query -W -f='${Version}' "$pkg")
  ver=${ver%%-*}
  notice "GCC runtime libraries (libstdc++, libgcc)" "$ver" \
    "GPL-3.0 with the GCC Runtime Library Exception 3.1" "$how" \
    "the compiler's licence: $copyright (GCC $ver) and /usr/share/common-licenses/GPL-3" < <(
    sed -n '/^GCC RUNTIME LIBRARY EXCEPTION$/,/^requirements of the license of GCC\.$/p' "$copyright"
    echo
    echo "The GNU General Public License, version 3, that the exception refers to:"
    echo
    cat /usr/share/common-licenses/GPL-3)
}

# The npm packages bundled into the web application's map page: every package of
# assets/package-lock.json that is not a development tool.
npm_notices() {
  local lock=$here/assets/package-lock.json pkg
  local modules=$here/assets/node_modules
  [ -d "$modules" ] || die "the web application's packages are not installed: npm ci --prefix $here/assets"
  for pkg in $(node -e '
      const lock = require(process.argv[1]);
      for (const [k, v] of Object.entries(lock.packages))
        if (k.startsWith("node_modules/") && !v.dev) console.log(k.slice(13));' "$lock" | sort); do
    local dir=$modules/$pkg meta
    meta=$(node -e '
      const p = require(process.argv[1]);
      const author = typeof p.author === "object" ? p.author.name : (p.author || "");
      console.log([p.version, p.license, author].join("\t"));' "$dir/package.json")
    local ver licence author file
    IFS=$'\t' read -r ver licence author <<<"$meta"
    file=$(find "$dir" -maxdepth 1 -iname 'licen[cs]e*' | sort | head -1)
    if [ -n "$file" ]; then
      notice "$pkg" "$ver" "$licence" "bundled into the web application's map page" \
        "node_modules/$pkg/$(basename "$file") (npm package $pkg $ver)" <"$file"
    elif [ "$licence" = "BSD-3-Clause" ] && [ -n "$author" ]; then
      # The package ships no licence file; its package.json names the licence and the author.
      notice "$pkg" "$ver" "$licence" "bundled into the web application's map page" \
        "node_modules/$pkg/package.json (npm package $pkg $ver): it holds no licence file, so this is the BSD-3-Clause text its \"license\" field names, with its \"author\" as the copyright holder" \
        < <(bsd3_text "$author")
    else
      die "node_modules/$pkg holds no licence file"
    fi
  done
}

bsd3_text() {
  cat <<EOF
Copyright (c) $1

Redistribution and use in source and binary forms, with or without modification, are permitted
provided that the following conditions are met:

1. Redistributions of source code must retain the above copyright notice, this list of
   conditions and the following disclaimer.

2. Redistributions in binary form must reproduce the above copyright notice, this list of
   conditions and the following disclaimer in the documentation and/or other materials provided
   with the distribution.

3. Neither the name of the copyright holder nor the names of its contributors may be used to
   endorse or promote products derived from this software without specific prior written
   permission.

THIS SOFTWARE IS PROVIDED BY THE COPYRIGHT HOLDERS AND CONTRIBUTORS "AS IS" AND ANY EXPRESS OR
IMPLIED WARRANTIES, INCLUDING, BUT NOT LIMITED TO, THE IMPLIED WARRANTIES OF MERCHANTABILITY AND
FITNESS FOR A PARTICULAR PURPOSE ARE DISCLAIMED. IN NO EVENT SHALL THE COPYRIGHT HOLDER OR
CONTRIBUTORS BE LIABLE FOR ANY DIRECT, INDIRECT, INCIDENTAL, SPECIAL, EXEMPLARY, OR CONSEQUENTIAL
DAMAGES (INCLUDING, BUT NOT LIMITED TO, PROCUREMENT OF SUBSTITUTE GOODS OR SERVICES; LOSS OF USE,
DATA, OR PROFITS; OR BUSINESS INTERRUPTION) HOWEVER CAUSED AND ON ANY THEORY OF LIABILITY, WHETHER
IN CONTRACT, STRICT LIABILITY, OR TORT (INCLUDING NEGLIGENCE OR OTHERWISE) ARISING IN ANY WAY OUT
OF THE USE OF THIS SOFTWARE, EVEN IF ADVISED OF THE POSSIBILITY OF SUCH DAMAGE.
EOF
}

windows_notices() {
  local deps=${1:-}
  local linked="linked statically into sollaran-vorix.exe"
  curl_notice "$linked (HTTPS client; TLS through Windows' own Schannel)"
  libzip_notice "$linked (reads the embedded archive)"
  # zlib keeps its licence at the top of its own header.
  local zh=/usr/$triple/include/zlib.h
  notice "zlib" "$(sed -n 's/^#define ZLIB_VERSION "\(.*\)"/\1/p' "$zh")" "Zlib" "$linked (DEFLATE for libzip and libcurl)" \
    "the licence comment of zlib.h ($zh, package libz-mingw-w64-dev $(source_version libz-mingw-w64-dev))" \
    < <(sed -n '1,/^\*\//p' "$zh" | sed '$d' | sed '1s|^/\* *||')
  if [ -n "$deps" ] && [ -f "$deps/lib/libnghttp2.a" ]; then
    local nv dir
    nv=$(sed -n 's/^#define NGHTTP2_VERSION "\(.*\)"/\1/p' "$deps/include/nghttp2/nghttp2ver.h")
    dir=$(licence_source nghttp2 "$(source_version libnghttp2-14)" COPYING)
    notice "nghttp2" "$nv" "MIT" "$linked (HTTP/2 for libcurl)" \
      "COPYING in the Debian source package nghttp2 $(cat "$dir/version")" <"$dir/COPYING"
  fi
  local mv dir
  mv=$(source_version mingw-w64-x86-64-dev)
  dir=$(licence_source mingw-w64 "$mv" COPYING.MinGW-w64-runtime/COPYING.MinGW-w64-runtime.txt \
        mingw-w64-libraries/winpthreads/COPYING)
  notice "mingw-w64 runtime" "$(upstream "$mv")" "ZPL-2.1-style mingw-w64 runtime licence, with the notices of its parts" \
    "$linked (the C runtime start-up and helpers for the Windows C library)" \
    "COPYING.MinGW-w64-runtime/COPYING.MinGW-w64-runtime.txt in the Debian source package mingw-w64 $(cat "$dir/version")" \
    <"$dir/COPYING.MinGW-w64-runtime/COPYING.MinGW-w64-runtime.txt"
  notice "winpthreads" "$(upstream "$mv")" "MIT, with the BSD-3-Clause notice of the parts it derives from" \
    "$linked (POSIX threads for std::thread and std::mutex)" \
    "mingw-w64-libraries/winpthreads/COPYING in the Debian source package mingw-w64 $(cat "$dir/version")" \
    <"$dir/mingw-w64-libraries/winpthreads/COPYING"
  gcc_notice "$linked (the C++ standard library and the compiler's support code)" \
    g++-mingw-w64-x86-64-posix /usr/share/doc/gcc-mingw-w64-base/copyright
  boost_notice "compiled in (header-only; the HTTP server and networking)"
  json_notice
  npm_notices
}

linux_notices() {
  local dynamic="linked dynamically; the system's package provides it"
  curl_notice "loaded at run time when the program first fetches a file (libcurl.so.4, package libcurl4)"
  libzip_notice "$dynamic (libzip.so.4, package libzip4)"
  local ov dir
  ov=$(source_version libssl-dev)
  dir=$(licence_source openssl "$ov" LICENSE.txt)
  notice "OpenSSL (libcrypto, libssl)" "$(upstream "$ov")" "Apache-2.0" \
    "$dynamic (SHA-256 and random bytes; libcrypto.so.3 and libssl.so.3, package libssl3)" \
    "LICENSE.txt in the Debian source package openssl $(cat "$dir/version")" <"$dir/LICENSE.txt"
  gcc_notice "$dynamic (libstdc++.so.6 and libgcc_s.so.1)" libstdc++6 /usr/share/doc/gcc-12-base/copyright
  boost_notice "compiled in (header-only; the HTTP server and networking)"
  json_notice
  npm_notices
}

write_notices() {  # target, out, header
  local target=$1 out=$2 list
  list=$(printf '  %s\n' "${names[@]}")
  mkdir -p "$(dirname "$out")"
  {
    echo "THIRD-PARTY NOTICES"
    echo
    echo "$target carries the software below: libraries linked into the executable or"
    echo "compiled into it, and the packages bundled into the web application it serves. Each"
    echo "notice gives the name, the version, the licence and where its text was taken from,"
    echo "then the full licence text with its copyright lines."
    echo
    echo "$list"
    printf '%s' "$notices"
  } >"$out.tmp"
  mv "$out.tmp" "$out"
}

# Which notice covers a library the linker used; empty for the program's own code, "?" for a
# library no notice covers.
windows_library_notice() {  # archive or object path
  local f=$1 base
  base=$(basename "$f")
  case "$base" in
    libcurl.a) echo "curl (libcurl)" ;;
    libzip.a) echo "libzip" ;;
    libz.a) echo "zlib" ;;
    libnghttp2.a) echo "nghttp2" ;;
    libwinpthread.a | libpthread.a) echo "winpthreads" ;;
    libstdc++.a | libsupc++.a | libgcc.a | libgcc_eh.a | libssp.a | libssp_nonshared.a | \
      libatomic.a | libquadmath.a | crtbegin.o | crtend.o) echo "GCC runtime libraries (libstdc++, libgcc)" ;;
    *)
      case "$f" in
        /usr/$triple/lib/*) echo "mingw-w64 runtime" ;;  # its C runtime and the system DLLs' import libraries
        /*) echo "?" ;;
        *) echo "" ;;  # relative: the build folder's own libraries and objects
      esac ;;
  esac
}

check_named() {  # notices file, notice name, what was linked
  grep -qF -- "== $2 " "$1" ||
    die "the executable links $3, which $(basename "$1") does not name: add its notice to scripts/third-party-notices.sh"
}

case "${1:-}" in
  windows)
    [ $# -ge 2 ] || die "usage: third-party-notices.sh windows OUT [DEPS]"
    windows_notices "${3:-}"
    write_notices "sollaran-vorix.exe" "$2" ;;
  linux)
    [ $# -eq 2 ] || die "usage: third-party-notices.sh linux OUT"
    linux_notices
    write_notices "sollaran-vorix" "$2" ;;
  check-windows)
    [ $# -eq 3 ] || die "usage: third-party-notices.sh check-windows NOTICES LINKER_MAP"
    # GNU ld's map: "Archive member included ..." lines name archive(member), "LOAD" lines every
    # input file; both count.
    linked=$( { sed -n 's/^\([^ (][^(]*\.a\)(.*/\1/p' "$3"; sed -n 's/^LOAD \(.*\)$/\1/p' "$3"; } | sort -u)
    [ -n "$linked" ] || die "$3 names no linked file"
    while IFS= read -r f; do
      case "$f" in /*) f=$(realpath -m "$f") ;; esac
      n=$(windows_library_notice "$f")
      [ -z "$n" ] && continue
      [ "$n" = "?" ] && die "the executable links $f, which no notice in scripts/third-party-notices.sh covers"
      check_named "$2" "$n" "$f"
    done <<<"$linked"
    echo "Every library linked into $(basename "$3" .map).exe is named in $(basename "$2")" ;;
  check-linux)
    [ $# -eq 3 ] || die "usage: third-party-notices.sh check-linux NOTICES EXECUTABLE"
    while IFS= read -r so; do
      case "$so" in
        libzip.so.*) check_named "$2" "libzip" "$so" ;;
        libssl.so.* | libcrypto.so.*) check_named "$2" "OpenSSL (libcrypto, libssl)" "$so" ;;
        libstdc++.so.* | libgcc_s.so.*) check_named "$2" "GCC runtime libraries (libstdc++, libgcc)" "$so" ;;
        libc.so.* | libm.so.* | libdl.so.* | libpthread.so.* | librt.so.* | ld-linux*) ;;  # the system's C library
        *) die "the executable links $so, which no notice in scripts/third-party-notices.sh covers" ;;
      esac
    done < <(readelf -d "$3" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
    # libcurl is not a dependency the loader sees: the program loads it when it first fetches.
    if grep -qa 'libcurl\.so\.4' "$3"; then check_named "$2" "curl (libcurl)" "libcurl.so.4"; fi
    echo "Every library $(basename "$3") links or loads is named in $(basename "$2")" ;;
  *)
    die "usage: third-party-notices.sh windows|linux OUT, or check-windows|check-linux NOTICES FILE" ;;
esac
