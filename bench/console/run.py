"""The console under load: COUNT components (publishers of stateSwarm) changing state RATE times a second,
one headless Chromium showing the fleet view. Reports the delay from a state's publication to its showing
in the browser (median, 99th percentile, over the last 5,000 updates the page kept), and the console's CPU
share and resident memory while it serves.

Usage: bench/console/run.sh [COUNT] [RATE] [SECONDS]   (default 100 components, 10 changes/s each, 20 s)
"""
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from selenium import webdriver

bin_directory, count, rate, seconds = Path(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
WARM_UP_SECONDS = 5
TICKS = 100  # clock ticks per second of /proc/PID/stat


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def memory_mb(pid, field):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1]) / 1024
    return 0.0


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


with tempfile.TemporaryDirectory(prefix="consoleBench-") as work:
    registry = Path(work) / "swarm.yaml"
    swarm = subprocess.Popen([bin_directory / "stateSwarm", str(count), str(rate), str(seconds + WARM_UP_SECONDS + 10),
                              registry], stdout=subprocess.PIPE, text=True)
    console = None
    browser = None
    try:
        assert swarm.stdout.readline() == "ready\n", "the swarm did not start"
        console = subprocess.Popen([bin_directory / "zorixConsole", "-s", f"file:{registry}", "--listen", "127.0.0.1:0"],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        address = console.stdout.readline().rsplit(" at ", 1)[1].strip()
        options = webdriver.ChromeOptions()
        for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"):
            options.add_argument(argument)
        browser = webdriver.Chrome(options=options)
        browser.get(address)
        time.sleep(WARM_UP_SECONDS)
        shown = browser.execute_script("return document.querySelectorAll('#fleet tbody tr').length")
        cpu_before, started = cpu_seconds(console.pid), time.monotonic()
        time.sleep(seconds)
        cpu_share = (cpu_seconds(console.pid) - cpu_before) / (time.monotonic() - started)
        delays = browser.execute_script("return window.zorixConsole.delays()")
        print(f"{count} components x {rate:g} changes/s for {seconds:g} s, {shown} rows shown")
        print(f"delay from publication to the page: median {percentile(delays, 0.5)} ms, "
              f"99th percentile {percentile(delays, 0.99)} ms, max {max(delays)} ms (last {len(delays)} updates)")
        print(f"zorixConsole: CPU {100 * cpu_share:.0f} % of one core, resident {memory_mb(console.pid, 'VmRSS'):.0f} MB "
              f"(peak {memory_mb(console.pid, 'VmHWM'):.0f} MB)")
    finally:
        if browser is not None:
            browser.quit()
        for process in (console, swarm):
            if process is not None:
                process.kill()
                process.wait()
