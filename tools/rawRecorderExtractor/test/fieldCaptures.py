"""Captures made the way they are made in the field, by real tools, each against the plain Ethernet
capture of the same datagrams written by torvaCaptureWriter.

tcpdump records a sender of TORVA datagrams on the loopback interface of a network namespace of the test's
own (microseconds and nanoseconds, -i lo and -i any, and with an MTU that makes the kernel send IPv4
fragments); tshark's editcap and mergecap convert, split and merge captures; scapy builds VLAN tags, raw IP
link types and fragments in shuffled order; gzip, zstd and xz compress. For each, the program writes
the same FITS file as for the plain capture (byte for byte; astropy reads both alike, fitsverify finds no
error), or it ends with its error.

Usage: fieldCaptures.py CAPTURE_WRITER EXTRACTOR
"""
import logging
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

import numpy as np
from astropy.io import fits

logging.getLogger("scapy.runtime").setLevel(logging.ERROR)
from scapy.all import IP, UDP, Dot1AD, Dot1Q, Ether, Raw, fragment, wrpcap  # noqa: E402

from extractorOutput import ending, summary_and_error  # noqa: E402

CAPTURE_WRITER, EXTRACTOR = sys.argv[1], sys.argv[2]
RECORDER = Path(__file__).with_name("loopbackRecorder.py")
TIMEOUT = 120
NANO_MAGIC, MICRO_MAGIC = 0xA1B23C4D, 0xA1B2C3D4

work = Path()
generic = Path()  # 30 TORVA packets of 3,000 payload bytes, each one datagram of 3,056 bytes
wren = Path()     # two wren samples in frames whose datagrams have 9,000 bytes


def run(*command, stdin=None):
    return subprocess.run([str(part) for part in command], capture_output=True, timeout=TIMEOUT,
                          input=stdin, stdin=None if stdin is not None else subprocess.DEVNULL)


def extract(*inputs, camera="generic", stdin=None):
    """Runs the program on the inputs into a new folder; returns its result and the folder."""
    output = Path(tempfile.mkdtemp(dir=work, prefix="out-"))
    result = run(EXTRACTOR, "--camera", camera, "--input-file", *inputs, "--output-directory", output, stdin=stdin)
    return result, output


def setUpModule():
    global work, generic, wren
    work = Path(tempfile.mkdtemp(prefix="fieldCaptures-"))
    generic, wren = work / "generic.pcap", work / "wren.pcap"
    for arguments in (["generic", "-n", 30, "--payload-bytes", 3000, "-o", generic],
                      ["wren", "-n", 2, "--frame-bytes", 8924, "--shuffle", "-o", wren]):
        subprocess.run([CAPTURE_WRITER, *map(str, arguments)], check=True)


def tearDownModule():
    shutil.rmtree(work)


def reference(capture, camera):
    result, output = extract(capture, camera=camera)
    assert result.returncode == 0, result.stderr
    return output / "data.fits"


def fitsverify_errors(path):
    report = run("fitsverify", path).stdout.decode()
    return int(re.search(r"Verification found \d+ warning\(s\) and (\d+) error\(s\)", report).group(1)), report


def without_checksum_times(path):
    """The file's bytes, with the time of each checksum update (to the second) and the checksum covering it
    masked."""
    data = path.read_bytes()
    data = re.sub(rb"(checksum updated )[0-9T:-]{19}", rb"\1" + b"#" * 19, data)
    return re.sub(rb"(CHECKSUM= ')[^']{16}", rb"\1" + b"#" * 16, data)


def header_of(capture):
    """(magic, link type) of a classic pcap file; (block type, link type of the first interface) of pcapng."""
    data = Path(capture).read_bytes()[:32]
    magic = struct.unpack_from("<I", data)[0]
    if magic == 0x0A0D0D0A:
        block_length = struct.unpack_from("<I", data, 4)[0]
        return magic, struct.unpack_from("<H", Path(capture).read_bytes(), block_length + 8)[0]
    return magic, struct.unpack_from("<I", data, 20)[0]


def udp_datagrams(capture):
    """The IPv4/UDP datagrams (as scapy packets, with their capture times) of a plain Ethernet capture."""
    data = Path(capture).read_bytes()
    datagrams, offset, identification = [], 24, 0
    while offset + 16 <= len(data):
        seconds, fraction, captured = struct.unpack_from("<III", data, offset)
        payload = data[offset + 16 + 42:offset + 16 + captured]
        offset += 16 + captured
        identification += 1
        datagram = IP(src="10.0.0.1", dst="10.0.0.2", id=identification) / UDP(sport=50000, dport=50001) / Raw(payload)
        datagram.time = seconds + fraction / 1e6
        datagrams.append(datagram)
    return datagrams


