# Sourced by the scripts that install Debian packages. install_missing PACKAGE... installs those
# that are not installed yet (with sudo when not root) and leaves their names in apt_installed.
apt_sudo=""
[ "$(id -u)" -ne 0 ] && apt_sudo="sudo"
install_missing() {
  local p
  apt_installed=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || apt_installed+=("$p")
  done
  [ ${#apt_installed[@]} -eq 0 ] && return 0
  echo "Installing: ${apt_installed[*]}"
  # Another build on this machine may be installing at the same moment: wait for its lock.
  $apt_sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
  DEBIAN_FRONTEND=noninteractive $apt_sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
    --no-install-recommends "${apt_installed[@]}"
}

# ensure_deb_src adds deb-src entries beside the system's Debian suites when apt has none, so
# that apt-get source works (the third-party notices quote the source packages' licence files).
ensure_deb_src() {
  apt-get source --print-uris curl >/dev/null 2>&1 && return 0
  echo "Adding deb-src entries for the system's Debian suites"
  sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
    $apt_sudo tee /etc/apt/sources.list.d/sollaran-vorix-src.sources >/dev/null
  $apt_sudo apt-get update -qq
}
