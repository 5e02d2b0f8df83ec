#!/usr/bin/python3
"""The history's benchmark: zorixArchiver recording COMPONENTS state topics that each change RATE times a
second for SECONDS on 127.0.0.1, into SQLite and into PostgreSQL (a server of its own, with fsync as in
production): the samples recorded of those published, the archiver's CPU and peak memory. Then the time of
zorix.History.at() over a store of ROWS rows, generated directly in it.

    bench/history/run.py [--components 100] [--rate 100] [--seconds 60] [--rows 10000000] [--stores sqlite postgresql]

Run from the source tree after building (BUILD_DIR, default build); prints one line per figure.
"""
import argparse
import os
import random
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

source = Path(__file__).resolve().parents[2]
build = Path(os.environ.get("BUILD_DIR", source / "build")).resolve()
sys.path.insert(0, str(build / "python"))
sys.path.insert(0, str(source / "componentFramework" / "rtcComponent" / "examples" / "test"))
sys.path.insert(0, str(source / "tools" / "history" / "test"))

import zorix  # noqa: E402
from etcdServer import EtcdServer  # noqa: E402
from postgresServer import PostgresServer  # noqa: E402
from zorix import _tai  # noqa: E402
from zorix._store import HistoryEvent, open_store  # noqa: E402

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def process_figures(pid):
    """CPU seconds so far and peak resident memory in MB of a running process."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / CLOCK_TICKS
    peak_kb = next(int(line.split()[1]) for line in Path(f"/proc/{pid}/status").read_text().splitlines()
                   if line.startswith("VmHWM:"))
    return cpu, peak_kb / 1024


def archive_run(arguments, directory, store_url, store_arguments):
    etcd = EtcdServer(directory)
    registry = etcd.endpoint("ttl=5")
    log = open(directory / "archiver.log", "w")
    archiver = subprocess.Popen([str(build / "bin" / "zorixArchiver"), "-s", registry, "--store", store_url,
                                 *store_arguments], stderr=log)
    publishers = None
    try:
        time.sleep(2)
        publishers = subprocess.Popen([str(build / "bin" / "statePublishers"), registry, str(arguments.components),
                                       str(arguments.rate), str(arguments.seconds), "pub", "5"],
                                      stdout=subprocess.PIPE, text=True)
        assert publishers.stdout.readline().startswith("registered"), "the publishers did not register"
        cpu_before, _ = process_figures(archiver.pid)
        published = int(publishers.stdout.readline().split()[1])
        time.sleep(2)  # the last batch is written
        cpu_after, peak_mb = process_figures(archiver.pid)
        publishers.wait()
    finally:
        archiver.send_signal(signal.SIGTERM)
        archiver.wait()
        if publishers and publishers.poll() is None:
            publishers.kill()
            publishers.wait()
        etcd.kill()
        log.close()
    store = open_store(store_url, store_arguments[1] if store_arguments else None)
    recorded = store.query("SELECT count(*) FROM events WHERE kind = 'state' AND value <> 'Idle'")[0][0]
    missed = store.query("SELECT coalesce(sum(missed), 0) FROM events WHERE kind = 'gap'")[0][0]
    store.close()
    busy_seconds = arguments.seconds + 7  # the pause, the run and the last write
    return {"published": published, "recorded": recorded, "missed": missed,
            "cpu": (cpu_after - cpu_before) / busy_seconds, "peak_mb": peak_mb}


def generate_rows(store, rows, identities):
    """`rows` states of `identities` components over the last 30 days, written in batches."""
    now = _tai.now_ns()
    span = 30 * 86400 * 1_000_000_000
    step = span // (rows // identities)
    batch = []
    names = [f"cam{index}" for index in range(identities)]
    random.seed(1)
    for index in range(rows):
        identity = names[index % identities]
        moment = now - span + (index // identities) * step + random.randrange(step // 2)
        batch.append(HistoryEvent(moment, identity, "state", f"S{index // identities}", index // identities + 1, 0,
                                  publisher=identity))
        if len(batch) == 100_000:
            store.write(batch)
            batch = []
    if batch:
        store.write(batch)
    return now - span, now


def query_times(url, password_file, first, last, identities):
    times = {"all": [], "one": []}
    with zorix.History(url, password_file=password_file) as history:
        for _ in range(5):
            moment = random.randrange(first, last)
            started = time.perf_counter()
            assert len(history.at(moment)) == identities
            times["all"].append(time.perf_counter() - started)
            started = time.perf_counter()
            history.at(moment, "cam7")
            times["one"].append(time.perf_counter() - started)
    return {name: statistics.median(values) for name, values in times.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--components", type=int, default=100)
    parser.add_argument("--rate", type=float, default=100)
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--rows", type=int, default=10_000_000)
    parser.add_argument("--identities", type=int, default=100, help="components among the generated rows")
    parser.add_argument("--stores", nargs="+", default=["sqlite", "postgresql"])
    arguments = parser.parse_args()
    directory = Path(tempfile.mkdtemp(prefix="zorix-history-bench-"))
    postgres = PostgresServer(durable=True) if "postgresql" in arguments.stores else None
    try:
        for kind in arguments.stores:
            stores = {"sqlite": lambda name: (f"sqlite:{directory / name}.db", [])}
            if postgres:
                stores["postgresql"] = lambda name: (postgres.url.rsplit("/", 1)[0] + f"/{name}",
                                                     ["--password-file", str(postgres.password_file)])
            if postgres and kind == "postgresql":
                for name in ("archive", "generated"):
                    create_database(postgres, name)
            url, store_arguments = stores[kind]("archive")
            run_directory = directory / kind
            run_directory.mkdir()
            figures = archive_run(arguments, run_directory, url, store_arguments)
            print(f"{kind}: {arguments.components} topics x {arguments.rate:g}/s for {arguments.seconds:g} s: "
                  f"recorded {figures['recorded']} of {figures['published']} published "
                  f"({100 * figures['recorded'] / figures['published']:.2f} %), {figures['missed']} reported missed; "
                  f"archiver CPU {100 * figures['cpu']:.0f} % of a core, peak RSS {figures['peak_mb']:.0f} MB",
                  flush=True)

            url, store_arguments = stores[kind]("generated")
            password_file = store_arguments[1] if store_arguments else None
            store = open_store(url, password_file)
            store.create_or_upgrade()
            started = time.monotonic()
            first, last = generate_rows(store, arguments.rows, arguments.identities)
            store.transaction([("ANALYZE", ())])
            generated = time.monotonic() - started
            store.close()
            times = query_times(url, password_file, first, last, arguments.identities)
            print(f"{kind}: {arguments.rows} rows of {arguments.identities} components written in {generated:.0f} s; "
                  f"at(T) for all of them {1000 * times['all']:.1f} ms, for one {1000 * times['one']:.2f} ms "
                  "(median of 5)", flush=True)
    finally:
        if postgres:
            postgres.remove()
        shutil.rmtree(directory, ignore_errors=True)


def create_database(postgres, name):
    import psycopg2
    connection = psycopg2.connect(postgres.url, password=postgres.password_file.read_text().strip())
    connection.autocommit = True
    connection.cursor().execute(f"CREATE DATABASE {name}")
    connection.close()


if __name__ == "__main__":
    main()
