#!/usr/bin/env bash
# Installs what is missing, builds the program and every test, and runs them all: the normal
# build, the unit tests under ASan+UBSan, and the concurrency tests under TSan.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh"
echo "== C++ sources formatted as .clang-format says"
"$here/scripts/format.sh" --check ||
  { echo "Some C++ sources are not formatted as .clang-format says: scripts/format.sh formats them." >&2; exit 1; }

out=${VORIX_BUILD_ROOT:-$here/build}
# VORIX_JOBS: parallel build and test jobs (default: one per core).
jobs=${VORIX_JOBS:-$(nproc)}
. "$here/scripts/nginx.sh"  # port_in_use, free_port, require_free_port
# The tests' origins listen on fixed ports, which the program is built against. One that another
# program listens on would fail every test that needs it (a port left in TIME_WAIT is waited out
# by the origins themselves): a port set in the environment must be free; a default one that is
# taken is replaced by a free one, kept in the build folder so later runs build for it again.
test_port() {  # setting, default: sets picked
  local setting=$1 kept=$out/.${1,,}
  if [ -n "${!setting:-}" ]; then
    require_free_port "${!setting}" "$setting"
    picked=${!setting}
    return
  fi
  picked=$(cat "$kept" 2>/dev/null || echo "$2")
  if port_in_use "$picked"; then
    local taken=$picked
    picked=$(free_port "$taken")
    echo "== port $taken is taken by another program: the tests use $picked instead ($setting sets the port)"
    mkdir -p "$out"
    echo "$picked" >"$kept"
  fi
}
# The end-to-end tests start a TLS origin on this port and build the program against it.
test_port VORIX_TEST_ORIGIN_PORT 47443
origin_port=$picked
# The Windows build's tests and the release checks serve the demo site on this one.
test_port VORIX_WINDOWS_ORIGIN_PORT 47543
export VORIX_WINDOWS_ORIGIN_PORT=$picked
common=(-G Ninja -DVORIX_CONTENT_SOURCE="https://127.0.0.1:$origin_port")

# The sanitizer and crash-point builds build only the test binaries they run: those whose tests
# carry the labels they run, as the build records them (test-targets.txt, "label target file").
labelled_targets() {  # build folder, labels (an extended regular expression, as ctest -L takes it)
  awk -v want="^($2)\$" '$1 ~ want { print $2 }' "$1/test-targets.txt"
}

configure() {  # folder, extra cmake arguments...
  local dir=$1; shift
  cmake -S "$here" -B "$dir" "${common[@]}" -DVORIX_CA_BUNDLE="$dir/test-ca/ca.pem" "$@" >/dev/null
}

echo "== build (RelWithDebInfo)"
configure "$out/test" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$out/test" -j "$jobs"
# The browser test's packages, again only when the lock file has changed since the last install.
"$here/scripts/install-npm-packages.sh" "$here/tests/browser"
echo "== all tests"
ctest --test-dir "$out/test" --output-on-failure -j "$jobs" --timeout 300

echo "== unit tests under ASan+UBSan"
configure "$out/asan" -DCMAKE_BUILD_TYPE=Debug -DVORIX_SANITIZE=address
cmake --build "$out/asan" -j "$jobs" --target $(labelled_targets "$out/asan" "unit|concurrency")
# LeakSanitizer is on; tests/lsan.supp names each report that is not a leak, and why.
ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS="suppressions=$here/tests/lsan.supp print_suppressions=0" \
  ctest --test-dir "$out/asan" --output-on-failure -j "$jobs" -L "unit|concurrency" --timeout 600

echo "== a kill at every write (crash-point build)"
configure "$out/crash" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORIX_CRASH_POINTS=ON
cmake --build "$out/crash" -j "$jobs" --target $(labelled_targets "$out/crash" crash)
ctest --test-dir "$out/crash" --output-on-failure -L crash --timeout 900

echo "== concurrency tests under TSan"
configure "$out/tsan" -DCMAKE_BUILD_TYPE=Debug -DVORIX_SANITIZE=thread
cmake --build "$out/tsan" -j "$jobs" --target $(labelled_targets "$out/tsan" concurrency)
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --test-dir "$out/tsan" --output-on-failure -j "$jobs" -L concurrency --timeout 600
echo "== fuzz targets, a few seconds each"
"$here/scripts/fuzz.sh" 3
echo "== the Windows build under Wine (scripts/build-windows.sh, tests/windows)"
windows_began=$SECONDS
"$here/tests/windows/run-wine-tests.sh" "$out/windows"
echo "== the Windows part took $((SECONDS - windows_began)) s"
echo "== the release: rebuilt byte for byte, unpacked and started under Wine (tests/release)"
"$here/tests/release/run-release-tests.sh" "$out/windows" "$out/release"
echo "== all test runs passed"
