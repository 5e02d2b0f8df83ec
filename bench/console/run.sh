#!/usr/bin/env bash
# The console's update delay in a real browser and its CPU and memory under a fleet changing state often.
# Usage: bench/console/run.sh [COUNT] [RATE] [SECONDS]   (default 100 components, 10 changes/s each, 20 s;
# BUILD_DIR: see bench/common.sh)
set -euo pipefail
source "$(dirname "$0")/../common.sh"

/usr/bin/python3 bench/console/run.py "$bin" "${1:-100}" "${2:-10}" "${3:-20}"
