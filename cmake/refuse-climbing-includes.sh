#!/bin/sh
# Fails, naming the file and line, when a source or header names an include with ".." or by an
# absolute path: either would reach a folder around the include path a library is built with.
# Touches STAMP when every file of LIST (one path a line) passes.
#
#   sh cmake/refuse-climbing-includes.sh LIST STAMP
set -u
list=$1 stamp=$2
rm -f "$stamp"
found=$(tr '\n' '\0' <"$list" | xargs -0 grep -HnE \
  '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<](/|\.\.[/">]|[^">]*/\.\.[/">])')
if [ -n "$found" ]; then
  printf '%s\n' "$found" | awk -F: '{
    text = substr($0, length($1) + length($2) + 3); sub(/^[ \t]+/, "", text)
    printf "%s:%s: error: an include that names its header with \"..\" or from \"/\" goes around the include path of its floor; name the header by its folder: %s\n", $1, $2, text
  }' >&2
  exit 1
fi
touch "$stamp"
