#!/usr/bin/env bash
# Installs the Debian packages the project needs, those missing only (apt-get, as root), and the
# pinned npm packages of scripts/npm (state-machine-cat, a reader of the model exports) into that folder.
# Usage: scripts/installPackages.sh [extra packages...]
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake pkg-config
  libpcap-dev libccfits-dev libcfitsio-dev libcli11-dev zlib1g-dev libzstd-dev liblzma-dev
  libboost-dev libboost-thread-dev libboost-system-dev
  liblog4cplus-dev libfmt-dev nlohmann-json3-dev libzmq3-dev cppzmq-dev
  libpugixml-dev liburiparser-dev libyaml-cpp-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  pybind11-dev python3-dev python3-pytest
  fitsverify python3 python3-astropy tcpdump tshark python3-scapy iproute2 util-linux zstd xz-utils
  plantuml graphviz time
  python3-matplotlib python3-numpy python3-pil
  etcd-server etcd-client openssl curl faketime
  postgresql python3-psycopg2 sqlite3
  python3-aiohttp chromium chromium-driver python3-selenium
  "$@"
)
command -v npm >/dev/null || packages+=(nodejs npm)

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


if [ ! -x scripts/npm/node_modules/.bin/smcat ]; then
  echo "Installing the npm packages of scripts/npm"
  npm ci --prefix scripts/npm --no-audit --no-fund --loglevel=error
fi
