"""Runs zorixRawRecorderExtractor on damaged captures and on a disk that fills up.

On a damaged capture the program must never crash or hang: it exits 0, or 1 with one "Error: " line
(after the run's summary when it got as far as reading packets), and every FITS file it wrote passes
fitsverify. When the disk fills up it ends with "Error: " and exit code 1,
and what was written before stays readable. Usage: faultInjection.py CAPTURE_WRITER EXTRACTOR
"""
import random
import resource
import signal
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

from astropy.io import fits

from extractorOutput import ending, summary_and_error

CAPTURE_WRITER, EXTRACTOR = sys.argv[1], sys.argv[2]
GLOBAL_HEADER = 24
RECORD_HEADER = 16


def records(capture):
    """Offsets of the record headers of a little-endian classic pcap file."""
    offsets, offset = [], GLOBAL_HEADER
    while offset + RECORD_HEADER <= len(capture):
        offsets.append(offset)
        captured = struct.unpack_from("<I", capture, offset + 8)[0]
        offset += RECORD_HEADER + captured
    return offsets


def damaged_variants(capture, rng):
    """(name, bytes) pairs: cut short, bytes flipped in record headers and TORVA blocks, lying lengths."""
    heads = records(capture)
    for cut in sorted({1, 10, GLOBAL_HEADER, GLOBAL_HEADER + 5, *rng.sample(range(len(capture)), 12)}):
        yield f"cut at {cut}", capture[:cut]
    for head in rng.sample(heads, min(6, len(heads))):
        for field in range(RECORD_HEADER):
            variant = bytearray(capture)
            variant[head + field] ^= 0xFF
            yield f"record at {head} header byte {field} flipped", bytes(variant)
        block = head + RECORD_HEADER + 14 + 20 + 8
        for field in (4, 12, 24, 25, 26, 27, 28, 29, 32, 40, 41, 42, 43):
            if block + field < len(capture):
                variant = bytearray(capture)
                variant[block + field] ^= rng.choice([0x01, 0x80, 0xFF])
                yield f"record at {head} TORVA byte {field} flipped", bytes(variant)
        for captured, wire in ((0, 0), (1, 1), (81, 81), (0xFFFF, 0xFFFF), (0x7FFFFFFF, 0x7FFFFFFF)):
            variant = bytearray(capture)
            struct.pack_into("<II", variant, head + 8, captured, wire)
            yield f"record at {head} claims {captured} bytes", bytes(variant)


def fitsverify_errors(path):
    report = subprocess.run(["fitsverify", "-q", str(path)], capture_output=True, text=True).stdout
    if "verification OK" in report:
        return 0, report
    match = re.search(r"and (\d+) errors?", report)
    return (int(match.group(1)) if match else 1), report


class DamagedCaptureTest(unittest.TestCase):
    def setUp(self):
        self.directory = Path(tempfile.mkdtemp(prefix="damagedCaptures-"))

    def tearDown(self):
        shutil.rmtree(self.directory)

    def check_variants(self, writer_arguments, extractor_arguments, seed):
        original = self.directory / "original.pcap"
        subprocess.run([CAPTURE_WRITER, *map(str, writer_arguments), "-o", str(original)], check=True)
        rng = random.Random(seed)
        for name, capture in damaged_variants(original.read_bytes(), rng):
            with self.subTest(name):
                path = self.directory / "damaged.pcap"
                path.write_bytes(capture)
                output = self.directory / "out"
                shutil.rmtree(output, ignore_errors=True)
                output.mkdir()
                result = subprocess.run([EXTRACTOR, "--input-file", str(path), "--output-directory", str(output),
                                         *extractor_arguments], capture_output=True, text=True, timeout=60)
                self.assertIn(result.returncode, (0, 1), result.stderr)
                summary, error = summary_and_error(result.stderr)
                if result.returncode == 1:
                    self.assertIsNotNone(error, result.stderr)
                    self.assertIn(ending(result.stderr), (None, "ended by an error"), result.stderr)
                else:
                    self.assertIsNone(error, result.stderr)
                    self.assertEqual(ending(result.stderr), "complete", result.stderr)
                self.assertFalse(any(line.startswith("Error: ") for line in summary), result.stderr)
                for fits_file in output.glob("*.fits"):
                    errors, report = fitsverify_errors(fits_file)
                    self.assertEqual(errors, 0, report)

    def test_generic_camera(self):
        self.check_variants(["generic", "-n", 30, "--payload-bytes", 40, "--leading-gap", 1, "--trailing-gap", 2,
                             "--tcp-every", 7, "--arp-every", 9], [], seed=1)


