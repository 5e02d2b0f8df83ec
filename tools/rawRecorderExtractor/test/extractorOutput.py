"""Reads what zorixRawRecorderExtractor prints on standard error: a run that got as far as reading packets
sums up in a few lines, the first of which says how it ended ("Extraction complete: ...", "Extraction
interrupted by SIGINT: ...", "Extraction ended by an error: ..."); a failed run gives "Error: " and the
reason last."""
import re

DURATION = re.compile(r" in [0-9]+\.[0-9] s$", re.M)


def summary_and_error(stderr):
    """The summary's lines, without the run's duration, and the error's text (or None)."""
    text = stderr.decode() if isinstance(stderr, bytes) else stderr
    lines = DURATION.sub("", text).splitlines()
    if lines and lines[-1].startswith("Error: "):
        return lines[:-1], lines[-1][len("Error: "):]
    return lines, None


def ending(stderr):
    """"complete", "interrupted by SIGINT", "ended by an error", ...: how the summary says the run ended."""
    summary, _ = summary_and_error(stderr)
    match = re.match(r"Extraction (.*?): ", summary[0]) if summary else None
    return match.group(1) if match else None
