#!/usr/bin/env bash
# Installs the Debian packages the project needs (those missing only) and builds into build/.
# Usage: scripts/bootstrap.sh [extra cmake arguments...]
# BUILD_DIR selects another build folder (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/installPackages.sh

build_dir=${BUILD_DIR:-build}
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release "$@"
cmake --build "$build_dir" -j"$(nproc)"
