#!/usr/bin/env bash
# Times the wren camera of zorixRawRecorderExtractor against writing the same images with plain cfitsio
# and against copying the capture, and measures its peak memory on captures with incomplete samples.
# Usage: bench/wren/run.sh [SAMPLES]   (default 200; the memory is measured for half, once and twice as
# many; BUILD_DIR, WORK, RUNS: see bench/common.sh)
set -euo pipefail
source "$(dirname "$0")/../common.sh"

samples=${1:-200}

capture() {  # capture FILE SAMPLES [extra writer options...]
  local file=$1 count=$2
  shift 2
  [ -s "$file" ] || "$bin/torvaCaptureWriter" wren -o "$file" --samples "$count" --frame-bytes 8192 --shuffle "$@"
}

input=$work/wren-$samples.pcap
capture "$input" "$samples"
pixel_mb=$(awk -v n="$samples" 'BEGIN { printf "%.1f", n * 840 * 800 * 2 / 1e6 }')
capture_mb=$(du -m "$input" | cut -f1)
out=$work/out
extract=("$bin/zorixRawRecorderExtractor" --camera wren --input-file "$input" --output-directory "$out")

echo "wren: $samples samples, $pixel_mb MB of pixels, capture of $capture_mb MB; best of $runs runs"
cp_time=$(best_seconds cp "$input" "$out/copy.pcap")
printf "%-28s %8s %8s %14s %10s\n" "" "seconds" "MB/s" "vs baseline" "vs cp"
printf "%-28s %8s %8.0f %14s %10s\n" "cp of the capture" "$cp_time" "$(awk -v m="$capture_mb" -v t="$cp_time" 'BEGIN { print m / t }')" "" ""
for mode in single split; do
  option=()
  [ "$mode" = split ] && option=(--split-output)
  baseline=$(best_seconds "$bin/wrenFitsBaseline" "$mode" "$out" "$samples")
  extraction=$(best_seconds "${extract[@]}" "${option[@]}")
  keywords=$(best_seconds "${extract[@]}" "${option[@]}" --extract-timestamps --extract-sampleids)
  for row in "baseline cfitsio, $mode:$baseline" "extract, $mode:$extraction" "extract + keywords, $mode:$keywords"; do
    name=${row%:*} seconds=${row##*:}
    awk -v name="$name" -v s="$seconds" -v mb="$pixel_mb" -v b="$baseline" -v c="$cp_time" \
      'BEGIN { printf "%-28s %8.2f %8.0f %14.2f %10.2f\n", name, s, mb / s, s / b, s / c }'
  done
done

echo
echo "Peak resident memory in MB, every tenth sample missing one frame: with the default window of pending"
echo "samples, and with --max-pending-samples 0 (every incomplete sample kept to the end):"
printf "  %7s %11s %15s %15s\n" samples incomplete "default window" "kept to the end"
for count in $((samples / 2)) "$samples" $((samples * 2)); do
  lossy=$work/wren-lossy-$count.pcap
  capture "$lossy" "$count" --lose-frame-every 10
  lossy_extract=("$bin/zorixRawRecorderExtractor" --camera wren --input-file "$lossy" --output-directory "$out")
  printf "  %7d %11d %15s %15s\n" "$count" $((count / 10)) "$(peak_rss_mb "${lossy_extract[@]}")" \
    "$(peak_rss_mb "${lossy_extract[@]}" --max-pending-samples 0)"
done
printf "  %7d %11d %15s\n" "$samples" 0 "$(peak_rss_mb "${extract[@]}")"