def ethernet():
    return Ether(src="02:00:00:00:00:01", dst="02:00:00:00:00:02")


def write_capture(path, packets, linktype=None):
    wrpcap(str(path), packets, **({"linktype": linktype} if linktype else {}))
    return path


class FieldCaptureTest(unittest.TestCase):
    def assert_same_output(self, result, output, expected):
        """The run ended well and wrote exactly the file it writes for the plain capture."""
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        self.assertEqual(ending(result.stderr), "complete", result.stderr.decode())
        self.assertIsNone(summary_and_error(result.stderr)[1])
        written = output / "data.fits"
        errors, report = fitsverify_errors(written)
        self.assertEqual(errors, 0, report)
        with fits.open(written) as mine, fits.open(expected) as theirs:
            self.assertEqual([hdu.name for hdu in mine], [hdu.name for hdu in theirs])
            for hdu, same in zip(mine[1:], theirs[1:]):
                if hdu.is_image:
                    np.testing.assert_array_equal(hdu.data, same.data)
                else:
                    self.assertEqual(len(hdu.data), len(same.data))
                    for column in hdu.columns.names:
                        for row, other in zip(hdu.data[column], same.data[column]):
                            np.testing.assert_array_equal(row, other)
        self.assertTrue(without_checksum_times(written) == without_checksum_times(expected), "the files differ")

    def assert_error(self, result, error, output):
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.decode(), f"Error: {error}\n")
        self.assertFalse((output / "data.fits").exists(), "no output may be created")


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("tcpdump") and shutil.which("unshare"),
                     "records on a loopback interface of a network namespace of its own: needs root and tcpdump")
class LoopbackRecordingTest(FieldCaptureTest):
    def record(self, source, name, tcpdump_options, mtu=None):
        path = work / name
        command = ["unshare", "--net", "--", sys.executable, RECORDER, source, path,
                   *(["--mtu", mtu] if mtu else []), *tcpdump_options]
        result = run(*command)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        return path

    def test_tcpdump_captures_give_the_output_of_the_plain_capture(self):
        cases = [
            ("-i lo, microseconds", generic, ["-i", "lo"], None, (MICRO_MAGIC, 1)),
            ("-i lo, nanoseconds", generic, ["-i", "lo", "--time-stamp-precision=nano"], None, (NANO_MAGIC, 1)),
            ("-i any, Linux cooked v2", generic, ["-i", "any"], None, (MICRO_MAGIC, 276)),
            ("-i any -y LINUX_SLL, Linux cooked v1", generic, ["-i", "any", "-y", "LINUX_SLL"], None,
             (MICRO_MAGIC, 113)),
            ("-i lo, 9,000-byte datagrams sent by the kernel as fragments", wren, ["-i", "lo"], 1500,
             (MICRO_MAGIC, 1)),
            ("-i any, nanoseconds, fragments", wren, ["-i", "any", "--time-stamp-precision=nano"], 1500,
             (NANO_MAGIC, 276)),
        ]
        for index, (name, source, options, mtu, header) in enumerate(cases):
            with self.subTest(name):
                capture = self.record(source, f"loopback-{index}.pcap", options, mtu)
                self.assertEqual(header_of(capture), header)
                camera = "generic" if source == generic else "wren"
                self.assert_same_output(*extract(capture, camera=camera), reference(source, camera))


