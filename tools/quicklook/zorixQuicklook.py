#!/usr/bin/python3
"""zorixQuicklook: pictures and one static HTML page of what zorixRawRecorderExtractor wrote into a folder.

Wren images get a zscale picture each and thumbnails on a contact sheet; their sample times give the cadence,
with the gaps and the sample ids missing from the output (incomplete samples are left out of it). Generic
tables give their packets per second (per sample-id bin without a time column), the seconds without any
packet, and the samples with fewer rows than frames. quicklook.json, beside the pictures, holds the numbers
the pictures show.

Files of several gigabytes are read one header and one image at a time, and tables a chunk of rows at a
time, never their payloads: memory grows with the number of samples, a few numbers each, not with the
size of the files.
"""
import argparse
import html
import json
import math
import re
import sys
import urllib.parse
from dataclasses import dataclass, field
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from astropy.io import fits  # noqa: E402
from astropy.visualization import ZScaleInterval  # noqa: E402
from PIL import Image  # noqa: E402

FITS_BLOCK = 2880
TABLE_NAME = "RAW_PACKET_DATA"
SAMPLE_EXTENSION = re.compile(r"^SAMPLE (\d+)$")
SAMPLE_FILE = re.compile(r"^sample_(\d+)\.fits$")
# The frame times are HIERARCH cards; matched in the header's text, which is far quicker than parsing every card.
FRAME_TIME = re.compile(r"HIERARCH TORVA TIMESTAMP FRAME \d+ *= *(-?\d+)")
IDENTITY_KEYWORDS = ("ORIGIN", "DATE", "TELESCOP", "INSTRUME", "OBJECT")
TABLE_CHUNK_ROWS = 1 << 18
TIME_COLUMN = "TAI Time"
SECOND_NS = 1_000_000_000
MAX_TIME_BINS = 3600  # an hour in bins of one second; a longer run gets bins of several seconds
THUMBNAIL_PIXELS = 100  # on the shorter side: an 840 x 800 image becomes a 105 x 100 thumbnail
SHEET_COLUMNS = 10
GAP_FACTOR = 1.5  # an interval longer than this many median cadences is a gap
LISTED_SAMPLES = 10_000  # sample ids listed in quicklook.json per kind; the counts cover them all


@dataclass
class Hdu:
    """One header and data unit, found by walking a file's headers: where its data lies, and its header."""

    path: Path
    index: int
    header: fits.Header
    header_text: str
    data_offset: int

    @property
    def name(self):
        return str(self.header.get("EXTNAME", "PRIMARY" if self.index == 0 else ""))

    def identity(self):
        keywords = {key: str(self.header[key]) for key in IDENTITY_KEYWORDS if key in self.header}
        return {"file": self.path.name, "hdu": self.index, "extname": self.name,
                "extver": int(self.header.get("EXTVER", 1)), "keywords": keywords}


@dataclass
class ImageData:
    """Where an image's pixels lie and how to read them: all that is kept of its header."""

    path: Path
    offset: int
    dtype: str
    shape: tuple
    scale: float
    zero: float


@dataclass
class WrenImage:
    identity: dict
    data: ImageData
    sample_id: int
    time_ns: int | None
    picture: str | None = None


@dataclass
class Report:
    folder: Path
    images: list = field(default_factory=list)
    tables: list = field(default_factory=list)
    other_hdus: list = field(default_factory=list)
    unreadable: list = field(default_factory=list)


def data_bytes(header):
    """The size of an HDU's data from its header, as the FITS standard defines it (without the padding)."""
    naxis = int(header.get("NAXIS", 0))
    if naxis == 0:
        return 0
    axes = [int(header[f"NAXIS{n}"]) for n in range(1, naxis + 1)]
    if header.get("GROUPS") is True and axes[0] == 0:
        axes = axes[1:]
    return abs(int(header["BITPIX"])) // 8 * int(header.get("GCOUNT", 1)) * (
        int(header.get("PCOUNT", 0)) + math.prod(axes))


