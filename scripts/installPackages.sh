#!/usr/bin/env bash
# Installs the Debian packages the project needs, those missing only (apt-get, as root).
# Usage: scripts/installPackages.sh [extra packages...]
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libpcap-dev libccfits-dev libcfitsio-dev libcli11-dev
  libboost-dev libboost-thread-dev libboost-system-dev
  liblog4cplus-dev libfmt-dev nlohmann-json3-dev libzmq3-dev cppzmq-dev
  libpugixml-dev liburiparser-dev libyaml-cpp-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  fitsverify python3 python3-astropy tcpdump plantuml graphviz time
  "$@"
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "Error: missing packages and not root; run as root or install them: ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

