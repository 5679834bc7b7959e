#!/usr/bin/env bash
# Cross-builds sollaran-vorix.exe and vorix-publish.exe for Windows x86-64 (mingw-w64, posix
# threads, linked statically) and every unit and in-process test binary (store_tests.exe,
# web_tests.exe, ...), into BUILD_FOLDER (default build/windows).
#
#   scripts/build-windows.sh [BUILD_FOLDER]
#
# Installs the Debian packages it needs. libcurl (Schannel) and libzip are built from their Debian
# source packages, at the versions of the Linux build's packages, together with GoogleTest from
# /usr/src/googletest and OpenSSL (for the tests' TLS origin only), into a cache outside the work
# tree that later runs reuse (each build works in a folder of its own and the first complete one
# is kept, so builds side by side do not disturb each other):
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
# The embedded web application bundles its map page from the pinned front-end packages.
command -v npm >/dev/null 2>&1 || install_missing npm
"$here/scripts/install-npm-packages.sh"

# The versions the Linux build links, so both builds behave alike.
version_of() { dpkg-query -W -f='${source:Version}' "$1"; }
curl_version=$(version_of libcurl4-openssl-dev)
zip_version=$(version_of libzip-dev)
gtest_version=$(version_of googletest)
# OpenSSL only for the tests' TLS origin (the program uses Schannel and CNG): built from the
# newest source the suites offer, keyed by the Linux package it stands beside.
openssl_version=$(version_of libssl-dev)
# The recipe below is part of the key: changing how a library is built rebuilds it.
recipe=$(sed -n '/^# recipe:begin/,/^# recipe:end/p' "$0" | sha256sum | cut -c1-12)
key="curl-${curl_version}_libzip-${zip_version}_gtest-${gtest_version}_openssl-${openssl_version}_${recipe}"
key=${key//[:+~]/_}
cache=${XDG_CACHE_HOME:-$HOME/.cache}/sollaran-vorix/windows-deps
deps=$cache/$key

# recipe:begin
cross_cmake() {  # source folder, build folder, extra arguments...
  local src=$1 bld=$2; shift 2
  # The libraries' own __FILE__ strings end up in the program: they name the source without the
  # build's temporary folders, so every machine's build gives the same bytes.
  local maps="-ffile-prefix-map=$work/= -ffile-prefix-map=$deps/="
  CFLAGS="${CFLAGS:-} $maps" CXXFLAGS="$maps" cmake -S "$src" -B "$bld" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DVORIX_WINDOWS_DEPS="$deps" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$deps" -DBUILD_SHARED_LIBS=OFF "$@" >/dev/null
  cmake --build "$bld" -j "$jobs" >/dev/null
  cmake --install "$bld" >/dev/null
}

fetch_source() {  # source package, version, folder to unpack into
  local pkg=$1 ver=$2 into=$3
  (cd "$into" && apt-get source -qq --download-only "$pkg=$ver" >/dev/null &&
     dpkg-source -x "$pkg"_*.dsc "$pkg" >/dev/null)
}

fetch_newest_source() {  # source package, folder to unpack into
  # A mirror may not hold every file of the newest version yet: the newest one it has whole.
  local pkg=$1 into=$2 ver
  for ver in $(apt-cache showsrc "$pkg" | sed -n 's/^Version: //p' | sort -Vr); do
    fetch_source "$pkg" "$ver" "$into" 2>/dev/null && return 0
    rm -rf "${into:?}/$pkg" "$into/$pkg"_*
  done
  echo "No source of $pkg could be fetched" >&2
  return 1
}

build_deps() {
  if ! apt-get source --print-uris "curl=$curl_version" >/dev/null 2>&1; then
    # Source packages need a deb-src entry beside the binary ones.
    echo "Adding deb-src entries for the system's Debian suites"
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
      $apt_sudo tee /etc/apt/sources.list.d/sollaran-vorix-src.sources >/dev/null
    $apt_sudo apt-get update -qq
  fi
  # Each build works in folders of its own, so two builds of one key never share a half-built
  # prefix; the installed libraries' CMake files name their prefix relative to themselves, so the
  # finished prefix can move.
  local work final=$deps
  work=$(mktemp -d "$cache/work.XXXXXX")
  deps=$(mktemp -d "$cache/$key.partial.XXXXXX")
  chmod 755 "$deps"
  # shellcheck disable=SC2064  # the folders of this build, fixed now
  trap "rm -rf '$work' '$deps'" EXIT
  # HTTP/2 for libcurl, at the version the Linux build's libcurl uses.
  local nghttp2_version
  nghttp2_version=$(version_of libnghttp2-14)
  # An installed package older than the archive's has no source package left: take the newest.
  apt-get source --print-uris "nghttp2=$nghttp2_version" >/dev/null 2>&1 ||
    nghttp2_version=$(apt-cache showsrc nghttp2 | sed -n 's/^Version: //p' | sort -V | tail -n 1)
  echo "== Windows libraries: curl $curl_version, nghttp2 $nghttp2_version, libzip $zip_version, GoogleTest $gtest_version, OpenSSL -> $final"
  fetch_source curl "$curl_version" "$work" &
  local curl_fetch=$!
  fetch_source nghttp2 "$nghttp2_version" "$work" &
  local nghttp2_fetch=$!
  fetch_source libzip "$zip_version" "$work" &
  local zip_fetch=$!
  fetch_newest_source openssl "$work" &
  local openssl_fetch=$!
  wait $zip_fetch
  # libzip: only the library, deflate through zlib; the program never encrypts or uses bzip2/xz.
  cross_cmake "$work/libzip" "$work/libzip-build" -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF \
    -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF \
    -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF \
    -DENABLE_WINDOWS_CRYPTO=OFF &
  local zip_build=$!
  cross_cmake /usr/src/googletest "$work/gtest-build" -DBUILD_GMOCK=OFF &
  local gtest_build=$!
  wait $openssl_fetch
  # OpenSSL: the static libraries and headers the test origin's TLS needs, nothing else.
  (cd "$work/openssl" && ./Configure mingw64 --cross-compile-prefix=$triple- --prefix="$deps" --libdir=lib \
     no-shared no-tests no-module no-legacy no-engine >/dev/null && make -j "$jobs" build_libs >/dev/null &&
     make install_dev >/dev/null) &
  local openssl_build=$!
  wait $nghttp2_fetch
  # nghttp2: the library alone, static. Its clock: GetTickCount64; with mingw's clock_gettime
  # found as well, its source calls a fallback it did not compile.
  cross_cmake "$work/nghttp2" "$work/nghttp2-build" -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON \
    -DENABLE_SHARED_LIB=OFF -DENABLE_DOC=OFF -DBUILD_TESTING=OFF -DWITH_LIBXML2=OFF -DWITH_JEMALLOC=OFF \
    -DHAVE_CLOCK_GETTIME=OFF
  wait $curl_fetch
  # libcurl: HTTP(S) only, TLS through Schannel, HTTP/2 through nghttp2 (linked statically, hence
  # NGHTTP2_STATICLIB), UTF-8 file names. This libcurl turns Schannel's ALPN on for Microsoft's
  # compiler only, and without ALPN no https connection speaks HTTP/2: HAS_ALPN turns it on here
  # (mingw-w64 declares what it uses). Under Wine libcurl still offers no ALPN.
  CFLAGS="-DNGHTTP2_STATICLIB -DHAS_ALPN=1" cross_cmake "$work/curl" "$work/curl-build" -DCURL_USE_SCHANNEL=ON \
    -DCURL_USE_OPENSSL=OFF -DHTTP_ONLY=ON -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DCURL_USE_LIBSSH2=OFF \
    -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=ON -DCURL_BROTLI=OFF \
    -DCURL_ZSTD=OFF -DCURL_ZLIB=ON -DCURL_DISABLE_LDAP=ON -DENABLE_MANUAL=OFF -DENABLE_UNICODE=ON \
    -DCURL_STATIC_CRT=OFF
  wait $zip_build
  wait $gtest_build
  wait $openssl_build
  # libcurl's CMake package names nghttp2 by its path in the folder being built; it moves below.
  # Only the text files: the archives hold that path too (OpenSSL's built-in folders), and an
  # edit that changes a member's length breaks the archive.
  { grep -rlIF "$deps/" "$deps/lib/cmake" "$deps/lib/pkgconfig" || true; } | xargs -r sed -i "s|$deps/|$final/|g"
  rm -rf "$work"
  # A folder without all libraries was left by a build that moved too early: set it aside.
  if [ -d "$final" ] && ! complete_deps "$final"; then
    mv -T "$final" "$(mktemp -u "$cache/$key.stale.XXXXXX")" 2>/dev/null || true
  fi
  # One rename puts the prefix in place. When another build got there first its folder is
  # complete too (it was moved only when finished): keep that one, drop this one.
  if ! mv -T "$deps" "$final" 2>/dev/null; then
    echo "== another build finished $final first; keeping it"
    rm -rf "$deps"
  fi
  trap - EXIT
  deps=$final
}
# recipe:end

complete_deps() {
  [ -f "$1/lib/libcurl.a" ] && [ -f "$1/lib/libzip.a" ] && [ -f "$1/lib/libgtest.a" ] && [ -f "$1/lib/libssl.a" ] &&
    [ -f "$1/lib/libnghttp2.a" ]
}
mkdir -p "$cache"
if complete_deps "$deps"; then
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
# Every unit and in-process test binary, as the build records them (test-targets.txt, "label
# target file"); tests/windows/run-wine-tests.sh runs them under Wine.
windows_tests=() windows_test_files=()
while read -r label target file; do
  if [[ $label =~ ^(unit|concurrency)$ ]]; then windows_tests+=("$target") windows_test_files+=("$file"); fi
done <"$out/test-targets.txt"
# VORIX_WINDOWS_TARGETS narrows what is built (a release needs only the program).
if [ -n "${VORIX_WINDOWS_TARGETS:-}" ]; then
  read -ra targets <<<"$VORIX_WINDOWS_TARGETS"
  cmake --build "$out" -j "$jobs" --target "${targets[@]}"
else
  cmake --build "$out" -j "$jobs" --target sollaran-vorix vorix-publish "${windows_tests[@]}" hold-file
  ls -l "$out/sollaran-vorix.exe" "$out/publisher/vorix-publish.exe" "$out/tests/windows/hold-file.exe" \
    "${windows_test_files[@]}"
fi
