"""Dates, date-times and time zones: the one rule for each between R and
Python.

A DATE is days since 1970-01-01 (a double; its fraction is dropped), a
datetime.date in Python. A DATETIME is seconds since the epoch and the name
of a zone. Its zone "" (R's local time) becomes LOCAL, a tzinfo that
follows this process's local time (the TZ variable, else the system's zone,
as R reads it), so each value keeps its instant and shows the local wall
time with its own offset, summer time included; sent back it travels with
the zone "" again, as does a naive datetime, which is taken as local time as
datetime.timestamp() takes it. Every naive form follows that one rule: a
naive datetime, a naive pandas Timestamp, a naive datetime64 array, Series
or column are local wall-clock times (an ambiguous time is its first
occurrence, a time in a summer-time gap is read with the offset before
it). In a pandas column the local zone is
dateutil's tzlocal(), which pandas knows and which also goes back as "".
Any other zone is a zoneinfo.ZoneInfo ("UTC" is timezone.utc); a zone this
Python does not know is refused with its name (a ValueError), since taking
it as UTC would show other wall times. A fixed offset that has no zone name
goes to R as UTC.
"""

import os

from .. import stdlib

_dt = stdlib.module("datetime")
math = stdlib.module("math")
time = stdlib.module("time")

UTC = _dt.timezone.utc
EPOCH = _dt.datetime(1970, 1, 1, tzinfo=UTC)
_ONE_SECOND = _dt.timedelta(seconds=1)

# ---- DATE ------------------------------------------------------------------

EPOCH_DATE_ORDINAL = _dt.date(1970, 1, 1).toordinal()
# The days of datetime.date's first and last day, the range of a DATE in
# Python.
FIRST_DAY = _dt.date.min.toordinal() - EPOCH_DATE_ORDINAL
LAST_DAY = _dt.date.max.toordinal() - EPOCH_DATE_ORDINAL
EPOCH_DATE = _dt.date(1970, 1, 1)


def is_finite(number):
    return number == number and number not in (math.inf, -math.inf)


def date_of(days):
    """The datetime.date of a DATE's days; None for NaN and infinities
    (R's NA among them), ValueError or OverflowError outside the years 1 to
    9999."""
    if not is_finite(days):
        return None
    return _dt.date.fromordinal(EPOCH_DATE_ORDINAL + math.floor(days))


def days_of(date):
    """A datetime.date's days, as a DATE holds them."""
    return date.toordinal() - EPOCH_DATE_ORDINAL


# ---- DATETIME ----------------------------------------------------------------

def datetime_of(seconds, tz):
    """The datetime of a DATETIME's seconds in the zone tz; None for NaN
    and infinities, ValueError or OverflowError outside the years 1 to
    9999."""
    if not is_finite(seconds):
        return None
    return (EPOCH + _dt.timedelta(seconds=seconds)).astimezone(tz)


def datetime_zone(value):
    """The zone a datetime travels with."""
    if value.tzinfo is None or value.utcoffset() is None:
        return ""  # naive: local time
    name = zone_name(value.tzinfo)
    return "UTC" if name is None else name


def datetime_seconds(value):
    """A datetime's seconds since the epoch, a naive one taken as local
    time."""
    if value.tzinfo is None or value.utcoffset() is None:
        # datetime's own reading, also for a subclass that reads naive
        # values otherwise (pandas' Timestamp takes them as UTC).
        return _dt.datetime.timestamp(value)
    return (value - EPOCH) / _ONE_SECOND


# ---- zones ---------------------------------------------------------------------

_NAIVE_EPOCH = _dt.datetime(1970, 1, 1)
_DAY = 86400


def _offset_at(seconds):
    """Local time's offset from UTC, in seconds, at an instant."""
    try:
        return time.localtime(seconds).tm_gmtoff
    except (OverflowError, OSError, ValueError):  # beyond the C library's range
        return -time.timezone


