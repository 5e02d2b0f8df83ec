#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test through ctest.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/bootstrap.sh
ctest --test-dir build --output-on-failure -j"$(nproc)"
