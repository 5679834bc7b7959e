#!/usr/bin/env bash
# Formats every C++ source of the project in place with .clang-format (clang-format-14): build
# folders and npm packages left out. With --check it changes nothing and fails, naming each place,
# when a source is not formatted so (the test command runs that).
#
#   scripts/format.sh [--check]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
mapfile -d '' sources < <(cd "$here" && find . \( -name 'build*' -o -name node_modules -o -name .git \) -prune -o \
  -type f \( -name '*.cc' -o -name '*.h' -o -name '*.cpp' -o -name '*.hpp' \) -print0 | sort -z)
cd "$here"
if [ "${1:-}" = --check ]; then
  clang-format-14 --dry-run --Werror "${sources[@]}"
else
  clang-format-14 -i "${sources[@]}"
fi
