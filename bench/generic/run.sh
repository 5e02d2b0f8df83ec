#!/usr/bin/env bash
# Times the generic camera on 1,000,000 packets of 64 payload bytes against plain cfitsio and cp.
# Usage: bench/generic/run.sh [BUILD_DIR]   (the capture is generated once into $ZORIX_BENCH_DIR)
set -euo pipefail
build=$(realpath "${1:-build}")
work=${ZORIX_BENCH_DIR:-/tmp/zorix-bench}
packets=1000000
mkdir -p "$work/generic-out"
capture=$work/generic-$packets.pcap
if [ ! -f "$capture" ]; then
  "$build/bin/torvaCaptureWriter" generic -o "$capture" --packets "$packets" --payload-bytes 64
fi

# Best of three runs, in seconds.
best_of_three() {
  local best=""
  for _ in 1 2 3; do
    "$@" >/dev/null # warm caches and files
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null
    end=$(date +%s.%N)
    best=$(echo "$start $end ${best:-1e9}" | awk '{t = $2 - $1; print (t < $3) ? t : $3}')
  done
  echo "$best"
}

extract() { rm -f "$work/generic-out/data.fits"; "$build/bin/zorixRawRecorderExtractor" --input-file "$capture" --output-directory "$work/generic-out"; }
baseline() { "$build/bin/baselineTableWriter" "$work/baseline.fits" "$packets"; }
copy() { cp "$capture" "$work/copy.pcap"; }

t_extract=$(best_of_three extract)
t_baseline=$(best_of_three baseline)
t_copy=$(best_of_three copy)
awk -v n="$packets" -v e="$t_extract" -v b="$t_baseline" -v c="$t_copy" -v size="$(stat -c %s "$capture")" 'BEGIN {
  printf "capture: %d packets, %.1f MB\n", n, size / 1e6
  printf "extract : %7.3f s  %10.0f packets/s\n", e, n / e
  printf "baseline: %7.3f s  %10.0f packets/s (plain cfitsio, no capture read)\n", b, n / b
  printf "cp      : %7.3f s  %10.1f MB/s\n", c, size / 1e6 / c
  printf "extract/baseline: %.2f   extract/cp: %.2f\n", e / b, e / c
}'
rm -f "$work/copy.pcap" "$work/baseline.fits"