class LocalZone(_dt.tzinfo):
    """The process's local time, with the offset in force at each instant.
    A wall time that occurs twice (when clocks go back) is told apart by
    its fold, as PEP 495 has it, so every instant survives the trip."""

    def fromutc(self, dt):
        offset = _offset_at((dt.replace(tzinfo=None) - _NAIVE_EPOCH) // _ONE_SECOND)
        local = dt + _dt.timedelta(seconds=offset)
        if self._offset(local, 0) != offset:
            local = local.replace(fold=1)
        return local

    def utcoffset(self, dt):
        return _dt.timedelta(seconds=self._offset(dt, dt.fold))

    def dst(self, dt):
        offset = self._offset(dt, dt.fold)
        wall = (dt.replace(tzinfo=None) - _NAIVE_EPOCH) // _ONE_SECOND
        try:
            summer = time.localtime(wall - offset).tm_isdst > 0
        except (OverflowError, OSError, ValueError):
            summer = False
        return _dt.timedelta(seconds=offset + time.timezone if summer else 0)

    def tzname(self, dt):
        wall = (dt.replace(tzinfo=None) - _NAIVE_EPOCH) // _ONE_SECOND
        try:
            return time.localtime(wall - self._offset(dt, dt.fold)).tm_zone
        except (OverflowError, OSError, ValueError):
            return None

    @staticmethod
    def _offset(dt, fold):
        """The offset for the wall time of dt: of the offsets in force a
        day either side, those under which this wall time exists; the
        earlier instant for fold 0, the later for fold 1. In a gap (a wall
        time that never occurs) the offset from before it for fold 0."""
        wall = (dt.replace(tzinfo=None) - _NAIVE_EPOCH) // _ONE_SECOND
        before, after = _offset_at(wall - _DAY), _offset_at(wall + _DAY)
        valid = sorted({offset for offset in (before, after)
                        if _offset_at(wall - offset) == offset})
        if not valid:
            return before if fold == 0 else after
        return valid[-1] if fold == 0 else valid[0]

    def __repr__(self):
        return "tarnvel.LOCAL"

    def __reduce__(self):
        # Pickled (for another process, say) as the named zone of local
        # time where there is one, else as today's offset from UTC: either
        # unpickles anywhere, as this module is no importable one.
        key = local_zone_key()
        if key is not None:
            return stdlib.module("zoneinfo").ZoneInfo, (key,)
        offset = _dt.timedelta(seconds=time.localtime().tm_gmtoff)
        return _dt.timezone, (offset,)


LOCAL = LocalZone()

def local_zone_key():
    """The zone name of local time (from TZ, else /etc/localtime), or None."""
    name = os.environ.get("TZ", "").lstrip(":")
    if not name:
        path = os.path.realpath("/etc/localtime")
        name = path.rpartition("/zoneinfo/")[2] if "/zoneinfo/" in path else ""
    if not name:
        return None
    try:
        stdlib.module("zoneinfo").ZoneInfo(name)
    except Exception:  # not a zone name (a POSIX TZ rule, say)
        return None
    return name


def time_zone(name):
    """The tzinfo for an R time zone name (see the module's notes)."""
    if name == "":
        return LOCAL
    if name in ("UTC", "GMT", "Etc/UTC"):
        return UTC
    zoneinfo = stdlib.module("zoneinfo")
    try:
        return zoneinfo.ZoneInfo(name)
    except Exception:  # an unknown or malformed name, or no time zone data
        pass
    # Taking it as UTC would show other wall times than R does: refused.
    known = "" if zoneinfo.available_timezones() else (
        " (it has no time zone data: the tzdata package provides it)")
    raise ValueError("the time zone %r is not one this Python knows%s"
                     % (name, known))


def zone_name(tz):
    """R's name for a tzinfo: "" for local time, a zone name, or None for
    a zone without one (sent as UTC)."""
    if tz is UTC or tz is None:
        return "UTC" if tz is UTC else None
    if tz is LOCAL:
        return ""
    name = getattr(tz, "key", None)  # zoneinfo
    if not isinstance(name, str):
        name = getattr(tz, "zone", None)  # pytz
    if isinstance(name, str):
        return name
    kind = type(tz).__name__
    if kind == "tzlocal":  # dateutil's
        return ""
    if kind == "tzutc":
        return "UTC"
    filename = getattr(tz, "_filename", None)  # dateutil's tzfile
    if isinstance(filename, str) and filename:
        return filename.rpartition("zoneinfo/")[2]
    if isinstance(tz, _dt.timezone) and tz.utcoffset(None) == _dt.timedelta(0):
        return "UTC"
    return None
