"""The summary file of zorixRawRecorderExtractor (--summary): written however a run ends, and holding the
figures of the summary on standard error, figure for figure, with every sample id and the files' sizes.

Usage: summaryFile.py CAPTURE_WRITER EXTRACTOR
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

from extractorOutput import summary_and_error

CAPTURE_WRITER, EXTRACTOR = sys.argv[1], sys.argv[2]
TIMEOUT = 60


def figures_on_standard_error(stderr):
    """The figures of the summary lines, keyed like the summary file's fields."""
    lines, error = summary_and_error(stderr)
    figures = {"error": error}
    for line in lines:
        if match := re.match(r"Extraction (complete|interrupted by (\w+)|ended by an error): (\d+) packets? read, "
                             r"(\d+) decoded, (\d+) written", line):
            figures["end"] = {"complete": "complete", "ended by an error": "failed"}.get(match[1], "interrupted")
            figures["signal"] = match[2]
            figures["packets"] = [int(match[3]), int(match[4]), int(match[5])]
        elif line.startswith("Skipped "):
            figures["skipped"] = {reason: int(count) for count, reason in re.findall(r"(\d+) ([a-zA-Z ]+?)(?:,|$)",
                                                                                        line.split(": ", 1)[1])}
        elif match := re.match(r"Received (\d+) IPv4 fragments?: (?:(\d+) joined into (\d+) datagrams?|none completed"
                               r" a datagram)(?:, (\d+) dropped)?$", line):
            figures["fragments"] = [int(match[1]), int(match[2] or 0), int(match[3] or 0), int(match[4] or 0)]
        elif match := re.match(r"Wrote (\d+) images?$", line):
            figures["images"] = int(match[1])
        elif match := re.match(r"Dropped (\d+) (incomplete samples?|samples? without data frames); sample ids?: "
                               r"([\d, ]+)(?: and (\d+) more)?$", line):
            kind = "incomplete" if match[2].startswith("incomplete") else "withoutData"
            figures[kind] = [int(match[1]), [int(i) for i in match[3].split(", ")]]
        elif match := re.match(r"Ignored (\d+) duplicate frames?", line):
            figures["duplicateFrames"] = int(match[1])
        elif match := re.match(r"Replaced (\d+) frames? by", line):
            figures["replacedFrames"] = int(match[1])
        elif not line.startswith("Extraction interrupted by"):
            raise AssertionError(f"a summary line the test does not know: {line}")
    return figures


def figures_in_summary_file(document):
    """The same figures from the summary file, the sample id lists cut to the first five as on standard
    error, and the lines that standard error leaves out when they would say 0 left out too."""
    packets = document["packets"]
    names = {"notIpv4": "not IPv4", "notUdp": "not UDP", "outsideSampleIds": "outside the sample id range",
             "outsideTimestamps": "outside the time range"}
    figures = {"error": document["error"], "end": document["end"], "signal": document["signal"],
               "packets": [packets["read"], packets["decoded"], packets["written"]]}
    skipped = {names[key]: count for key, count in packets["skipped"].items() if count}
    if skipped:
        figures["skipped"] = skipped
    fragments = document["ipv4Fragments"]
    if fragments["received"]:
        figures["fragments"] = [fragments["received"], fragments["joined"], fragments["datagrams"],
                                fragments["dropped"]]
    samples = document["samples"]
    if samples is not None:
        figures["images"] = samples["written"]["count"]
        for kind in ("incomplete", "withoutData"):
            if samples[kind]["count"]:
                figures[kind] = [samples[kind]["count"], samples[kind]["ids"][:5]]
        for kind in ("duplicateFrames", "replacedFrames"):
            if samples[kind]:
                figures[kind] = samples[kind]
    return figures


