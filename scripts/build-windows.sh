#!/usr/bin/env bash
# Cross-builds sollaran-vorix.exe and vorix-publish.exe for Windows x86-64 (mingw-w64, posix
# threads, linked statically) and the store's tests as store_tests.exe, into BUILD_FOLDER
# (default build/windows).
#
#   scripts/build-windows.sh [BUILD_FOLDER]
#
# Installs the Debian packages it needs. libcurl (Schannel) and libzip are built from their Debian
# source packages, at the versions of the Linux build's packages, together with GoogleTest from
# /usr/src/googletest, into a cache outside the work tree that later runs reuse:
# ${XDG_CACHE_HOME:-$HOME/.cache}/sollaran-vorix/windows-deps/<versions>. The embedded archive is
# packed by a vorix-publish built for this machine (in BUILD_FOLDER/host-publish).
# Content source and CA bundle: VORIX_CONTENT_SOURCE and VORIX_CA_BUNDLE in the environment;
# VORIX_JOBS: parallel build jobs (default: one per core).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
out=$(realpath -m "${1:-$here/build/windows}")
jobs=${VORIX_JOBS:-$(nproc)}
triple=x86_64-w64-mingw32
toolchain=$here/cmake/mingw-w64-x86_64.cmake

packages=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
          libz-mingw-w64-dev wine64 dpkg-dev googletest cmake ninja-build pkg-config)
. "$here/scripts/apt.sh"
install_missing "${packages[@]}"

# The versions the Linux build links, so both builds behave alike.
version_of() { dpkg-query -W -f='${source:Version}' "$1"; }
curl_version=$(version_of libcurl4-openssl-dev)
zip_version=$(version_of libzip-dev)
gtest_version=$(version_of googletest)
# The recipe below is part of the key: changing how a library is built rebuilds it.
recipe=$(sed -n '/^# recipe:begin/,/^# recipe:end/p' "$0" | sha256sum | cut -c1-12)
key="curl-${curl_version}_libzip-${zip_version}_gtest-${gtest_version}_${recipe}"
key=${key//[:+~]/_}
cache=${XDG_CACHE_HOME:-$HOME/.cache}/sollaran-vorix/windows-deps
deps=$cache/$key

# recipe:begin
cross_cmake() {  # source folder, build folder, extra arguments...
  local src=$1 bld=$2; shift 2
  cmake -S "$src" -B "$bld" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DVORIX_WINDOWS_DEPS="$deps" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$deps" -DBUILD_SHARED_LIBS=OFF "$@" >/dev/null
  cmake --build "$bld" -j "$jobs" >/dev/null
  cmake --install "$bld" >/dev/null
}

fetch_source() {  # source package, version, folder to unpack into
  local pkg=$1 ver=$2 into=$3
  (cd "$into" && apt-get source -qq --download-only "$pkg=$ver" >/dev/null &&
     dpkg-source -x "$pkg"_*.dsc "$pkg" >/dev/null)
}

build_deps() {
  if ! apt-get source --print-uris "curl=$curl_version" >/dev/null 2>&1; then
    # Source packages need a deb-src entry beside the binary ones.
    echo "Adding deb-src entries for the system's Debian suites"
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
      $apt_sudo tee /etc/apt/sources.list.d/sollaran-vorix-src.sources >/dev/null
    $apt_sudo apt-get update -qq
  fi
  local work
  work=$(mktemp -d "$cache/work.XXXXXX")
  rm -rf "$deps.partial"
  local final=$deps
  deps=$deps.partial
  mkdir -p "$deps"
  echo "== Windows libraries: curl $curl_version, libzip $zip_version, GoogleTest $gtest_version -> $final"
  fetch_source curl "$curl_version" "$work" &
  local curl_fetch=$!
  fetch_source libzip "$zip_version" "$work" &
  local zip_fetch=$!
  wait $zip_fetch
  # libzip: only the library, deflate through zlib; the program never encrypts or uses bzip2/xz.
  cross_cmake "$work/libzip" "$work/libzip-build" -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF \
    -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF \
    -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF \
    -DENABLE_WINDOWS_CRYPTO=OFF &
  local zip_build=$!
  cross_cmake /usr/src/googletest "$work/gtest-build" -DBUILD_GMOCK=OFF &
  local gtest_build=$!
  wait $curl_fetch
  # libcurl: HTTP(S) only, TLS through Schannel, UTF-8 file names.
  cross_cmake "$work/curl" "$work/curl-build" -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF \
    -DHTTP_ONLY=ON -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DCURL_USE_LIBSSH2=OFF \
    -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCURL_ZLIB=ON \
    -DCURL_DISABLE_LDAP=ON -DENABLE_MANUAL=OFF -DENABLE_UNICODE=ON -DCURL_STATIC_CRT=OFF
  wait $zip_build
  wait $gtest_build
  rm -rf "$work"
  mv "$deps" "$final"
  deps=$final
}
# recipe:end

mkdir -p "$cache"
if [ -f "$deps/lib/libcurl.a" ] && [ -f "$deps/lib/libzip.a" ] && [ -f "$deps/lib/libgtest.a" ]; then
  echo "== Windows libraries from the cache: $deps"
else
  time build_deps
fi

# vorix-publish for this machine: it packs the archive the Windows program carries.
host=$out/host-publish
cmake -S "$here" -B "$host" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$host" -j "$jobs" --target vorix-publish

config=(-DCMAKE_BUILD_TYPE=Release -DVORIX_PUBLISH="$host/publisher/vorix-publish")
[ -n "${VORIX_CONTENT_SOURCE:-}" ] && config+=(-DVORIX_CONTENT_SOURCE="$VORIX_CONTENT_SOURCE")
[ -n "${VORIX_CA_BUNDLE:-}" ] && config+=(-DVORIX_CA_BUNDLE="$VORIX_CA_BUNDLE")
cmake -S "$here" -B "$out" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DVORIX_WINDOWS_DEPS="$deps" \
  "${config[@]}" >/dev/null
# VORIX_WINDOWS_TARGETS narrows what is built (a release needs only the program).
if [ -n "${VORIX_WINDOWS_TARGETS:-}" ]; then
  read -ra targets <<<"$VORIX_WINDOWS_TARGETS"
  cmake --build "$out" -j "$jobs" --target "${targets[@]}"
else
  cmake --build "$out" -j "$jobs" --target sollaran-vorix vorix-publish store_tests windows_platform_tests
  ls -l "$out/sollaran-vorix.exe" "$out/publisher/vorix-publish.exe" "$out/store/store_tests.exe" "$out/tests/windows/windows_platform_tests.exe"
fi