class WiresharkToolsTest(FieldCaptureTest):
    def test_converted_split_and_merged_captures_give_the_output_of_the_plain_capture(self):
        expected = reference(wren, "wren")
        pcapng = work / "wren.pcapng"
        self.assertEqual(run("editcap", "-F", "pcapng", wren, pcapng).returncode, 0)
        # 302 frames in files of 100: both samples are cut between two files.
        split = work / "split" / "part.pcap"
        split.parent.mkdir()
        self.assertEqual(run("editcap", "-c", 100, wren, split).returncode, 0)
        parts = sorted(split.parent.iterdir())
        self.assertEqual(len(parts), 4)
        merged = work / "merged.pcapng"
        self.assertEqual(run("mergecap", "-w", merged, *parts).returncode, 0)
        # tcpdump rotating its output every megabyte, as it does while recording with -C (as root, so that it
        # may write into the test's folder).
        rotated = work / "rotated" / "ring.pcap"
        rotated.parent.mkdir()
        self.assertEqual(run("tcpdump", "-r", wren, "-w", rotated, "-C", 1, "-Z", "root").returncode, 0)
        rings = sorted(rotated.parent.iterdir(), key=lambda p: int(p.name[len("ring.pcap"):] or 0))
        self.assertGreater(len(rings), 1)

        for name, inputs in (("editcap -F pcapng", [pcapng]), ("editcap -c 100, four files", parts),
                             ("mergecap of the four files", [merged]), ("tcpdump -C 1", rings)):
            with self.subTest(name):
                self.assert_same_output(*extract(*inputs, camera="wren"), expected)

        # One file of each part on its own holds no sample whole.
        result, output = extract(parts[0], camera="wren")
        self.assertEqual(result.returncode, 0)
        with fits.open(output / "data.fits") as hdus:
            self.assertEqual(len(hdus), 1)

    def test_link_types_that_are_not_decoded_end_the_run_with_their_error(self):
        wifi = work / "wifi.pcap"
        self.assertEqual(run("editcap", "-T", "ieee-802-11", generic, wifi).returncode, 0)
        self.assert_error(*extract(wifi)[:1],
                          "the capture's link type IEEE802_11 (802.11) is not supported; the extractor reads "
                          "captures of the link types EN10MB (Ethernet), LINUX_SLL (Linux cooked v1), LINUX_SLL2 "
                          "(Linux cooked v2), RAW (Raw IP), IPV4 (Raw IPv4): record on an Ethernet interface, or "
                          "with tcpdump -i any", extract(wifi)[1])

        # Interfaces of two link types in one pcapng file: the capture library's own error, which tcpdump
        # reports alike.
        cooked = write_capture(work / "cooked.pcap", udp_datagrams(generic)[:3], linktype=101)
        mixed = work / "mixed.pcapng"
        self.assertEqual(run("mergecap", "-w", mixed, generic, cooked).returncode, 0)
        tcpdump = run("tcpdump", "-r", mixed, "-w", "/dev/null").stderr.decode()
        library_error = re.search(r"^tcpdump: pcap_loop: (.*)$", tcpdump, re.M).group(1)
        self.assertIn("different from the type of the first interface", library_error)
        result, output = extract(mixed)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(summary_and_error(result.stderr)[1], library_error)


