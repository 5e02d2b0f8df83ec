#!/usr/bin/env bash
# Installs what is missing, builds, then converts generated captures and shows what was written.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/bootstrap.sh

bin=build/bin
work=$(mktemp -d /tmp/zorix-demo.XXXXXX)
trap 'rm -rf "$work"' EXIT

echo
echo "== Generic camera: one table row per packet"
"$bin/torvaCaptureWriter" generic -o "$work/generic.pcap" --packets 1000 --payload-bytes 64 \
  --leading-gap 2 --trailing-gap 2 --tcp-every 400
tcpdump -nn -r "$work/generic.pcap" -c 3 2>/dev/null || true
mkdir "$work/generic"
"$bin/zorixRawRecorderExtractor" --input-file "$work/generic.pcap" --output-directory "$work/generic"
/usr/bin/python3 - "$work/generic/data.fits" <<'PY'
import sys
from astropy.io import fits
with fits.open(sys.argv[1]) as hdus:
    hdus.info()
    table = hdus["RAW_PACKET_DATA"].data
    print()
    print(f"RAW_PACKET_DATA: {len(table)} rows x {len(table.columns)} columns")
    print(" | ".join(table.columns.names))
    for index in range(5):
        fields = [table[name][index] for name in table.columns.names]
        payload = " ".join(f"{byte:02x}" for byte in fields.pop()[:8])
        print(" | ".join(str(value) for value in fields), "|", payload, "...")
PY

echo
echo "== Wren camera: one 840 x 800 image per sample, joined from shuffled frames"
"$bin/torvaCaptureWriter" wren -o "$work/wren.pcap" --samples 3 --first-sample-id 7 --shuffle
mkdir "$work/wren" "$work/wren-split"
"$bin/zorixRawRecorderExtractor" --camera wren --extract-timestamps --extract-sampleids \
  --input-file "$work/wren.pcap" --output-directory "$work/wren"
"$bin/zorixRawRecorderExtractor" --camera wren --split-output \
  --input-file "$work/wren.pcap" --output-directory "$work/wren-split"
/usr/bin/python3 - "$work/wren/data.fits" <<'PY'
import sys
from astropy.io import fits
with fits.open(sys.argv[1], checksum=True) as hdus:
    hdus.info()
    image = hdus["SAMPLE 7"]
    print()
    print("SAMPLE 7, a few of its header cards:")
    for key in ("SAMPLEID", "TORVA TIMESTAMP FRAME 0", "TORVA TIMESTAMP FRAME 164", "CHECKSUM", "DATASUM"):
        print(f"  {key} = {image.header[key]!r}")
    print(f"  checksum valid: {image.verify_checksum() == 1}, pixels [0, :5]: {image.data[0, :5]}")
PY
echo
echo "With --split-output, one file per sample:"
ls -l "$work/wren-split"

echo
echo "== Example component: driven through its life cycle by zorixClient, watched on its state topic"
cp componentFramework/rtcComponent/examples/service_disc.yaml "$work/service_disc.yaml"
"$bin/exampleComponent" cam1 -s "file:$work/service_disc.yaml" >"$work/component.out" 2>&1 &
component=$!
for _ in $(seq 100); do grep -q "serves its commands" "$work/component.out" && break; sleep 0.1; done
head -1 "$work/component.out"
commands=$(sed -n 's/.*serves its commands at \([^ ]*\) .*/\1/p' "$work/component.out")
topic=$(sed -n 's/.*publishes its state at \(.*\)$/\1/p' "$work/component.out")
"$bin/zorixClient" --watch "$topic" >"$work/watch.out" &
watcher=$!
sleep 0.5
for command in GetState Run Init Run GetStatus Idle GetVersion Reset; do
  printf '$ zorixClient %s %-10s -> ' "$commands" "$command"
  "$bin/zorixClient" --timeout 5000 "$commands" "$command" 2>&1 || true
done
printf '$ zorixClient %s %-10s -> ' "$commands" Exit
"$bin/zorixClient" --timeout 5000 "$commands" Exit
wait "$component"
sleep 0.2
kill -INT "$watcher"
wait "$watcher" || true
echo
echo "States the watcher printed:"
cat "$work/watch.out"
