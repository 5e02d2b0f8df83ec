#!/usr/bin/env bash
# Times the generic camera on PACKETS packets of 64 payload bytes against plain cfitsio and cp.
# Usage: bench/generic/run.sh [PACKETS]   (default 1,000,000; BUILD_DIR, WORK, RUNS: see bench/common.sh)
set -euo pipefail
source "$(dirname "$0")/../common.sh"

packets=${1:-1000000}
capture=$work/generic-$packets.pcap
[ -s "$capture" ] || "$bin/torvaCaptureWriter" generic -o "$capture" --packets "$packets" --payload-bytes 64

t_extract=$(best_seconds "$bin/zorixRawRecorderExtractor" --input-file "$capture" --output-directory "$work/out")
t_baseline=$(best_seconds "$bin/baselineTableWriter" "$work/out/baseline.fits" "$packets")
t_copy=$(best_seconds cp "$capture" "$work/out/copy.pcap")
awk -v n="$packets" -v e="$t_extract" -v b="$t_baseline" -v c="$t_copy" -v runs="$runs" \
    -v size="$(stat -c %s "$capture")" 'BEGIN {
  printf "capture: %d packets, %.1f MB; best of %d runs\n", n, size / 1e6, runs
  printf "extract : %7.3f s  %10.0f packets/s\n", e, n / e
  printf "baseline: %7.3f s  %10.0f packets/s (plain cfitsio, no capture read)\n", b, n / b
  printf "cp      : %7.3f s  %10.1f MB/s\n", c, size / 1e6 / c
  printf "extract/baseline: %.2f   extract/cp: %.2f\n", e / b, e / c
}'
