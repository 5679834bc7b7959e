# Sourced by scripts/run.sh and the benchmarks: the one configure step of a build against the
# demo content site (nginx over TLS on this computer), so the demo and every benchmark are built
# alike. The content site's address and the CA that signed its certificate are built into the
# program.
# Usage: demo_configure SOURCE_FOLDER BUILD_FOLDER CONTENT_SOURCE CA_FILE [CMAKE_ARGUMENTS...]
demo_configure() {
  local source=$1 build=$2 site=$3 ca=$4
  shift 4
  cmake -S "$source" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVORIX_CONTENT_SOURCE="$site" -DVORIX_CA_BUNDLE="$ca" "$@" >/dev/null
}
