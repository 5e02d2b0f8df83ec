"""Stops zorixRawRecorderExtractor with signals in the middle of runs fed through a pipe, kills it, and
watches its progress line on a pseudo-terminal.

A signal stops the run at a packet boundary: whatever was converted is finished and closed, every FITS
file passes fitsverify and holds exactly the rows or the whole images of the packets read, the summary
says so and the exit code is 128 plus the signal's number. A second signal ends the program at once. A
killed generic run leaves a table that astropy opens, with the rows of its last checkpoint (one every
2 s). The progress line appears on a terminal only.

Usage: runControl.py CAPTURE_WRITER EXTRACTOR
"""
import fcntl
import os
import pty
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time
import unittest
from pathlib import Path

import numpy as np
from astropy.io import fits

from extractorOutput import summary_and_error

CAPTURE_WRITER, EXTRACTOR = sys.argv[1], sys.argv[2]
TIMEOUT = 60
GLOBAL_HEADER, RECORD_HEADER = 24, 16
CHECKPOINT_INTERVAL = 2.0
WREN_FRAMES = 165


def record_ends(capture):
    """The offset after each record of a classic little-endian pcap file."""
    ends, offset = [], GLOBAL_HEADER
    while offset + RECORD_HEADER <= len(capture):
        offset += RECORD_HEADER + struct.unpack_from("<I", capture, offset + 8)[0]
        ends.append(offset)
    return ends


def fitsverify_errors(path):
    report = subprocess.run(["fitsverify", str(path)], capture_output=True, text=True).stdout
    return int(re.search(r"Verification found \d+ warning\(s\) and (\d+) error\(s\)", report).group(1)), report


class Run:
    """The program reading a capture from a pipe that the test fills bit by bit."""

    def __init__(self, output, arguments, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE):
        self.process = subprocess.Popen([EXTRACTOR, "--input-file", "-", "--output-directory", str(output),
                                         *map(str, arguments)], stdin=subprocess.PIPE, stdout=stdout, stderr=stderr)

    def feed(self, data):
        """Writes the bytes and waits until the program has read them and handled what they hold."""
        self.process.stdin.write(data)
        self.process.stdin.flush()
        deadline = time.monotonic() + TIMEOUT
        while struct.unpack("i", fcntl.ioctl(self.process.stdin.fileno(), termios.FIONREAD, b"\0" * 4))[0] > 0:
            if time.monotonic() > deadline:
                raise TimeoutError("the program stopped reading")
            time.sleep(0.01)
        time.sleep(0.3)

    def stop(self, number):
        """Sends the signal while the program waits for more input; returns its exit code and standard error."""
        self.process.send_signal(number)
        code = self.process.wait(timeout=TIMEOUT)
        err = ""
        if self.process.stderr:
            err = self.process.stderr.read().decode()
            self.process.stderr.close()
        self.process.stdin.close()
        return code, err


