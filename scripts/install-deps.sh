#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the demo need; skips what is there.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates openssl
  libboost1.81-dev libcurl4-openssl-dev libssl-dev libzip-dev zlib1g-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  nginx-light curl wrk hyperfine fonts-dejavu-core strace python3 unzip iproute2 clang-format-14
  chromium
)
# The browser test runs on Node.js with npm; a Node.js that is already installed (from Debian or
# elsewhere) is used as it is.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)
. "$(dirname "$0")/apt.sh"
install_missing "${packages[@]}"
ensure_deb_src  # the build's third-party notices come from Debian source packages
# Installing nginx starts a system-wide server on port 80 that nothing here needs (the scripts run
# their own nginx on their own ports); stop the one this run brought in, nothing else.
if [[ " ${apt_installed[*]} " == *" nginx-light "* ]]; then
  if command -v systemctl >/dev/null 2>&1 && systemctl is-system-running >/dev/null 2>&1; then
    $apt_sudo systemctl disable --now nginx >/dev/null 2>&1 || true
  elif [ -f /run/nginx.pid ]; then
    $apt_sudo kill "$(cat /run/nginx.pid)" 2>/dev/null || true
  fi
fi
"$(dirname "$0")/install-npm-packages.sh"  # the web application's front-end packages
