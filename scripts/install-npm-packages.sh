#!/usr/bin/env bash
# Installs the pinned npm packages of each FOLDER (its package-lock.json) into FOLDER/node_modules
# with npm ci, only when the lock file changed since the last install. Without a folder: the web
# application's front-end packages (assets/), which the build bundles the map page from; it needs
# no network itself.
#
#   scripts/install-npm-packages.sh [FOLDER...]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
[ $# -gt 0 ] || set -- "$here/assets"
for folder in "$@"; do
  if ! cmp -s "$folder/package-lock.json" "$folder/node_modules/.installed-lock.json"; then
    echo "== npm ci (${folder#"$here"/})"
    npm ci --prefix "$folder" --no-audit --no-fund
    cp "$folder/package-lock.json" "$folder/node_modules/.installed-lock.json"
  fi
done