def walk_hdus(path):
    """Yields the HDUs of a FITS file one after the other, holding one header at a time."""
    size = path.stat().st_size
    with open(path, "rb") as stream:
        index = 0
        while stream.tell() < size:
            header_offset = stream.tell()
            header = fits.Header.fromfile(stream)
            data_offset = stream.tell()
            stream.seek(header_offset)
            header_text = stream.read(data_offset - header_offset).decode("ascii", errors="replace")
            if data_offset + data_bytes(header) > size:
                raise ValueError(f"HDU {index} ends after the end of the file: the file is cut short")
            yield Hdu(path, index, header, header_text, data_offset)
            padded = -(-data_bytes(header) // FITS_BLOCK) * FITS_BLOCK
            stream.seek(data_offset + padded)
            index += 1


def image_data(hdu):
    header = hdu.header
    dtype = {8: ">u1", 16: ">i2", 32: ">i4", 64: ">i8", -32: ">f4", -64: ">f8"}[int(header["BITPIX"])]
    shape = tuple(int(header[f"NAXIS{n}"]) for n in range(int(header["NAXIS"]), 0, -1))
    return ImageData(hdu.path, hdu.data_offset, dtype, shape, float(header.get("BSCALE", 1.0)),
                     float(header.get("BZERO", 0.0)))


def read_image(data):
    """The pixels of an image, scaled as its header says, read from the file without mapping it whole."""
    pixels = np.fromfile(data.path, dtype=data.dtype, count=math.prod(data.shape), offset=data.offset)
    return pixels.reshape(data.shape).astype(np.float32) * data.scale + data.zero


def sample_time(hdu):
    """The time of a sample: that of its earliest frame, when the frame times were extracted."""
    times = [int(value) for value in FRAME_TIME.findall(hdu.header_text)]
    return min(times) if times else None


def wren_sample_id(hdu):
    if "SAMPLEID" in hdu.header:
        return int(hdu.header["SAMPLEID"])
    match = SAMPLE_EXTENSION.match(hdu.name) if hdu.index > 0 else SAMPLE_FILE.match(hdu.path.name)
    return int(match.group(1)) if match else None


def is_wren_image(hdu):
    header = hdu.header
    if int(header.get("NAXIS", 0)) != 2 or (hdu.index > 0 and header.get("XTENSION") != "IMAGE"):
        return False
    return wren_sample_id(hdu) is not None


def is_generic_table(hdu):
    return hdu.header.get("XTENSION") == "BINTABLE" and hdu.name == TABLE_NAME


def survey(folder):
    """Every FITS file of the folder, sorted into wren images, generic tables and anything else."""
    report = Report(folder)
    for path in sorted(folder.glob("*.fits")):
        try:
            for hdu in walk_hdus(path):
                if is_wren_image(hdu):
                    report.images.append(
                        WrenImage(hdu.identity(), image_data(hdu), wren_sample_id(hdu), sample_time(hdu)))
                elif is_generic_table(hdu):
                    report.tables.append(hdu)
                elif hdu.index > 0 or int(hdu.header.get("NAXIS", 0)) > 0:
                    report.other_hdus.append(hdu.identity())
        except (OSError, ValueError, KeyError) as error:
            report.unreadable.append({"file": path.name, "reason": str(error)})
    report.images.sort(key=lambda image: (image.time_ns is None, image.time_ns or 0, image.sample_id))
    return report


# ---- wren: cadence, gaps and missing samples -------------------------------------------------------------


def most_common_step(values):
    steps = np.diff(values)
    steps = steps[steps > 0]
    if steps.size == 0:
        return 1
    unique, counts = np.unique(steps, return_counts=True)
    return int(unique[np.argmax(counts)])


def wren_cadence(images):
    """Sample times, intervals, and the gaps: sample ids skipped, or intervals much longer than usual."""
    ids = np.array([image.sample_id for image in images], dtype=np.int64)
    times = [image.time_ns for image in images]
    timed = all(time is not None for time in times)
    id_step = most_common_step(np.sort(ids))
    intervals = np.diff(np.array(times, dtype=np.int64)) if timed and len(times) > 1 else np.array([], np.int64)
    median = int(np.median(intervals)) if intervals.size else None

    gaps, missing_ids = [], []
    for k in range(1, len(images)):
        before, after = images[k - 1], images[k]
        missing = range(before.sample_id + id_step, after.sample_id, id_step)
        long_interval = median is not None and median > 0 and intervals[k - 1] > GAP_FACTOR * median
        if missing or long_interval:
            gaps.append({"after_sample_id": before.sample_id, "before_sample_id": after.sample_id,
                         "start_ns": before.time_ns, "end_ns": after.time_ns, "missing_count": len(missing)})
            missing_ids.extend(missing[:LISTED_SAMPLES - len(missing_ids)])
    return {
        "sample_ids": ids.tolist(),
        "times_ns": times if timed else None,
        "intervals_ns": intervals.tolist(),
        "median_cadence_ns": median,
        "sample_id_step": id_step,
        "gaps": gaps,
        "missing_count": sum(gap["missing_count"] for gap in gaps),
        "missing_sample_ids": missing_ids,
    }


def plot_cadence(cadence, path):
    figure, axes = plt.subplots(figsize=(10, 3.2), layout="constrained")
    if cadence["times_ns"] is not None:
        start = cadence["times_ns"][0]
        seconds = (np.array(cadence["times_ns"], dtype=np.int64) - start) / 1e9
        axes.plot(seconds[1:], np.array(cadence["intervals_ns"]) / 1e6, ".", markersize=3, label="interval")
        axes.set_xlabel("time since the first sample [s]")
        axes.set_ylabel("interval to the previous sample [ms]")
        for gap in cadence["gaps"]:
            axes.axvspan((gap["start_ns"] - start) / 1e9, (gap["end_ns"] - start) / 1e9, color="tab:red", alpha=0.3)
    else:
        ids = np.array(cadence["sample_ids"])
        axes.plot(ids[1:], np.diff(ids), ".", markersize=3, label="sample id step")
        axes.set_xlabel("sample id")
        axes.set_ylabel("step to the previous sample id")
        for gap in cadence["gaps"]:
            axes.axvspan(gap["after_sample_id"], gap["before_sample_id"], color="tab:red", alpha=0.3)
    if cadence["gaps"]:
        axes.plot([], [], "s", color="tab:red", alpha=0.3, label="gap (samples missing or late)")
    axes.legend(loc="upper right", fontsize="small")
    axes.set_title("Sample cadence")
    figure.savefig(path, dpi=80)
    plt.close(figure)


# ---- wren: pictures --------------------------------------------------------------------------------------


def evenly_chosen(count, limit):
    """Indices of at most `limit` of `count` items, spread evenly from the first to the last."""
    if count <= limit:
        return list(range(count))
    if limit <= 1:
        return list(range(limit))
    return sorted({round(k * (count - 1) / (limit - 1)) for k in range(limit)})


def stretched(pixels, zscale):
    """Grey levels 0 to 255 between the zscale limits, the first FITS row at the bottom as a viewer shows it."""
    low, high = zscale.get_limits(pixels)
    scaled = (pixels - low) * (255.0 / (high - low)) if high > low else np.zeros_like(pixels)
    return np.clip(scaled, 0, 255).astype(np.uint8)[::-1]


def thumbnail(grey):
    """The image shrunk by the mean of square blocks of pixels."""
    block = max(1, min(grey.shape) // THUMBNAIL_PIXELS)
    rows, columns = grey.shape[0] // block * block, grey.shape[1] // block * block
    blocks = grey[:rows, :columns].reshape(rows // block, block, columns // block, block)
    return blocks.mean(axis=(1, 3)).astype(np.uint8)


def draw_images(images, pictures, max_images, max_thumbnails):
    """One zscale picture per chosen image, and the thumbnails of the contact sheet, reading each image once."""
    with_picture = set(evenly_chosen(len(images), max_images))
    on_sheet = set(evenly_chosen(len(images), max_thumbnails))
    thumbnails = []
    zscale = ZScaleInterval()
    for k, image in enumerate(images):
        if k not in with_picture and k not in on_sheet:
            continue
        grey = stretched(read_image(image.data), zscale)
        if k in with_picture:
            image.picture = f"sample_{image.sample_id}_{k}.png"
            Image.fromarray(grey).save(pictures / image.picture, compress_level=1)
        if k in on_sheet:
            thumbnails.append((image, thumbnail(grey)))
    return thumbnails


def draw_contact_sheet(thumbnails, path):
    """The thumbnails side by side in one picture, each labelled with its sample id."""
    height, width = max(grey.shape[0] for _, grey in thumbnails), max(grey.shape[1] for _, grey in thumbnails)
    columns = min(SHEET_COLUMNS, len(thumbnails))
    rows = -(-len(thumbnails) // columns)
    cell_height, cell_width = height + 14, width + 4
    sheet = np.full((rows * cell_height, columns * cell_width), 255, dtype=np.uint8)
    figure = plt.figure(figsize=(sheet.shape[1] / 80, sheet.shape[0] / 80), dpi=80)
    axes = figure.add_axes((0, 0, 1, 1))
    for k, (image, grey) in enumerate(thumbnails):
        top, left = k // columns * cell_height + 12, k % columns * cell_width + 2
        sheet[top:top + grey.shape[0], left:left + grey.shape[1]] = grey
        axes.text(left, top - 2, str(image.sample_id), fontsize=7)
    axes.imshow(sheet, cmap="gray", vmin=0, vmax=255, interpolation="nearest")
    axes.set_axis_off()
    figure.savefig(path, dpi=80)
    plt.close(figure)


# ---- generic tables --------------------------------------------------------------------------------------


def table_dtype(header):
    """The big-endian record of a table row, from the column formats of its header."""
    count = int(header["TFIELDS"])
    columns = fits.ColDefs([fits.Column(name=str(header[f"TTYPE{n}"]), format=str(header[f"TFORM{n}"]))
                            for n in range(1, count + 1)])
    return columns.dtype.newbyteorder(">")


def sample_rows(hdu):
    """Rows, and announced frame counts, per sample of each stream, read a chunk of rows at a time; and the
    rows per second, counted from the first row's time, when the table has a time column."""
    header = hdu.header
    dtype = table_dtype(header)
    if int(header["NAXIS1"]) != dtype.itemsize:
        raise ValueError(f"{hdu.path.name} HDU {hdu.index}: rows of {header['NAXIS1']} bytes, columns of "
                         f"{dtype.itemsize}")
    row_count = int(header["NAXIS2"])
    streams = {}
    keys, counts, frame_counts = [], [], []
    timed = TIME_COLUMN in dtype.names
    origin, seconds, per_second = None, [], []
    with open(hdu.path, "rb") as stream:
        stream.seek(hdu.data_offset)
        for first in range(0, row_count, TABLE_CHUNK_ROWS):
            rows = np.fromfile(stream, dtype=dtype, count=min(TABLE_CHUNK_ROWS, row_count - first))
            stream_index = np.zeros(len(rows), dtype=np.int64)
            labels = np.stack([rows["TORVA Topic"], rows["TORVA Component"] & 0xFFFF,
                               rows["TORVA Application Tag"] & 0xFFFF], axis=1).astype(np.int64)
            for label in np.unique(labels, axis=0):
                index = streams.setdefault(tuple(int(v) for v in label), len(streams))
                stream_index[(labels == label).all(axis=1)] = index
            key = stream_index << 32 | (rows["Sample ID"].astype(np.int64) & 0xFFFFFFFF)
            unique, first_row, count = np.unique(key, return_index=True, return_counts=True)
            keys.append(unique)
            counts.append(count.astype(np.int32))
            frame_counts.append((rows["Frame Count"][first_row] & 0xFFFF).astype(np.int32))
            if timed and len(rows):
                times = rows[TIME_COLUMN].astype(np.int64)
                origin = int(times[0]) if origin is None else origin
                unique, count = np.unique((times - origin) // SECOND_NS, return_counts=True)
                seconds.append(unique)
                per_second.append(count)
    by_second = (origin, *merge_seconds(seconds, per_second)) if timed else None
    return streams, row_count, merge_counts(keys, counts, frame_counts), by_second


def joined(chunks, dtype):
    """The chunks as one array, each chunk let go of as soon as it is copied."""
    whole = np.concatenate(chunks) if chunks else np.array([], dtype)
    chunks.clear()
    return whole


def merge_counts(keys, counts, frame_counts):
    """One entry per sample: a sample whose rows fall into several chunks has its counts added up."""
    keys, counts, frame_counts = joined(keys, np.int64), joined(counts, np.int32), joined(frame_counts, np.int32)
    if np.all(keys[1:] > keys[:-1]):
        return keys, counts, frame_counts
    unique, first, inverse = np.unique(keys, return_index=True, return_inverse=True)
    return unique, np.bincount(inverse, weights=counts).astype(np.int32), frame_counts[first]


def merge_seconds(seconds, counts):
    """The rows of each second, a second that several chunks share counted once with their rows added up."""
    seconds, counts = joined(seconds, np.int64), joined(counts, np.int64)
    unique, inverse = np.unique(seconds, return_inverse=True)
    return unique, np.bincount(inverse, weights=counts).astype(np.int64)


def time_bins(origin, seconds, counts):
    """Packets per bin of whole seconds from the first row's time, and the seconds without a packet between
    the first packet and the last."""
    if seconds.size == 0:
        return {"start_ns": None, "bin_seconds": 1, "packets": [], "gaps": [], "empty_seconds": 0}
    first, span = int(seconds[0]), int(seconds[-1] - seconds[0]) + 1
    width = -(-span // MAX_TIME_BINS)
    per_bin = np.bincount((seconds - first) // width, weights=counts, minlength=-(-span // width))
    after_gap = np.flatnonzero(np.diff(seconds) > 1) + 1
    gaps = [{"start_ns": origin + (int(seconds[k - 1]) + 1) * SECOND_NS,
             "end_ns": origin + int(seconds[k]) * SECOND_NS,
             "seconds": int(seconds[k] - seconds[k - 1]) - 1} for k in after_gap[:LISTED_SAMPLES]]
    return {"start_ns": origin + first * SECOND_NS, "bin_seconds": width,
            "packets": per_bin.astype(np.int64).tolist(), "gaps": gaps, "empty_seconds": span - int(seconds.size)}


def generic_summary(hdu, bins):
    streams, row_count, (keys, rows, frame_counts), by_second = sample_rows(hdu)
    labels = {index: label for label, index in streams.items()}
    sample_ids = (keys & 0xFFFFFFFF).astype(np.uint32).view(np.int32)
    incomplete = np.flatnonzero(rows < frame_counts)
    if sample_ids.size:
        # Bins of a whole number of sample ids each, so that a steady stream gives a flat line.
        first, last = int(sample_ids.min()), int(sample_ids.max())
        width = -(-(last - first + 1) // bins)
        edges = first + width * np.arange(-(-(last - first + 1) // width) + 1)
        per_bin, _ = np.histogram(sample_ids, bins=edges, weights=rows)
    else:
        edges, per_bin = np.array([]), np.array([])
    return {
        **hdu.identity(),
        "rows": row_count,
        "streams": [{"topic": t, "component": c, "application_tag": a} for t, c, a in streams],
        "samples": int(sample_ids.size),
        "packets_per_sample_id_bin": {"edges": edges.tolist(), "packets": per_bin.astype(np.int64).tolist()},
        "packets_per_time_bin": time_bins(*by_second) if by_second else None,
        "incomplete_count": int(incomplete.size),
        "incomplete_samples": [
            {"stream": list(labels[int(keys[k] >> 32)]), "sample_id": int(sample_ids[k]), "rows": int(rows[k]),
             "frame_count": int(frame_counts[k])} for k in incomplete[:LISTED_SAMPLES]],
    }


def plot_sample_id_bins(summary, axes):
    bins = summary["packets_per_sample_id_bin"]
    if bins["packets"]:
        axes.stairs(bins["packets"], bins["edges"], fill=True, alpha=0.6, label="packets")
    incomplete = [sample["sample_id"] for sample in summary["incomplete_samples"]]
    if incomplete:
        axes.plot(incomplete, np.zeros(len(incomplete)), "|", color="tab:red", markersize=12,
                  label="incomplete sample")
    axes.set_xlabel("sample id")
    axes.set_ylabel("packets per bin")


def plot_time_bins(bins, axes):
    width = bins["bin_seconds"]
    if bins["packets"]:
        axes.stairs(bins["packets"], width * np.arange(len(bins["packets"]) + 1), fill=True, alpha=0.6,
                    label="packets")
    for gap in bins["gaps"]:
        axes.axvspan((gap["start_ns"] - bins["start_ns"]) / 1e9, (gap["end_ns"] - bins["start_ns"]) / 1e9,
                     color="tab:red", alpha=0.3)
    if bins["gaps"]:
        axes.plot([], [], "s", color="tab:red", alpha=0.3, label="seconds without a packet")
    axes.set_xlabel("time since the first packet [s]")
    axes.set_ylabel("packets per second" if width == 1 else f"packets per {width} s bin")


def plot_generic(summary, path):
    figure, axes = plt.subplots(figsize=(10, 3.2), layout="constrained")
    if summary["packets_per_time_bin"] is not None:
        plot_time_bins(summary["packets_per_time_bin"], axes)
    else:
        plot_sample_id_bins(summary, axes)
    if axes.get_legend_handles_labels()[0]:
        # Beside the plot, where it hides no bin.
        axes.legend(loc="upper left", bbox_to_anchor=(1, 1), fontsize="small")
    axes.set_title(f"{summary['extname']} (EXTVER {summary['extver']}) of {summary['file']}: {summary['rows']} rows")
    figure.savefig(path, dpi=80)
    plt.close(figure)


# ---- the page --------------------------------------------------------------------------------------------


def text(value):
    return html.escape(str(value), quote=True)


def link(name):
    return text(urllib.parse.quote(name))


def picture(name, alt, width=None):
    size = f' width="{width}"' if width else ""
    return f'<a href="{link(name)}"><img src="{link(name)}" alt="{text(alt)}"{size}></a>'


def list_of(values, limit=50):
    shown = ", ".join(text(value) for value in values[:limit])
    return shown + (f" and {len(values) - limit} more" if len(values) > limit else "")


def wren_section(data, files):
    cadence = data["cadence"]
    median = cadence["median_cadence_ns"]
    lines = ["<h2>Wren images</h2>",
             f"<p>{len(data['images'])} images, sample ids {text(cadence['sample_ids'][0])} to "
             f"{text(cadence['sample_ids'][-1])}."
             + (f" Median cadence {median / 1e6:.3f} ms." if median is not None else
                " No frame times in the headers (extract with --extract-timestamps for a time axis).") + "</p>",
             f"<p>{len(cadence['gaps'])} gaps; {cadence['missing_count']} sample ids missing "
             f"(incomplete samples are left out of the output): {list_of(cadence['missing_sample_ids'])}</p>",
             picture(files["cadence"], "sample cadence")]
    if "contact_sheet" in files:
        lines += ["<h3>Contact sheet</h3>", picture(files["contact_sheet"], "contact sheet")]
    if cadence["gaps"]:
        lines.append("<table><tr><th>after sample</th><th>before sample</th><th>start [ns]</th><th>end [ns]</th>"
                     "<th>missing</th></tr>")
        for gap in cadence["gaps"]:
            lines.append("<tr>" + "".join(f"<td>{text(gap[key])}</td>" for key in
                                          ("after_sample_id", "before_sample_id", "start_ns", "end_ns",
                                           "missing_count")) + "</tr>")
        lines.append("</table>")
    lines.append("<h3>Images</h3><div>")
    for image in data["images"]:
        if image["picture"]:
            lines.append(f'<figure>{picture(image["picture"], image["sample_id"], 200)}<figcaption>sample '
                         f'{text(image["sample_id"])}, {text(image["file"])} HDU {text(image["hdu"])}'
                         f'{text(keyword_list(image["keywords"], "; "))}</figcaption></figure>')
    lines.append("</div>")
    return lines


def table_section(summary):
    incomplete = [sample["sample_id"] for sample in summary["incomplete_samples"]]
    return [f"<h2>Table {text(summary['extname'])} (EXTVER {text(summary['extver'])}) of {text(summary['file'])}</h2>",
            f"<p>{text(summary['rows'])} rows in {text(summary['samples'])} samples of "
            f"{len(summary['streams'])} streams; {summary['incomplete_count']} samples with fewer rows than frames: "
            f"{list_of(incomplete)}</p>",
            *time_lines(summary["packets_per_time_bin"]),
            picture(summary["picture"], "packets per sample id" if summary["packets_per_time_bin"] is None else
                    "packets per time bin")]


def time_lines(bins):
    if bins is None:
        return [f"<p>Packets per sample-id bin: the table has no {TIME_COLUMN} column (extract with --time-column "
                "for packets per second).</p>"]
    if not bins["packets"]:
        return ["<p>No packet, so no packets per second.</p>"]
    lines = [f"<p>Packets per {'second' if bins['bin_seconds'] == 1 else str(bins['bin_seconds']) + ' s bin'} "
             f"from the first packet, at {text(bins['start_ns'])} ns TAI; {bins['empty_seconds']} seconds without "
             f"a packet, in {len(bins['gaps'])} gaps.</p>"]
    if bins["gaps"]:
        lines.append("<table><tr><th>start [ns]</th><th>end [ns]</th><th>seconds</th></tr>")
        lines += ["<tr>" + "".join(f"<td>{text(gap[key])}</td>" for key in ("start_ns", "end_ns", "seconds")) + "</tr>"
                  for gap in bins["gaps"]]
        lines.append("</table>")
    return lines


def keyword_list(keywords, lead=""):
    return "".join(f"{lead}{key} = {value}" if k == 0 else f"; {key} = {value}"
                   for k, (key, value) in enumerate(keywords.items()))


def identity_rows(items):
    rows = []
    for item in items:
        keywords = keyword_list(item["keywords"])
        rows.append(f"<tr><td>{text(item['file'])}</td><td>{text(item['hdu'])}</td><td>{text(item['extname'])}</td>"
                    f"<td>{text(keywords)}</td></tr>")
    return rows


def page(data, files):
    title = f"Quick-look of {data['folder']}"
    lines = ["<!DOCTYPE html>", '<html lang="en"><head><meta charset="utf-8">',
             f"<title>{text(title)}</title>",
             "<style>body{font-family:sans-serif;margin:2em}img{max-width:100%}figure{display:inline-block;"
             "margin:.3em}table{border-collapse:collapse}td,th{border:1px solid #ccc;padding:.2em .5em}</style>",
             f"</head><body><h1>{text(title)}</h1>"]
    if data["wren"]:
        lines += wren_section(data["wren"], files)
    for summary in data["tables"]:
        lines += table_section(summary)
    if data["other_hdus"]:
        lines += ["<h2>Other HDUs</h2><table><tr><th>file</th><th>HDU</th><th>name</th><th>keywords</th></tr>",
                  *identity_rows(data["other_hdus"]), "</table>"]
    if data["unreadable"]:
        lines.append("<h2>Files not read</h2><ul>")
        lines += [f"<li>{text(item['file'])}: {text(item['reason'])}</li>" for item in data["unreadable"]]
        lines.append("</ul>")
    lines.append("</body></html>")
    return "\n".join(lines) + "\n"


# ---- the run ---------------------------------------------------------------------------------------------


def quicklook(folder, html_path, max_images, max_thumbnails, bins):
    pictures = html_path.with_suffix("")
    pictures.mkdir(parents=True, exist_ok=True)
    report = survey(folder)
    files = {}
    data = {"folder": str(folder), "wren": None, "tables": [], "other_hdus": report.other_hdus,
            "unreadable": report.unreadable}

    if report.images:
        thumbnails = draw_images(report.images, pictures, max_images, max_thumbnails)
        cadence = wren_cadence(report.images)
        plot_cadence(cadence, pictures / "cadence.png")
        files = {"cadence": "cadence.png"}
        if thumbnails:
            draw_contact_sheet(thumbnails, pictures / "contact_sheet.png")
            files["contact_sheet"] = "contact_sheet.png"
        data["wren"] = {
            "cadence": cadence,
            "contact_sheet_sample_ids": [image.sample_id for image, *_ in thumbnails],
            "images": [{**image.identity, "sample_id": image.sample_id, "time_ns": image.time_ns,
                        "picture": image.picture} for image in report.images],
        }
    for number, hdu in enumerate(report.tables, 1):
        summary = generic_summary(hdu, bins)
        summary["picture"] = f"table_{number}.png"
        plot_generic(summary, pictures / summary["picture"])
        data["tables"].append(summary)

    with open(pictures / "quicklook.json", "w") as stream:
        json.dump(data, stream, indent=1)
    relative = {key: f"{pictures.name}/{name}" for key, name in files.items()}
    for image in (data["wren"] or {}).get("images", []):
        image["picture"] = image["picture"] and f"{pictures.name}/{image['picture']}"
    for summary in data["tables"]:
        summary["picture"] = f"{pictures.name}/{summary['picture']}"
    html_path.write_text(page(data, relative), encoding="utf-8")
    return report


def main():
    parser = argparse.ArgumentParser(
        prog="zorixQuicklook",
        description="Pictures and one HTML page of a zorixRawRecorderExtractor output folder. The pictures and "
                    "quicklook.json (the numbers they show) go into a folder named after the page, beside it.")
    parser.add_argument("folder", metavar="OUTPUT_FOLDER", type=Path, help="the extractor's output folder")
    parser.add_argument("--html", type=Path, help="the page to write (default: OUTPUT_FOLDER/quicklook.html)")
    parser.add_argument("--max-images", type=int, default=100,
                        help="wren images drawn one per picture, spread evenly over the run (default: 100)")
    parser.add_argument("--max-thumbnails", type=int, default=100,
                        help="thumbnails on the contact sheet, spread evenly over the run (default: 100)")
    parser.add_argument("--bins", type=int, default=200,
                        help="sample-id bins of the plots of tables without a time column (default: 200)")
    arguments = parser.parse_args()
    if not arguments.folder.is_dir():
        parser.error(f"{arguments.folder} is not a folder: give the folder the extractor wrote into")
    if min(arguments.max_images, arguments.max_thumbnails, arguments.bins - 1) < 0:
        parser.error("--max-images and --max-thumbnails take 0 or more, --bins 1 or more")
    html_path = arguments.html or arguments.folder / "quicklook.html"
    if html_path.suffix != ".html":
        parser.error(f"{html_path}: the page's name must end in .html (its pictures go into a folder named "
                     "after it)")
    report = quicklook(arguments.folder, html_path, arguments.max_images, arguments.max_thumbnails, arguments.bins)
    if not (report.images or report.tables):
        print(f"zorixQuicklook: no wren image and no {TABLE_NAME} table in {arguments.folder}", file=sys.stderr)
    for item in report.unreadable:
        print(f"zorixQuicklook: {item['file']} not read: {item['reason']}", file=sys.stderr)
    print(html_path)


if __name__ == "__main__":
    main()
