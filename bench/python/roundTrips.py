"""Command round trips from Python next to the C++ client's, against messagingBench's serving process.
The runs of both alternate, and the best of RUNS is kept for each figure, since the machine's noise
between runs is larger than the difference.

Usage: roundTrips.py BIN_DIR ROUND_TRIPS RUNS
"""
import re
import statistics
import subprocess
import sys
import time

import zmq

import zorix

BIN, COUNT, RUNS = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
REQUEST_BYTES, OUTSTANDING = 43, 1000


def peer(mode):
    process = subprocess.Popen([f"{BIN}/messagingBench", mode], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               text=True)
    return process, process.stdout.readline().strip()


def round_trips(round_trip):
    latencies = []
    started = time.perf_counter()
    for _ in range(COUNT):
        sent = time.perf_counter()
        round_trip()
        latencies.append(time.perf_counter() - sent)
    return COUNT / (time.perf_counter() - started), statistics.median(latencies) * 1e6


def with_peer(mode, measure):
    process, address = peer(mode)
    try:
        return measure(address)
    finally:
        process.stdin.close()
        process.wait()


def raw_pyzmq(address):
    context = zmq.Context()
    dealer = context.socket(zmq.DEALER)
    dealer.linger = 0
    dealer.connect(address)
    request = b"q" * REQUEST_BYTES
    try:
        return round_trips(lambda: (dealer.send(request), dealer.recv()))
    finally:
        dealer.close()
        context.term()


def zorix_sync(uri):
    with zorix.Client(uri, timeout=30) as client:
        return round_trips(client.init)


def zorix_async(uri):
    with zorix.Client(uri, timeout=30) as client:
        started = time.perf_counter()
        for _ in range(COUNT * 5 // OUTSTANDING):
            replies = [client.send_async("Init") for _ in range(OUTSTANDING)]
            for reply in replies:
                reply.result()
        return COUNT * 5 // OUTSTANDING * OUTSTANDING / (time.perf_counter() - started)


def cpp_figures():
    """messagingBench's own lines for the raw DEALER, SendCommandSync and SendCommandAsync."""
    output = subprocess.run([f"{BIN}/messagingBench", str(COUNT), "10000"], capture_output=True, text=True,
                            check=True).stdout
    sync = [(float(rate), float(median)) for rate, median in
            re.findall(r"^  (?:raw DEALER/ROUTER|SendCommandSync) +(\d+) /s +median +([\d.]+) us", output, re.M)]
    commands = float(re.search(r"^  commands +(\d+) /s", output, re.M).group(1))
    return sync[0], sync[1], commands


def best(figures):
    """The highest rate and the lowest median of several runs' (rate, median) pairs."""
    return max(rate for rate, _ in figures), min(median for _, median in figures)


runs = []
for _ in range(RUNS):
    runs.append((*cpp_figures(), with_peer("raw-echo", raw_pyzmq), with_peer("serve", zorix_sync),
                 with_peer("serve", zorix_async)))
raw_cpp, sync_cpp, raw_python, sync_python = (best([run[i] for run in runs]) for i in (0, 1, 3, 4))
async_cpp, async_python = (max(run[i] for run in runs) for i in (2, 5))

print(f"round trips, one outstanding ({COUNT} each, best of {RUNS} runs)")
for name, (rate, median) in [("C++ raw DEALER/ROUTER", raw_cpp), ("C++ SendCommandSync", sync_cpp),
                             ("pyzmq raw DEALER", raw_python), ("zorix Client.init()", sync_python)]:
    print(f"  {name:<24} {rate:>10.0f} /s   median {median:7.1f} us")
print(f"  zorix / C++ median       {sync_python[1] / sync_cpp[1]:>10.2f}      "
      f"(overhead {sync_python[1] - sync_cpp[1]:+.1f} us a command)")
print(f"  zorix / pyzmq median     {sync_python[1] / raw_python[1]:>10.2f}")
print(f"commands with {OUTSTANDING} outstanding")
print(f"  C++ SendCommandAsync     {async_cpp:>10.0f} /s")
print(f"  zorix send_async()       {async_python:>10.0f} /s   ratio {async_python / async_cpp:.2f}")