class RunControlTest(unittest.TestCase):
    def setUp(self):
        self.directory = Path(tempfile.mkdtemp(prefix="runControl-"))
        self.output = self.directory / "out"
        self.output.mkdir()

    def tearDown(self):
        shutil.rmtree(self.directory)

    def capture(self, *arguments):
        path = self.directory / "capture.pcap"
        subprocess.run([CAPTURE_WRITER, *map(str, arguments), "-o", path], check=True)
        return path.read_bytes()

    def fresh_output(self):
        shutil.rmtree(self.output)
        self.output.mkdir()

    def assert_verifies(self, path):
        errors, report = fitsverify_errors(path)
        self.assertEqual(errors, 0, report)

    def assert_generic_rows(self, rows):
        """data.fits holds the first `rows` packets of a generic capture, payloads included."""
        with fits.open(self.output / "data.fits") as hdus:
            table = hdus["RAW_PACKET_DATA"].data
            self.assertEqual(len(table), rows)
            np.testing.assert_array_equal(table["Sample ID"], np.arange(rows))
            for row in range(rows):
                self.assertEqual(list(table["Payload"][row]), [(row * 7 + j) % 256 for j in range(40)])

    def test_a_signal_stops_a_generic_run_at_a_packet_boundary(self):
        # 300 TORVA packets, a TCP segment after every seventh.
        capture = self.capture("generic", "-n", 300, "--payload-bytes", 40, "--tcp-every", 7)
        ends = record_ends(capture)
        self.assertEqual(len(ends), 342)
        cases = [
            ("SIGINT before any packet", signal.SIGINT, 0, 0, 0),
            ("SIGINT after the capture header", signal.SIGINT, GLOBAL_HEADER, 0, 0),
            ("SIGTERM after 100 packets", signal.SIGTERM, ends[99], 100, 88),
            ("SIGHUP inside packet 201", signal.SIGHUP, ends[199] + 30, 200, 175),
        ]
        for name, number, cut, packets, rows in cases:
            with self.subTest(name):
                self.fresh_output()
                run = Run(self.output, [])
                if cut:
                    run.feed(capture[:cut])
                else:
                    time.sleep(0.3)
                code, err = run.stop(number)
                self.assertEqual(code, 128 + number, err)
                summary, error = summary_and_error(err)
                self.assertIsNone(error, err)
                if cut < GLOBAL_HEADER:
                    self.assertEqual(summary, [f"Extraction interrupted by {number.name} before any packet was read"])
                    self.assertEqual(list(self.output.iterdir()), [])
                    continue
                self.assertEqual(summary[0], f"Extraction interrupted by {number.name}: {packets} packets read, "
                                             f"{rows} decoded, {rows} written")
                self.assert_verifies(self.output / "data.fits")
                self.assert_generic_rows(rows)

    def test_a_signal_stops_a_wren_run_between_two_images(self):
        # Five samples of 165 frames, shuffled; the signal comes in the middle of the third.
        capture = self.capture("wren", "-n", 5, "--shuffle")
        ends = record_ends(capture)
        self.assertEqual(len(ends), 5 * WREN_FRAMES)
        for split in (False, True):
            with self.subTest(split=split):
                self.fresh_output()
                run = Run(self.output, ["--camera", "wren", "--extract-sampleids"] + (["--split-output"] if split else []))
                run.feed(capture[:ends[2 * WREN_FRAMES + 80]])
                code, err = run.stop(signal.SIGINT)
                self.assertEqual(code, 130, err)
                self.assertEqual(summary_and_error(err), ([
                    f"Extraction interrupted by SIGINT: {2 * WREN_FRAMES + 81} packets read, "
                    f"{2 * WREN_FRAMES + 81} decoded, {2 * WREN_FRAMES} written",
                    "Wrote 2 images",
                    "Dropped 1 incomplete sample; sample id: 2",
                ], None))
                files = sorted(self.output.iterdir())
                images = [(path, 0) for path in files] if split else [(files[0], 1), (files[0], 2)]
                self.assertEqual([path.name for path in files],
                                 ["sample_0.fits", "sample_1.fits"] if split else ["data.fits"])
                for sample, (path, index) in enumerate(images):
                    self.assert_verifies(path)
                    with fits.open(path, checksum=True) as hdus:
                        self.assertEqual(len(hdus), 1 if split else 3)
                        hdu = hdus[index]
                        self.assertEqual(hdu.header["SAMPLEID"], sample)
                        expected = ((sample * 7919 + np.arange(840 * 800, dtype=np.int64) * 31) % 65536)
                        np.testing.assert_array_equal(hdu.data.ravel(), expected.astype(np.uint16).view(np.int16))

    @unittest.skipIf(os.environ.get("ZORIX_SANITIZE") == "thread",
                     "ThreadSanitizer runs a signal's handler only once the blocked write returns")
    def test_a_second_signal_ends_the_program_at_once(self):
        # Notes on standard output that nobody reads: the program blocks writing them, in the middle of a
        # packet, so the first signal cannot take effect.
        self.capture("generic", "-n", 5000, "--tcp-every", 1)
        process = subprocess.Popen([EXTRACTOR, "--input-file", self.directory / "capture.pcap", "--output-directory",
                                    self.output], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        time.sleep(0.5)
        process.send_signal(signal.SIGINT)
        time.sleep(0.5)
        self.assertIsNone(process.poll(), "the program ended on the first signal while it could not stop")
        process.send_signal(signal.SIGINT)
        self.assertEqual(process.wait(timeout=TIMEOUT), -signal.SIGINT)
        process.stdout.close()

    def test_a_killed_generic_run_leaves_the_rows_of_its_last_checkpoint(self):
        capture = self.capture("generic", "-n", 500, "--payload-bytes", 40)
        ends = record_ends(capture)
        run = Run(self.output, [])
        run.feed(capture[:ends[299]])
        # The next packet comes after the checkpoint interval: its row makes a checkpoint.
        time.sleep(CHECKPOINT_INTERVAL + 0.2)
        run.feed(capture[ends[299]:ends[300]])
        # These rows are written, but no checkpoint covers them.
        run.feed(capture[ends[300]:ends[399]])
        code, _ = run.stop(signal.SIGKILL)
        self.assertEqual(code, -signal.SIGKILL)
        self.assert_generic_rows(301)

    def test_inputs_that_are_not_regular_files_are_read_once(self):
        # tcpdump -w - | extractor --input-file /dev/stdin, a named pipe, and bash's process substitution.
        self.capture("generic", "-n", 300, "--payload-bytes", 40)
        path = self.directory / "capture.pcap"
        fifo = self.directory / "capture.fifo"
        os.mkfifo(fifo)
        cases = [
            ("/dev/stdin on a pipe", f"cat {path} | {EXTRACTOR} --input-file /dev/stdin"),
            ("named pipe", f"cat {path} > {fifo} & {EXTRACTOR} --input-file {fifo}"),
            ("process substitution", f"{EXTRACTOR} --input-file <(cat {path})"),
            ("a file, then a named pipe", f"cat {path} > {fifo} & {EXTRACTOR} --input-file {path} --input-file {fifo}"),
        ]
        for name, command in cases:
            with self.subTest(name):
                self.fresh_output()
                result = subprocess.run(["bash", "-c", f"{command} --output-directory {self.output}"],
                                        capture_output=True, text=True, timeout=TIMEOUT)
                self.assertEqual(result.returncode, 0, result.stderr)
                packets = 600 if "then" in name else 300
                self.assertEqual(summary_and_error(result.stderr)[0][0],
                                 f"Extraction complete: {packets} packets read, {packets} decoded, {packets} written")
                self.assert_verifies(self.output / "data.fits")

    def test_a_signal_ends_a_run_that_waits_for_a_named_pipe_writer(self):
        fifo = self.directory / "capture.fifo"
        os.mkfifo(fifo)
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(number.name):
                process = subprocess.Popen([EXTRACTOR, "--input-file", fifo, "--output-directory", self.output],
                                           stderr=subprocess.PIPE, text=True)
                time.sleep(0.3)
                process.send_signal(number)
                self.assertEqual(process.wait(timeout=TIMEOUT), 128 + number)
                self.assertEqual(summary_and_error(process.stderr.read()),
                                 ([f"Extraction interrupted by {number.name} before any packet was read"], None))
                process.stderr.close()
                self.assertEqual(list(self.output.iterdir()), [])

    def test_a_progress_line_shows_on_a_terminal_only(self):
        capture = self.capture("generic", "-n", 2000)
        ends = record_ends(capture)
        main, terminal = pty.openpty()
        run = Run(self.output, [], stderr=terminal)
        os.close(terminal)
        run.feed(capture[:ends[999]])
        time.sleep(0.3)
        run.feed(capture[ends[999]:])
        run.process.stdin.close()
        self.assertEqual(run.process.wait(timeout=TIMEOUT), 0)
        shown = b""
        while True:
            try:
                chunk = os.read(main, 65536)
            except OSError:
                break
            if not chunk:
                break
            shown += chunk
        os.close(main)
        text = shown.decode()
        self.assertRegex(text, r"\r\x1b\[K[0-9]+\.[0-9] MB read, [0-9]+ packets/s, [0-9]+ rows?, 0:0[0-9] elapsed")
        # The line is taken away before the summary, which a terminal shows with carriage returns.
        self.assertRegex(text, r"\r\x1b\[KExtraction complete: 2000 packets read, 2000 decoded, 2000 written in "
                               r"[0-9.]+ s\r\n$")

        # On a pipe, standard error holds the summary alone.
        self.fresh_output()
        result = subprocess.run([EXTRACTOR, "--input-file", self.directory / "capture.pcap", "--output-directory",
                                 self.output], capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual(summary_and_error(result.stderr),
                         (["Extraction complete: 2000 packets read, 2000 decoded, 2000 written"], None))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