def file_size_limit(limit):
    """Runs a child with a file-size limit; writes past it fail with EFBIG as on a full disk."""
    def apply():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return apply


class FullDiskTest(unittest.TestCase):
    def setUp(self):
        self.directory = Path(tempfile.mkdtemp(prefix="fullDisk-"))
        self.output = self.directory / "out"
        self.output.mkdir()

    def tearDown(self):
        shutil.rmtree(self.directory)

    def write_capture(self, name, *arguments):
        path = self.directory / name
        subprocess.run([CAPTURE_WRITER, *map(str, arguments), "-o", str(path)], check=True)
        return path

    def extract(self, capture, *arguments, limit=None):
        return subprocess.run([EXTRACTOR, "--input-file", str(capture), "--output-directory", str(self.output),
                               *arguments], capture_output=True, text=True, timeout=120,
                              preexec_fn=file_size_limit(limit) if limit else None)

    def test_generic_table_of_an_earlier_run_stays_readable(self):
        self.assertEqual(self.extract(self.write_capture("small.pcap", "generic", "-n", 100)).returncode, 0)
        result = self.extract(self.write_capture("big.pcap", "generic", "-n", 20000), limit=200_000)
        self.assertEqual(result.returncode, 1)
        self.assertIsNotNone(summary_and_error(result.stderr)[1], result.stderr)
        self.assertNotIn("terminate", result.stderr)
        with fits.open(self.output / "data.fits") as hdus:
            table = hdus["RAW_PACKET_DATA", 1].data
            self.assertEqual(len(table), 100)
            self.assertEqual(list(table["Payload"][99][:3]), [99 * 7 % 256, (99 * 7 + 1) % 256, (99 * 7 + 2) % 256])


class WrenErrorTest(unittest.TestCase):
    """Images are written on a thread of their own while the capture is read on: an error of either thread
    ends the run with the text and the packet it would have without that thread, and the files written
    before stay valid."""

    def setUp(self):
        self.directory = Path(tempfile.mkdtemp(prefix="wrenErrors-"))
        self.output = self.directory / "out"
        self.output.mkdir()
        two = self.directory / "two.pcap"
        subprocess.run([CAPTURE_WRITER, "wren", "-n", "2", "-o", two], check=True)
        whole = self.directory / "whole.pcap"
        subprocess.run([CAPTURE_WRITER, "wren", "-n", "3", "-o", whole], check=True)
        self.cut = self.directory / "cut.pcap"
        self.cut.write_bytes(whole.read_bytes()[:3_000_000])  # two samples and part of a frame of the third
        self.two = two

    def tearDown(self):
        shutil.rmtree(self.directory)

    def test_errors_of_the_writing_and_the_reading_thread(self):
        frames = 165  # of 8192 bytes per 840 x 800 image
        cases = [
            # The second image does not fit on the disk; the cut capture behind it is never reported.
            ("disk full", [self.two, self.cut], [], 1_500_000,
             f"{self.two}, packet {2 * frames}: FITS Error: error writing to FITS file", []),
            # cut.pcap begins with sample 0 again, whose file the first capture wrote.
            ("sample file exists", [self.two, self.cut], ["--split-output"], None,
             f"{self.cut}, packet {frames}: File already exists: {self.output}/sample_0.fits",
             ["sample_0.fits", "sample_1.fits"]),
            ("cut capture", [self.cut], ["--split-output"], None,
             "truncated dump file; tried to read 8282 captured bytes, only got 3146",
             ["sample_0.fits", "sample_1.fits"]),
        ]
        for name, inputs, options, limit, error, valid_files in cases:
            with self.subTest(name):
                shutil.rmtree(self.output)
                self.output.mkdir()
                result = subprocess.run([EXTRACTOR, "--camera", "wren", "--input-file", *inputs,
                                         "--output-directory", self.output, *options], capture_output=True,
                                        text=True, timeout=120,
                                        preexec_fn=file_size_limit(limit) if limit else None)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(summary_and_error(result.stderr)[1], error)
                # A file that cannot be closed after the error says so before the summary.
                self.assertIn(ending(result.stderr), (None, "ended by an error"), result.stderr)
                self.assertIn("Extraction ended by an error", result.stderr)
                for file in valid_files:
                    errors, report = fitsverify_errors(self.output / file)
                    self.assertEqual(errors, 0, report)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=1)
