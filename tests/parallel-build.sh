#!/usr/bin/env bash
# The generated files of assets/ (the demo site, the embedded archive) built in parallel by both
# build tools a plain "cmake -S . -B build" may pick: a step whose outputs two independent
# targets share runs twice at once under make and the two runs break each other's folders.
#
#   parallel-build.sh SOURCE_DIR WORK_DIR VORIX_PUBLISH
#
# VORIX_PUBLISH, one already built, keeps the rest of the program out of these builds. Each
# generator gets a fresh folder under WORK_DIR, removed again when its build passes.
set -euo pipefail
if [ $# -ne 3 ]; then
  echo "usage: parallel-build.sh SOURCE_DIR WORK_DIR VORIX_PUBLISH" >&2
  exit 2
fi
src=$1 work=$2 publish=$3
mkdir -p "$work"
jobs=$(nproc)
status=0
for generator in "Unix Makefiles" Ninja; do
  dir=$work/${generator// /-}
  rm -rf "$dir"
  cmake -S "$src" -B "$dir" -G "$generator" -DVORIX_PUBLISH="$publish" > "$dir.configure.log" 2>&1 ||
    { echo "$generator: configuring failed (see $dir.configure.log)"; status=1; continue; }
  # Every target of assets/ and both users of the demo site's files at once, as "cmake --build"
  # reaches them beside everything else (the tests and the program each need one of them). make
  # runs the goals of its generated Makefiles one after another, so its goals go to the file
  # that holds the targets' rules.
  if [ "$generator" = Ninja ]; then build=(ninja -C "$dir" -j "$jobs" assets/all demo-site vorix_embedded_zip)
  else build=(make -C "$dir" -f CMakeFiles/Makefile2 -j "$jobs" assets/all
              assets/CMakeFiles/demo-site.dir/all assets/CMakeFiles/vorix_embedded_zip.dir/all); fi
  if ! "${build[@]}" > "$dir.build.log" 2>&1; then
    echo "$generator: the parallel build of the assets failed:"
    grep -E 'error|Error|cannot|holds no' "$dir.build.log" | head -n 20
    status=1
  elif runs=$(grep -c 'Building the demo site' "$dir.build.log"); [ "$runs" -ne 1 ]; then
    # Two runs that happen not to overlap still pass; that one ran twice shows the fault.
    echo "$generator: the demo site was built $runs times in one build"
    status=1
  else
    echo "$generator: the assets built in parallel (-j $jobs)"
    rm -rf "$dir" "$dir.configure.log" "$dir.build.log"
  fi
done
exit "$status"
