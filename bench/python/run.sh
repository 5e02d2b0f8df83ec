#!/usr/bin/env bash
# Times command round trips from Python through the module zorix next to the C++ requestor's figure of
# messagingBench and a plain pyzmq DEALER, all against a second process on 127.0.0.1.
# Usage: bench/python/run.sh [ROUND_TRIPS]   (default 20,000; BUILD_DIR, RUNS: see bench/common.sh)
set -euo pipefail
source "$(dirname "$0")/../common.sh"

PYTHONPATH="$bin/../python" /usr/bin/python3 bench/python/roundTrips.py "$bin" "${1:-20000}" "$runs"
