#!/usr/bin/env bash
# Installs the web application's pinned front-end packages (assets/package-lock.json) into
# assets/node_modules with npm ci, only when the lock file changed since the last install. The
# build bundles the map page from them and needs no network itself.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
if ! cmp -s "$here/package-lock.json" "$here/node_modules/.installed-lock.json"; then
  echo "== npm ci (assets)"
  npm ci --prefix "$here" --no-audit --no-fund
  cp "$here/package-lock.json" "$here/node_modules/.installed-lock.json"
fi
