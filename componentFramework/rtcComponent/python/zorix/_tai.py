"""TAI times as the components stamp their states (integer nanoseconds since 1970-01-01 00:00:00 TAI), read
from and written as texts that people use: ISO 8601 in UTC, or the nanoseconds themselves."""
import datetime
import functools
import re
import time

LEAP_SECONDS_LIST = "/usr/share/zoneinfo/leap-seconds.list"
# TAI - UTC since 2017-01-01, and for as long as no leap second is announced.
KNOWN_OFFSET_SECONDS = 37
_NTP_TO_UNIX_SECONDS = 2_208_988_800
_SECOND_NS = 1_000_000_000
_ISO = re.compile(r"^(?P<date>\d{4}-\d\d-\d\d)(?:[T ](?P<clock>\d\d:\d\d(?::\d\d)?)(?:[.,](?P<fraction>\d{1,9}))?)?"
                  r"(?P<zone>Z|[+-]\d\d:?\d\d)?$")


@functools.cache
def tai_minus_utc():
    """TAI - UTC in seconds: the kernel's when a time service set it, else the offset in force in the
    leap-second list of tzdata, else 37."""
    kernel = round(time.clock_gettime(time.CLOCK_TAI) - time.time())
    if kernel:
        return kernel
    return _listed_offset(time.time()) or KNOWN_OFFSET_SECONDS


def _listed_offset(utc_seconds):
    offset = None
    try:
        with open(LEAP_SECONDS_LIST) as listed:
            for line in listed:
                fields = line.split()
                if line.startswith("#") or len(fields) < 2:
                    continue
                # The entries run in time order: the last one that has begun is in force.
                if int(fields[0]) - _NTP_TO_UNIX_SECONDS <= utc_seconds:
                    offset = int(fields[1])
    except (OSError, ValueError):
        return None
    return offset


def now_ns():
    """Now, in nanoseconds TAI."""
    return time.time_ns() + tai_minus_utc() * _SECOND_NS


def parse_time(value):
    """Nanoseconds TAI from an int (nanoseconds TAI), an aware datetime, or a text: an integer (nanoseconds
    TAI) or ISO 8601 in UTC ("2026-12-14T03:12:00Z", an offset such as "+01:00", or no zone for UTC), with
    up to nine digits of fractional seconds."""
    if isinstance(value, bool):
        raise TypeError("a time is nanoseconds TAI (int), a datetime or an ISO 8601 text, not a bool")
    if isinstance(value, int):
        return value
    if isinstance(value, datetime.datetime):
        return _from_datetime(value, 0)
    if not isinstance(value, str):
        raise TypeError(f"a time is nanoseconds TAI (int), a datetime or an ISO 8601 text, not {type(value).__name__}")
    text = value.strip()
    if re.fullmatch(r"[+-]?\d+", text):
        return int(text)
    match = _ISO.match(text)
    if match is None:
        raise ValueError(f"'{value}' is no time: give ISO 8601 in UTC (2026-12-14T03:12:00Z, or with an offset "
                         "such as +01:00) or integer nanoseconds TAI")
    zone = match["zone"] or "Z"
    zone = "+00:00" if zone == "Z" else zone[:3] + ":" + zone[-2:]
    clock = match["clock"] or "00:00"
    try:
        moment = datetime.datetime.fromisoformat(f"{match['date']}T{clock}{zone}")
    except ValueError as error:
        raise ValueError(f"'{value}' is no time: {error}") from None
    fraction = int((match["fraction"] or "0").ljust(9, "0"))
    return _from_datetime(moment, fraction)


def _from_datetime(moment, extra_ns):
    if moment.tzinfo is None:
        moment = moment.replace(tzinfo=datetime.timezone.utc)
    whole = moment.replace(microsecond=0)
    utc_ns = int(whole.timestamp()) * _SECOND_NS + moment.microsecond * 1000 + extra_ns
    return utc_ns + tai_minus_utc() * _SECOND_NS


def utc_text(tai_ns):
    """2026-12-14T03:12:00.123456789Z: the UTC time of nanoseconds TAI."""
    return _iso(tai_ns - tai_minus_utc() * _SECOND_NS) + "Z"


def tai_text(tai_ns):
    """2026-12-14T03:12:37.123456789 TAI: the TAI calendar time of nanoseconds TAI."""
    return _iso(tai_ns) + " TAI"


def _iso(ns):
    seconds, fraction = divmod(ns, _SECOND_NS)
    moment = datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=seconds)
    return f"{moment:%Y-%m-%dT%H:%M:%S}.{fraction:09d}"
