"""zorixQuicklook on the extractor's output of generated captures: the numbers of quicklook.json, and the page.

Usage: quicklookTest.py CAPTURE_WRITER EXTRACTOR QUICKLOOK
"""
import html
import html.parser
import json
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

import numpy as np
from astropy.io import fits

CAPTURE_WRITER, EXTRACTOR, QUICKLOOK = sys.argv[1:4]

CADENCE_NS = 10_000_000
FIRST_TIME_NS = 1_000_000_000_000_000_000


def run(*command):
    return subprocess.run([str(part) for part in command], capture_output=True, text=True)


class PageLinks(html.parser.HTMLParser):
    """The pictures a page shows and links to, and the elements it holds."""

    def __init__(self):
        super().__init__()
        self.references, self.tags = set(), set()

    def handle_starttag(self, tag, attributes):
        self.tags.add(tag)
        self.references.update(value for name, value in attributes if name in ("src", "href"))


class QuicklookTest(unittest.TestCase):
    def setUp(self):
        self.directory = Path(tempfile.mkdtemp(prefix="quicklook-"))

    def tearDown(self):
        shutil.rmtree(self.directory)

    def checked(self, *command):
        result = run(*command)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result

    def capture(self, name, *arguments):
        path = self.directory / name
        self.checked(CAPTURE_WRITER, *arguments, "-o", path)
        return path

    def extract(self, captures, *arguments, folder="out"):
        output = self.directory / folder
        output.mkdir()
        inputs = [part for capture in captures for part in ("--input-file", capture)]
        self.checked(EXTRACTOR, *inputs, "--output-directory", output, *arguments)
        return output

    def quicklook(self, folder, *arguments):
        self.checked(QUICKLOOK, folder, *arguments)
        return json.loads((folder / "quicklook" / "quicklook.json").read_text())

    def assert_page_shows_every_picture(self, page):
        parser = PageLinks()
        parser.feed(page.read_text())
        pictures = {f"quicklook/{path.name}" for path in (page.parent / "quicklook").glob("*.png")}
        self.assertTrue(pictures)
        self.assertEqual(parser.references, pictures)

    def test_wren_gaps_are_the_samples_dropped(self):
        # Every fourth sample loses a frame, so samples 3, 7 and 11 are incomplete and left out; 13 is the last.
        capture = self.capture("wren.pcap", "wren", "-n", 14, "--lose-frame-every", 4, "--frame-bytes", 60000,
                               "--timestamp-step", CADENCE_NS)
        for options, timed in ((["--extract-timestamps"], True), (["--split-output"], False)):
            with self.subTest(options=options):
                folder = self.extract([capture], "--camera", "wren", *options, folder="-".join(options))
                data = self.quicklook(folder, "--max-images", 5, "--max-thumbnails", 8)
                wren = data["wren"]
                cadence = wren["cadence"]
                self.assertEqual(cadence["missing_sample_ids"], [3, 7, 11])
                self.assertEqual(cadence["sample_ids"], [s for s in range(14) if s not in (3, 7, 11)])
                time = (lambda sample: FIRST_TIME_NS + sample * CADENCE_NS) if timed else (lambda sample: None)
                self.assertEqual(cadence["gaps"], [
                    {"after_sample_id": s - 1, "before_sample_id": s + 1, "start_ns": time(s - 1),
                     "end_ns": time(s + 1), "missing_count": 1} for s in (3, 7, 11)])
                self.assertEqual(cadence["median_cadence_ns"], CADENCE_NS if timed else None)
                self.assertEqual(len(wren["contact_sheet_sample_ids"]), 8)
                drawn = [image["sample_id"] for image in wren["images"] if image["picture"]]
                self.assertEqual(drawn, [0, 2, 6, 10, 13])  # spread from the first image to the last
                self.assert_page_shows_every_picture(folder / "quicklook.html")

    def test_a_long_interval_is_a_gap_without_missing_samples(self):
        # Two recordings of the same camera, the second starting a second after the first ended.
        first = self.capture("first.pcap", "wren", "-n", 4, "--frame-bytes", 60000, "--timestamp-step", CADENCE_NS)
        second = self.capture("second.pcap", "wren", "-n", 4, "--frame-bytes", 60000, "--timestamp-step", CADENCE_NS,
                              "--first-sample-id", 4, "--first-timestamp", FIRST_TIME_NS + 1_030_000_000)
        folder = self.extract([first, second], "--camera", "wren", "--extract-timestamps")
        cadence = self.quicklook(folder)["wren"]["cadence"]
        self.assertEqual(cadence["gaps"], [{"after_sample_id": 3, "before_sample_id": 4,
                                            "start_ns": FIRST_TIME_NS + 3 * CADENCE_NS,
                                            "end_ns": FIRST_TIME_NS + 1_030_000_000, "missing_count": 0}])
        self.assertEqual(cadence["missing_sample_ids"], [])

    def test_generic_table_counts_packets_and_incomplete_samples(self):
        # 100 samples of one packet each, then three samples that announce two frames but send one.
        whole = self.capture("whole.pcap", "generic", "-n", 100)
        halves = self.capture("halves.pcap", "generic", "-n", 3, "--frame-count", 2, "--first-sample-id", 500,
                              "--topic", 9)
        folder = self.extract([whole, halves])
        data = self.quicklook(folder, "--bins", 10)
        self.assertIsNone(data["wren"])
        [table] = data["tables"]
        self.assertEqual(table["rows"], 103)
        self.assertEqual(table["streams"], [{"topic": 1, "component": 2, "application_tag": 3},
                                            {"topic": 9, "component": 2, "application_tag": 3}])
        self.assertEqual(table["incomplete_count"], 3)
        self.assertEqual(table["incomplete_samples"], [
            {"stream": [9, 2, 3], "sample_id": s, "rows": 1, "frame_count": 2} for s in (500, 501, 502)])
        bins = table["packets_per_sample_id_bin"]
        self.assertEqual(len(bins["packets"]), 10)
        self.assertEqual(sum(bins["packets"]), 103)
        self.assertEqual(bins["edges"][0], 0)
        self.assertEqual(bins["edges"][-1], 510)
        self.assertEqual(bins["packets"][:2], [51, 49])  # sample ids 0 to 50, then 51 to 101
        self.assertIsNone(table["packets_per_time_bin"])
        self.assertIn("--time-column", (folder / "quicklook.html").read_text())
        self.assert_page_shows_every_picture(folder / "quicklook.html")

    def test_time_column_gives_packets_per_second_and_the_seconds_without_any(self):
        # 250 packets 10 ms apart, then, after a pause, 150 more from 5.5 s after the first packet.
        first = self.capture("first.pcap", "generic", "-n", 250, "--timestamp-step", CADENCE_NS)
        second = self.capture("second.pcap", "generic", "-n", 150, "--timestamp-step", CADENCE_NS,
                              "--first-sample-id", 250, "--first-timestamp", FIRST_TIME_NS + 5_500_000_000)
        folder = self.extract([first, second], "--time-column")
        [table] = self.quicklook(folder)["tables"]
        bins = table["packets_per_time_bin"]
        self.assertEqual(table["rows"], 400)
        self.assertEqual(bins["start_ns"], FIRST_TIME_NS)
        self.assertEqual(bins["bin_seconds"], 1)
        self.assertEqual(bins["packets"], [100, 100, 50, 0, 0, 50, 100])
        self.assertEqual(bins["gaps"], [{"start_ns": FIRST_TIME_NS + 3_000_000_000,
                                         "end_ns": FIRST_TIME_NS + 5_000_000_000, "seconds": 2}])
        self.assertEqual(bins["empty_seconds"], 2)
        self.assert_page_shows_every_picture(folder / "quicklook.html")

    def test_a_run_longer_than_an_hour_gets_wider_time_bins(self):
        # Three packets, the last two hours after the first: 7201 seconds in bins of 3 s.
        first = self.capture("first.pcap", "generic", "-n", 2, "--timestamp-step", CADENCE_NS)
        last = self.capture("last.pcap", "generic", "-n", 1, "--first-sample-id", 2,
                            "--first-timestamp", FIRST_TIME_NS + 7200 * 1_000_000_000)
        folder = self.extract([first, last], "--time-column")
        bins = self.quicklook(folder)["tables"][0]["packets_per_time_bin"]
        self.assertEqual(bins["bin_seconds"], 3)
        self.assertEqual(len(bins["packets"]), 2401)
        self.assertEqual((bins["packets"][0], bins["packets"][-1], sum(bins["packets"])), (2, 1, 3))
        self.assertEqual(bins["gaps"], [{"start_ns": FIRST_TIME_NS + 1_000_000_000,
                                         "end_ns": FIRST_TIME_NS + 7200 * 1_000_000_000, "seconds": 7199}])

    def test_texts_from_files_are_escaped(self):
        hostile = "<script>alert('x')</script>"
        folder = self.directory / hostile.replace("/", "")
        folder.mkdir()
        image = fits.ImageHDU(np.arange(12, dtype=np.int16).reshape(3, 4), name="SAMPLE 1")
        image.header["OBJECT"] = hostile
        fits.HDUList([fits.PrimaryHDU(), image, fits.ImageHDU(name=hostile)]).writeto(folder / f"{hostile[:8]}.fits")
        (folder / "broken.fits").write_text(hostile)
        # Cut in the image's data (after the primary header and its own): 10 of its 24 bytes are there.
        cut_short = (folder / f"{hostile[:8]}.fits").read_bytes()[:2 * 2880 + 10]
        (folder / "cut.fits").write_bytes(cut_short)
        page = self.directory / "page.html"
        self.checked(QUICKLOOK, folder, "--html", page)
        text = page.read_text()
        self.assertNotIn("<script", text.lower())
        self.assertIn(html.escape(hostile), text)
        parser = PageLinks()
        parser.feed(text)
        self.assertNotIn("script", parser.tags)
        data = json.loads((self.directory / "page" / "quicklook.json").read_text())
        self.assertEqual(data["wren"]["images"][0]["keywords"]["OBJECT"], hostile)
        self.assertEqual([item["file"] for item in data["unreadable"]], ["broken.fits", "cut.fits"])
        self.assertEqual([image["file"] for image in data["wren"]["images"]], ["<script>.fits"])
        self.assertEqual([item["file"] for item in data["other_hdus"]], ["<script>.fits"])

    def test_bad_arguments_are_refused(self):
        folder = self.directory / "out"
        folder.mkdir()
        for arguments, message in (([self.directory / "missing"], "is not a folder"),
                                   ([folder, "--html", folder / "page.htm"], "must end in .html"),
                                   ([folder, "--bins", 0], "--bins 1 or more")):
            with self.subTest(arguments=arguments):
                result = run(QUICKLOOK, *arguments)
                self.assertEqual(result.returncode, 2)
                self.assertIn(message, result.stderr)
        self.assertEqual(list(folder.iterdir()), [])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