class SummaryFileTest(unittest.TestCase):
    def setUp(self):
        self.directory = Path(tempfile.mkdtemp(prefix="summaryFile-"))

    def tearDown(self):
        shutil.rmtree(self.directory)

    def capture(self, name, *arguments):
        path = self.directory / name
        subprocess.run([CAPTURE_WRITER, *map(str, arguments), "-o", path], check=True, stdout=subprocess.DEVNULL)
        return path

    def run_extractor(self, capture, output, arguments, interrupt_after=None):
        """Runs the program on the capture (fed through a pipe when it is to be interrupted after that many
        of its bytes); returns its exit code, standard error and summary file."""
        summary = self.directory / f"{output.name}.json"
        command = [EXTRACTOR, "--output-directory", output, "--summary", summary, *map(str, arguments)]
        if interrupt_after is None:
            result = subprocess.run([*command, "--input-file", capture], capture_output=True, text=True,
                                    timeout=TIMEOUT)
            code, stderr = result.returncode, result.stderr
        else:
            process = subprocess.Popen([*command, "--input-file", "-"], stdin=subprocess.PIPE,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            process.stdin.buffer.write(capture.read_bytes()[:interrupt_after])
            process.stdin.flush()
            time.sleep(1.0)
            process.send_signal(signal.SIGINT)
            code = process.wait(timeout=TIMEOUT)
            stderr = process.stderr.read()
            process.stderr.close()
            process.stdin.close()
        return code, stderr, json.loads(summary.read_text())

    def test_the_summary_file_holds_the_figures_of_standard_error(self):
        generic = self.capture("generic.pcap", "generic", "-n", 300, "--tcp-every", 7)
        lossy = self.capture("lossy.pcap", "wren", "-n", 14, "--lose-frame-every", 2, "--duplicate-frames-every", 3)
        wren = self.capture("wren.pcap", "wren", "-n", 4)
        existing = self.directory / "existing"
        existing.mkdir()
        (existing / "sample_2.fits").write_bytes(b"")
        cases = [
            # name, capture, arguments, bytes before SIGINT, exit code, output folder
            ("complete generic run", generic, ["--sampleid-stop", 199], None, 0, None),
            ("lossy wren run", lossy, ["--camera", "wren"], None, 0, None),
            ("interrupted by SIGINT", wren, ["--camera", "wren", "--split-output"], 3_000_000, 130, None),
            ("ended by an error", wren, ["--camera", "wren", "--split-output"], None, 1, existing),
        ]
        for name, capture, arguments, interrupt_after, exit_code, output in cases:
            with self.subTest(name):
                if output is None:
                    output = self.directory / name.replace(" ", "-")
                    output.mkdir()
                code, stderr, document = self.run_extractor(capture, output, arguments, interrupt_after)
                self.assertEqual(code, exit_code, stderr)
                self.assertEqual(document["exitCode"], exit_code)
                self.assertEqual(figures_in_summary_file(document), figures_on_standard_error(stderr))
                # Every output file, with its size on disk.
                for entry in document["outputs"]:
                    self.assertEqual(entry["bytes"], os.path.getsize(entry["path"]))
                expected_inputs = [{"name": "standard input", "bytes": None}] if interrupt_after else \
                    [{"name": str(capture), "bytes": capture.stat().st_size}]
                self.assertEqual(document["inputs"], expected_inputs)
                if document["samples"] is not None:
                    written = document["samples"]["written"]
                    self.assertEqual(len(written["ids"]), written["count"])
                    self.assertEqual(len(document["samples"]["incomplete"]["ids"]),
                                     document["samples"]["incomplete"]["count"])
        # The run that failed on sample_2.fits, which was there before, wrote the two files before it.
        self.assertEqual(sorted(Path(e["path"]).name for e in document["outputs"]), ["sample_0.fits", "sample_1.fits"])

    def test_a_run_that_cannot_start_still_writes_its_summary_file(self):
        output = self.directory / "out"
        output.mkdir()
        code, stderr, document = self.run_extractor(Path("/dev/null"), output, [])
        self.assertEqual(code, 1)
        self.assertEqual(document["end"], "failed")
        self.assertEqual(document["error"], summary_and_error(stderr)[1])
        self.assertEqual(document["packets"]["read"], 0)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