class ScapyTest(FieldCaptureTest):
    def test_vlan_tags_and_raw_ip_give_the_output_of_the_plain_capture(self):
        expected = reference(generic, "generic")
        datagrams = udp_datagrams(generic)
        cases = [
            ("802.1Q", [ethernet() / Dot1Q(vlan=5) / d for d in datagrams], None),
            ("802.1ad then 802.1Q", [ethernet() / Dot1AD(vlan=10) / Dot1Q(vlan=20) / d for d in datagrams], None),
            ("raw IP (link type 101)", datagrams, 101),
            ("raw IPv4 (link type 228)", datagrams, 228),
        ]
        for index, (name, packets, linktype) in enumerate(cases):
            with self.subTest(name):
                capture = write_capture(work / f"scapy-{index}.pcap", packets, linktype)
                self.assert_same_output(*extract(capture), expected)

    def test_fragments_in_any_order_give_the_output_of_the_whole_datagrams(self):
        shuffle = random.Random(12).shuffle

        def reordered(fragments, order):
            fragments = list(fragments)
            if order == "reversed":
                fragments.reverse()
            elif order == "shuffled":
                shuffle(fragments)
            return fragments

        for order in ("in order", "reversed", "shuffled"):
            with self.subTest(f"generic, each datagram's fragments {order}"):
                frames = [ethernet() / f for d in udp_datagrams(generic) for f in reordered(fragment(d, 1480), order)]
                capture = write_capture(work / f"fragments-{order}.pcap", frames)
                self.assert_same_output(*extract(capture), reference(generic, "generic"))

        with self.subTest("wren, 9,000-byte datagrams, the fragments of all frames of a sample shuffled together"):
            datagrams = udp_datagrams(wren)
            self.assertEqual(len(datagrams[0]), 9000)
            self.assertEqual(len(fragment(datagrams[0], 1480)), 7)
            frames_per_sample = len(datagrams) // 2
            frames = []
            for sample in range(2):
                fragments = [f for d in datagrams[sample * frames_per_sample:(sample + 1) * frames_per_sample]
                             for f in fragment(d, 1480)]
                shuffle(fragments)
                frames += [ethernet() / f for f in fragments]
            capture = write_capture(work / "wren-fragments.pcap", frames)
            self.assert_same_output(*extract(capture, camera="wren"), reference(wren, "wren"))

    def test_datagrams_that_cannot_be_joined_are_reported_and_left_out(self):
        datagrams = udp_datagrams(generic)[:3]
        whole = [fragment(d, 1480) for d in datagrams]
        self.assertEqual([len(f) for f in whole], [3, 3, 3])
        overlapping = fragment(datagrams[1], 1000)[1]
        cases = [
            ("one fragment missing", whole[0] + whole[1][:1] + whole[1][2:] + whole[2], [0, 2],
             ["Received 8 IPv4 fragments: 6 joined into 2 datagrams, 2 dropped",
              "Dropped 1 IPv4 datagram never completed; first fragment: packet 4"]),
            ("overlapping fragments", whole[0] + whole[1][:1] + [overlapping] + whole[1][1:] + whole[2], [0, 2],
             ["Received 10 IPv4 fragments: 6 joined into 2 datagrams, 4 dropped",
              "Dropped 1 IPv4 datagram whose fragments overlap, not decoded; first fragment: packet 4"]),
            ("no datagram completed", whole[0][:2] + whole[1][:2] + whole[2][:2], [],
             ["Received 6 IPv4 fragments: none completed a datagram, 6 dropped",
              "Dropped 3 IPv4 datagrams never completed; first fragments: packet 1, packet 3, packet 5"]),
        ]
        for index, (name, fragments, sample_ids, report) in enumerate(cases):
            with self.subTest(name):
                capture = write_capture(work / f"broken-{index}.pcap", [ethernet() / f for f in fragments])
                result, output = extract(capture)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout, b"")
                self.assertEqual(summary_and_error(result.stderr)[0][1:], report)
                self.assertEqual(fitsverify_errors(output / "data.fits")[0], 0)
                with fits.open(output / "data.fits") as hdus:
                    self.assertEqual(list(hdus["RAW_PACKET_DATA"].data["Sample ID"]), sample_ids)

    def compressed(self, capture, tool):
        path = Path(f"{capture}.{tool}")
        with open(path, "wb") as out:
            subprocess.run([tool, "-c", str(capture)], stdout=out, check=True, timeout=TIMEOUT)
        return path

    def test_compressed_captures_and_standard_input_give_the_output_of_the_plain_capture(self):
        pcapng = work / "generic.pcapng"
        self.assertEqual(run("editcap", "-F", "pcapng", generic, pcapng).returncode, 0)
        expected = reference(generic, "generic")
        for tool in ("gzip", "zstd", "xz"):
            for capture in (generic, pcapng):
                with self.subTest(f"{capture.name} through {tool}"):
                    self.assert_same_output(*extract(self.compressed(capture, tool)), expected)
        with self.subTest("standard input"):
            self.assert_same_output(*extract("-", stdin=generic.read_bytes()), expected)
        with self.subTest("xz on standard input"):
            self.assert_same_output(*extract("-", stdin=self.compressed(generic, "xz").read_bytes()), expected)

    def test_a_capture_cut_short_ends_the_run_and_leaves_what_came_before_readable(self):
        split = work / "halves" / "half.pcap"
        split.parent.mkdir()
        self.assertEqual(run("editcap", "-c", 151, wren, split).returncode, 0)
        first, second = sorted(split.parent.iterdir())
        whole = self.compressed(second, "gzip").read_bytes()
        damaged = work / "second-half.pcap.gz"
        damaged.write_bytes(whole[:len(whole) // 2])

        result, output = extract(first, damaged, camera="wren")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(summary_and_error(result.stderr)[1], f"{damaged}: the gzip data of the capture ends before "
                                                               "its compressed stream does: the file is cut short")
        self.assertEqual(fitsverify_errors(output / "data.fits")[0], 0)
        with fits.open(output / "data.fits") as mine, fits.open(reference(wren, "wren")) as theirs:
            self.assertEqual([hdu.name for hdu in mine], ["PRIMARY", "SAMPLE 0"])
            np.testing.assert_array_equal(mine["SAMPLE 0"].data, theirs["SAMPLE 0"].data)

        # A second input that is no capture at all is found before any output is created.
        text = work / "notes.txt"
        text.write_text("these are notes, not a capture\n")
        result, output = extract(first, text, camera="wren")
        self.assert_error(result, f"{text}: unknown file format", output)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
