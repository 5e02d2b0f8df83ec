#!/usr/bin/env bash
# Installs what is missing, builds, then converts generated captures and shows what was written.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/bootstrap.sh

bin=build/bin
work=$(mktemp -d /tmp/zorix-demo.XXXXXX)
trap 'rm -rf "$work"' EXIT

pages=$PWD/build/demo
rm -rf "$pages"

echo
echo "== Generic camera: one table row per packet, with its time stamp"
# 200 packets a second for 5 s; the camera pauses, and a second recording goes on 2.5 s after the first ended.
"$bin/torvaCaptureWriter" generic -o "$work/generic.pcap" --packets 1000 --payload-bytes 64 \
  --leading-gap 2 --trailing-gap 2 --tcp-every 400 --timestamp-step 5000000
"$bin/torvaCaptureWriter" generic -o "$work/generic-resumed.pcap" --packets 600 --payload-bytes 64 \
  --leading-gap 2 --trailing-gap 2 --first-sample-id 1000 --first-timestamp 1000000007500000000 \
  --timestamp-step 5000000
tcpdump -nn -r "$work/generic.pcap" -c 3 2>/dev/null || true
mkdir "$work/generic"
"$bin/zorixRawRecorderExtractor" --time-column --input-file "$work/generic.pcap" \
  --input-file "$work/generic-resumed.pcap" --output-directory "$work/generic"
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
"$bin/zorixQuicklook" "$work/generic" --html "$pages/generic.html" >/dev/null
echo
echo "Quick-look of the table (packets per second, the pause shaded): $pages/generic.html"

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
"$bin/zorixQuicklook" "$work/wren" --html "$pages/wren.html" >/dev/null
echo
echo "Quick-look of the images (pictures, contact sheet, cadence): $pages/wren.html"

echo
echo "== Service registry: an etcd server, two components that register themselves, driven by identity"
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
client_port=$(free_port)
peer_port=$(free_port)
etcd --name demo --data-dir "$work/etcd" \
  --listen-client-urls "http://127.0.0.1:$client_port" --advertise-client-urls "http://127.0.0.1:$client_port" \
  --listen-peer-urls "http://127.0.0.1:$peer_port" --initial-advertise-peer-urls "http://127.0.0.1:$peer_port" \
  --initial-cluster "demo=http://127.0.0.1:$peer_port" >"$work/etcd.log" 2>&1 &
started=($!)
trap 'kill -9 "${started[@]}" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 100); do
  etcdctl --endpoints "127.0.0.1:$client_port" endpoint health >/dev/null 2>&1 && break
  sleep 0.2
done
# A short lease, so that a killed component vanishes within seconds.
registry="etcd://127.0.0.1:$client_port?ttl=2"
echo "etcd serves the registry at $registry"

"$bin/zorixClient" --watch -s "$registry" --all >"$work/watch.out" &
started+=($!)
# The archiver records every state and liveness event of the registry's components meanwhile.
"$bin/zorixArchiver" -s "$registry" --store "sqlite:$work/states.db" 2>"$work/archiver.log" &
archiver_pid=$!
started+=($archiver_pid)
for name in cam1 cam2; do
  "$bin/exampleComponent" "$name" -s "$registry" >"$work/$name.out" 2>&1 &
  started+=($!)
  eval "${name}_pid=$!"
  for _ in $(seq 100); do grep -q "serves its commands" "$work/$name.out" && break; sleep 0.1; done
  head -1 "$work/$name.out"
done
sleep 0.5
for command in GetState Run Init Run GetStatus Idle GetVersion; do
  printf '$ zorixClient -s %s -i cam1 %-10s -> ' "$registry" "$command"
  "$bin/zorixClient" --timeout 5000 -s "$registry" -i cam1 "$command" 2>&1 || true
done
printf '$ zorixClient -s %s -i cam2 %-10s -> ' "$registry" Init
"$bin/zorixClient" --timeout 5000 -s "$registry" -i cam2 Init
cam2_ready=$(date -u +%Y-%m-%dT%H:%M:%S.%NZ)
echo
echo "\$ zorixClient -s $registry --list"
"$bin/zorixClient" -s "$registry" --list

echo
echo "cam2 is killed (SIGKILL): nothing revokes its entry, which goes when its lease expires"
kill -9 "$cam2_pid"
wait "$cam2_pid" 2>/dev/null || true
for _ in $(seq 100); do
  "$bin/zorixClient" -s "$registry" --list | grep -q '^cam2 ' || break
  sleep 0.1
done
echo "\$ zorixClient -s $registry --list"
"$bin/zorixClient" -s "$registry" --list
printf '$ zorixClient -s %s -i cam1 %-10s -> ' "$registry" Exit
"$bin/zorixClient" --timeout 5000 -s "$registry" -i cam1 Exit
wait "$cam1_pid"
sleep 0.5
kill -INT "${started[1]}"
wait "${started[1]}" || true
echo
echo "What zorixClient --watch --all printed meanwhile:"
cat "$work/watch.out"

echo
echo "What zorixArchiver recorded meanwhile (stopped by SIGTERM, it writes what it holds):"
kill -TERM "$archiver_pid"
wait "$archiver_pid" || true
echo "\$ zorixHistory --store sqlite:states.db"
"$bin/zorixHistory" --store "sqlite:$work/states.db"
echo
echo "\$ zorixHistory --store sqlite:states.db --at $cam2_ready"
"$bin/zorixHistory" --store "sqlite:$work/states.db" --at "$cam2_ready"

echo
echo "== Web console: the fleet live in a browser, the state charts, the commands"
for name in cam3 cam4 cam5; do
  "$bin/exampleComponent" "$name" -s "$registry" >"$work/$name.out" 2>&1 &
  started+=($!)
  for _ in $(seq 100); do grep -q "serves its commands" "$work/$name.out" && break; sleep 0.1; done
done
"$bin/zorixConsole" -s "$registry" --listen 127.0.0.1:0 >"$work/console.out" 2>"$work/console.log" &
started+=($!)
for _ in $(seq 100); do grep -q "zorixConsole shows" "$work/console.out" && break; sleep 0.1; done
console=$(sed -n 's/.* at \(http[^ ]*\)$/\1/p' "$work/console.out")
[[ -n $console ]] || { echo "the console did not start: $(cat "$work/console.log")" >&2; exit 1; }
echo "zorixConsole serves the fleet of $registry at $console"
served=${console#http://}
echo "(it listens on loopback only: from another machine, ssh -L 8080:${served%/} THIS-HOST, then http://localhost:8080/)"
if [[ -t 0 ]]; then
  read -r -p "Open $console in a browser; press Enter to stop the console and the components. "
else
  curl -s "$console" | grep -o "<title>.*</title>"
fi
