"""Reads what zorixRawRecorderExtractor wrote with independent readers: astropy and fitsverify.

Usage: readBack.py CAPTURE_WRITER EXTRACTOR
"""
import re
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

import numpy as np
from astropy.io import fits

CAPTURE_WRITER, EXTRACTOR = sys.argv[1], sys.argv[2]


def run(*command):
    return subprocess.run([str(part) for part in command], capture_output=True, text=True)


def fitsverify_problems(path):
    """Errors, and warnings other than the spaces in the fixed column names of the generic table."""
    report = run("fitsverify", path)
    errors = int(re.search(r"Verification found (\d+) warning\(s\) and (\d+) error\(s\)", report.stdout).group(2))
    warnings = re.findall(r"\*\*\* Warning: (.*?)(?=\n\s*\n|\n\*\*\*|\Z)", report.stdout, re.S)
    unexpected = [w for w in warnings if not re.match(r'Column #\d+: Name ".*" contains character \' \'', w)]
    return errors, unexpected, report.stdout


class ReadBackTest(unittest.TestCase):
    def setUp(self):
        self.directory = Path(tempfile.mkdtemp(prefix="readBack-"))
        self.capture = self.directory / "capture.pcap"
        self.output = self.directory / "out"
        self.output.mkdir()

    def tearDown(self):
        subprocess.run(["rm", "-rf", str(self.directory)])

    def write_capture(self, *arguments):
        result = run(CAPTURE_WRITER, *arguments, "-o", self.capture)
        self.assertEqual(result.returncode, 0, result.stderr)

    def extract(self, *arguments):
        result = run(EXTRACTOR, "--input-file", self.capture, "--output-directory", self.output, *arguments)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result

    def assert_verifies(self, path):
        errors, unexpected, report = fitsverify_problems(path)
        self.assertEqual(errors, 0, report)
        self.assertEqual(unexpected, [], report)

    def test_generic_table_holds_the_values_written(self):
        packets = 300
        self.write_capture("generic", "-n", packets, "--kind", 0, "--payload-bytes", 50, "--leading-gap", 3,
                           "--trailing-gap", 2, "--first-sample-id", 10, "--component", 40000, "--topic", -4,
                           "--status", -7, "--frame-count", 2, "--simulated", "--tcp-every", 7, "--arp-every", 11,
                           "--precision", "nano")
        result = self.extract()
        self.assertIn("Found ip packet with protocol: 6\n", result.stdout)
        self.assertIn("Found non ipv4 packet\n", result.stdout)

        path = self.output / "data.fits"
        self.assert_verifies(path)
        with fits.open(path) as hdus:
            self.assertEqual(len(hdus), 2)
            table = hdus["RAW_PACKET_DATA", 1]
            self.assertEqual(table.header["TFORM10"], "1PB(50)")
            data = table.data
            self.assertEqual(len(data), packets)
            k = np.arange(packets)
            np.testing.assert_array_equal(data["TORVA Topic"], -4)
            np.testing.assert_array_equal(data["TORVA Component"], 40000 - 65536)
            np.testing.assert_array_equal(data["TORVA Application Tag"], 3)
            np.testing.assert_array_equal(data["Sample ID"], 10 + k)
            np.testing.assert_array_equal(data["Frame ID"], k)
            np.testing.assert_array_equal(data["Frame Count"], 2)
            np.testing.assert_array_equal(data["Simulated"], True)
            np.testing.assert_array_equal(data["Little endian"], False)
            np.testing.assert_array_equal(data["Status"], -7)
            for row in (0, 1, 137, packets - 1):
                expected = [(row * 7 + j) % 256 for j in range(50)]
                self.assertEqual(list(data["Payload"][row]), expected)

    def test_generic_kinds_without_payload(self):
        self.write_capture("generic", "-n", 5, "--kind", 0x20, "--little-endian")
        self.extract()
        path = self.output / "data.fits"
        self.assert_verifies(path)
        with fits.open(path) as hdus:
            data = hdus["RAW_PACKET_DATA"].data
            self.assertEqual([len(payload) for payload in data["Payload"]], [0] * 5)
            np.testing.assert_array_equal(data["Little endian"], True)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
