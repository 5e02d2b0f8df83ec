"""Reads what zorixRawRecorderExtractor wrote with independent readers: astropy and fitsverify.

Usage: readBack.py CAPTURE_WRITER EXTRACTOR
"""
import re
import subprocess
import sys
import tempfile
import unittest
import warnings
from datetime import datetime, timezone
from pathlib import Path

import numpy as np
from astropy.io import fits
from astropy.time import Time

CAPTURE_WRITER, EXTRACTOR = sys.argv[1], sys.argv[2]

WREN_FRAMES = 165  # 840 x 800 pixels of two bytes in frames of 8192 bytes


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

    def extract(self, *arguments, output=None):
        result = run(EXTRACTOR, "--input-file", self.capture, "--output-directory", output or self.output, *arguments)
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

    def test_generic_time_column_only_with_its_option(self):
        first, step = 1_700_000_000_123_456_789, 1_000_003
        self.write_capture("generic", "-n", 200, "--payload-bytes", 20, "--first-timestamp", first,
                           "--timestamp-step", step)
        plain = self.directory / "plain"
        plain.mkdir()
        self.extract(output=plain)
        cases = [("--extract-timestamps", False), ("--time-column", True)]
        for option, has_time in cases:
            with self.subTest(option):
                output = self.directory / option.strip("-")
                output.mkdir()
                self.extract(option, output=output)
                path = output / "data.fits"
                if not has_time:
                    self.assertEqual(path.read_bytes(), (plain / "data.fits").read_bytes())
                    continue
                self.assert_verifies(path)
                with fits.open(path) as hdus, fits.open(plain / "data.fits") as without:
                    table, reference = hdus["RAW_PACKET_DATA"], without["RAW_PACKET_DATA"]
                    self.assertEqual(table.columns.names,
                                     reference.columns.names[:-1] + ["TAI Time", "Payload"])
                    self.assertEqual(table.columns["TAI Time"].unit, "ns")
                    np.testing.assert_array_equal(table.data["TAI Time"], first + step * np.arange(200, dtype=np.int64))
                    for name in reference.columns.names[:-1]:
                        np.testing.assert_array_equal(table.data[name], reference.data[name])
                    for row in (0, 199):
                        self.assertEqual(list(table.data["Payload"][row]), list(reference.data["Payload"][row]))

    def test_generic_kinds_without_payload(self):
        self.write_capture("generic", "-n", 5, "--kind", 0x20, "--little-endian")
        self.extract()
        path = self.output / "data.fits"
        self.assert_verifies(path)
        with fits.open(path) as hdus:
            data = hdus["RAW_PACKET_DATA"].data
            self.assertEqual([len(payload) for payload in data["Payload"]], [0] * 5)
            np.testing.assert_array_equal(data["Little endian"], True)

    def test_wren_images_hold_the_pixels_written(self):
        first_timestamp, timestamp_step = 10**18, 1000
        for split, little_endian, timestamps, sample_ids in ((False, False, True, True), (False, True, False, False),
                                                             (True, False, False, True), (True, True, True, False)):
            with self.subTest(split=split, little_endian=little_endian, timestamps=timestamps, sample_ids=sample_ids):
                for old in self.output.iterdir():
                    old.unlink()
                # Samples 7, 9 and 11, frames shuffled; sample 11 misses a frame and is never complete.
                self.write_capture("wren", "-n", 3, "--first-sample-id", 7, "--sample-id-step", 2, "--shuffle",
                                   "--lose-frame-every", 3, "--first-timestamp", first_timestamp,
                                   "--timestamp-step", timestamp_step, *(["--little-endian"] if little_endian else []))
                options = ["--camera", "wren"]
                options += ["--split-output"] if split else []
                options += ["--extract-timestamps"] if timestamps else []
                options += ["--extract-sampleids"] if sample_ids else []
                self.extract(*options)

                if split:
                    self.assertEqual(sorted(p.name for p in self.output.iterdir()), ["sample_7.fits", "sample_9.fits"])
                    images = [(self.output / f"sample_{s}.fits", 0, s) for s in (7, 9)]
                else:
                    path = self.output / "data.fits"
                    with fits.open(path) as hdus:
                        self.assertEqual([hdu.name for hdu in hdus], ["PRIMARY", "SAMPLE 7", "SAMPLE 9"])
                    images = [(path, 1, 7), (path, 2, 9)]
                for path, index, sample_id in images:
                    self.assert_verifies(path)
                    self.assert_wren_image(path, index, sample_id, timestamps, sample_ids,
                                           first_timestamp + (sample_id - 7) // 2 * timestamp_step)

    def test_wren_duplicated_frames_give_the_images_of_the_capture_without_them(self):
        # Samples 1 and 3 each send two frames twice: one halfway, one after the sample is whole.
        self.write_capture("wren", "-n", 4, "--shuffle", "--duplicate-frames-every", 2)
        result = self.extract("--camera", "wren", "--extract-timestamps", "--extract-sampleids")
        summary = result.stderr.splitlines()
        self.assertRegex(summary[0], r"^Extraction complete: 664 packets read, 664 decoded, 660 written in ")
        self.assertEqual(summary[1:], ["Wrote 4 images",
                                       "Ignored 4 duplicate frames (the same frame again, with the same bytes)"])
        duplicated = self.output / "data.fits"
        self.assert_verifies(duplicated)

        self.write_capture("wren", "-n", 4, "--shuffle")
        expected = self.directory / "expected"
        expected.mkdir()
        self.extract("--camera", "wren", "--extract-timestamps", "--extract-sampleids", output=expected)
        without_checksums = lambda header: [(key, value) for key, value in header.items()
                                            if key not in ("CHECKSUM", "DATASUM")]
        with fits.open(duplicated) as mine, fits.open(expected / "data.fits") as theirs:
            self.assertEqual([hdu.name for hdu in mine], ["PRIMARY", "SAMPLE 0", "SAMPLE 1", "SAMPLE 2", "SAMPLE 3"])
            for hdu, same in zip(mine[1:], theirs[1:]):
                np.testing.assert_array_equal(hdu.data, same.data)
                self.assertEqual(without_checksums(hdu.header), without_checksums(same.header))
        for sample_id in range(4):
            self.assert_wren_image(duplicated, sample_id + 1, sample_id, True, True, 10**18 + sample_id * 1000)

    def test_provenance_records_the_run_and_the_sample_times(self):
        # Samples 1.5 s apart, their frames 1 ns apart: DATE-OBS is the time of frame 0, to the nanosecond.
        first, step = 1_700_000_000_123_456_789, 1_500_000_000
        self.write_capture("wren", "-n", 3, "--shuffle", "--first-timestamp", first, "--timestamp-step", step)
        epoch = Time("1970-01-01T00:00:00", scale="tai")
        for camera, split in (("generic", False), ("wren", False), ("wren", True)):
            with self.subTest(camera=camera, split=split):
                output = self.directory / f"{camera}-{split}"
                output.mkdir()
                options = ["--camera", camera, "--provenance"] + (["--split-output"] if split else [])
                before = datetime.now(timezone.utc).replace(tzinfo=None, microsecond=0)
                self.extract(*options, output=output)
                files = sorted(output.iterdir())
                for path in files:
                    self.assert_verifies(path)
                    with fits.open(path) as hdus:
                        primary = hdus[0].header
                        written = datetime.fromisoformat(primary["DATE"])
                        self.assertTrue(before <= written <= datetime.now(timezone.utc).replace(tzinfo=None))
                        self.assertEqual(primary["CREATOR"], "zorixRawRecorderExtractor 6.0.0")
                        history = "".join(str(card) for card in primary["HISTORY"])
                        self.assertIn(f"Input capture: {self.capture}", history)
                        self.assertIn(f"Options: --input-file {self.capture} --output-directory {output} "
                                      + " ".join(options), history)
                        images = [hdu for hdu in hdus if hdu.is_image and hdu.data is not None]
                        self.assertEqual(len(images), 0 if camera == "generic" else 3 if not split else 1)
                        for image in images:
                            header = image.header
                            sample = int(re.search(r"\d+", path.name if split else image.name).group())
                            observed = Time(header["DATE-OBS"], scale=header["TIMESYS"].lower()) - epoch
                            nanoseconds = round(observed.jd1 * 86_400e9) + round(observed.jd2 * 86_400e9)
                            self.assertLessEqual(abs(nanoseconds - (first + sample * step)), 1, header["DATE-OBS"])

    def assert_wren_image(self, path, index, sample_id, timestamps, sample_ids, sample_time):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            with fits.open(path, checksum=True) as hdus:
                hdu = hdus[index]
                data = hdu.data
                header = hdu.header
                self.assertEqual(hdu.verify_checksum(), 1)
                self.assertEqual(hdu.verify_datasum(), 1)
        self.assertEqual([str(w.message) for w in caught], [])

        self.assertEqual(data.dtype.newbyteorder("="), np.dtype(np.int16))
        self.assertEqual(data.shape, (800, 840))
        expected = ((sample_id * 7919 + np.arange(840 * 800, dtype=np.int64) * 31) % 65536).astype(np.uint16)
        np.testing.assert_array_equal(data.ravel(), expected.view(np.int16))
        self.assertTrue((data == -1).any())

        frame_keys = [key for key in header if key.startswith("TORVA TIMESTAMP FRAME ")]
        if timestamps:
            self.assertEqual(frame_keys, [f"TORVA TIMESTAMP FRAME {f}" for f in range(WREN_FRAMES)])
            self.assertEqual([header[key] for key in frame_keys], [sample_time + f for f in range(WREN_FRAMES)])
            self.assertTrue(header.comments[frame_keys[0]].startswith("TOVRA timestamp"))
        else:
            self.assertEqual(frame_keys, [])
        if sample_ids:
            self.assertEqual(header["SAMPLEID"], sample_id)
            self.assertEqual(header.comments["SAMPLEID"], "Sample ID of the current image")
        else:
            self.assertNotIn("SAMPLEID", header)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
