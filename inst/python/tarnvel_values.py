"""Tarnvel's binary values: decode() reads a message from R, encode() writes
one for R (the format is in doc/value-format.md).

The worker loads this module at the first command that carries a value, so
an instance that never sends one never pays for it. Only the standard
library is imported here; NumPy and pandas are used for their own objects
(a value whose type comes from them, which means they are imported already)
and tried when an R array, factor or data frame arrives, which become plain
lists and dicts without them.

Missing values. An NA from R is None, in a NumPy array of doubles NaN, in
a pandas column what its dtype holds (NaN, pd.NA, NaT, None). Going to R,
None is NA and a float NaN stays NaN, except in pandas objects, where NaN,
pd.NA, NaT and None are all NA, as pandas itself takes them.

Time zones. A DATETIME whose zone is "" (R's local time) becomes a datetime
in LOCAL, a tzinfo that follows this process's local time (the TZ variable,
else the system's zone, as R reads it), so each value keeps its instant and
shows the local wall time with its own offset, summer time included; sent
back it travels with the zone "" again, as does a naive datetime, which is
taken as local time as datetime.timestamp() takes it. In a pandas column the
local zone is dateutil's tzlocal(), which pandas knows and which also goes
back as "". Any other zone is a zoneinfo.ZoneInfo ("UTC" is timezone.utc);
a zone this Python does not know becomes UTC, the same instants. A fixed
offset that has no zone name goes to R as UTC.
"""

import datetime as _dt
import math
import sys
import time
from array import array
from struct import Struct

VERSION = 1
MAX_DEPTH = 512

NULL, LOGICAL, INTEGER, DOUBLE, COMPLEX, STRING, RAW = range(7)
LIST, NAMED, ARRAY, FACTOR, DATE, DATETIME, DATAFRAME, BOXED, OBJECT = range(7, 16)

NA_INTEGER = -2 ** 31
INT32_LIMIT = 2 ** 31
_U8 = Struct("<B")
_U32 = Struct("<I")
_U64 = Struct("<Q")
_TAG_U64 = Struct("<BQ")
_BIG_ENDIAN = sys.byteorder == "big"
# Pieces at least this large are sent from their own storage, not copied
# into the message's running header bytes.
BIG_PIECE = 16 * 1024

EPOCH_DATE_ORDINAL = _dt.date(1970, 1, 1).toordinal()
UTC = _dt.timezone.utc
EPOCH = _dt.datetime(1970, 1, 1, tzinfo=UTC)
_ONE_SECOND = _dt.timedelta(seconds=1)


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
        return "tarnvel_values.LOCAL"

    def __reduce__(self):
        # Pickled (for another process, say) as the named zone of local
        # time where there is one, else as today's offset from UTC: either
        # unpickles anywhere, as this module is no importable one.
        key = local_zone_key()
        if key is not None:
            import zoneinfo
            return zoneinfo.ZoneInfo, (key,)
        offset = _dt.timedelta(seconds=time.localtime().tm_gmtoff)
        return _dt.timezone, (offset,)


def local_zone_key():
    """The zone name of local time (from TZ, else /etc/localtime), or None."""
    import os
    name = os.environ.get("TZ", "").lstrip(":")
    if not name:
        path = os.path.realpath("/etc/localtime")
        name = path.rpartition("/zoneinfo/")[2] if "/zoneinfo/" in path else ""
    if not name:
        return None
    try:
        import zoneinfo
        zoneinfo.ZoneInfo(name)
    except Exception:  # not a zone name (a POSIX TZ rule, say)
        return None
    return name


LOCAL = LocalZone()


# ---- optional libraries ----------------------------------------------------

_optional = {}


def optional(name):
    """The module `name` (numpy or pandas) when it imports, else None; tried
    once per process."""
    try:
        return _optional[name]
    except KeyError:
        pass
    try:
        module = __import__(name)
    except ImportError:
        module = None
    _optional[name] = module
    return module


def _loaded(name):
    """`name` if it is imported already: a value of one of its types can
    only exist then."""
    return sys.modules.get(name)


# ---- decoding --------------------------------------------------------------

class Vector:
    """An atomic vector as it lies in the message: its data is a view of the
    message, NA positions a list."""
    __slots__ = ("tag", "n", "data", "nas")

    def __init__(self, tag, n, data, nas):
        self.tag, self.n, self.data, self.nas = tag, n, data, nas


def _numbers(code, data):
    values = array(code)
    values.frombytes(data)
    if _BIG_ENDIAN:
        values.byteswap()
    return values


class Reader:
    def __init__(self, buffer):
        view = memoryview(buffer)
        if view.format != "B" or view.ndim != 1:
            view = view.cast("B")
        self.view = view
        self.size = len(view)
        self.pos = 0

    # -- primitives ------------------------------------------------------
    def fail(self, message, at=None):
        raise ValueError("malformed value message at byte %d: %s"
                         % (self.pos if at is None else at, message))

    def need(self, count):
        if count > self.size - self.pos:
            self.fail("%d more bytes expected, %d left" % (count, self.size - self.pos))

    def u8(self):
        self.need(1)
        value = self.view[self.pos]
        self.pos += 1
        return value

    def u32(self):
        self.need(4)
        value = _U32.unpack_from(self.view, self.pos)[0]
        self.pos += 4
        return value

    def u64(self):
        self.need(8)
        value = _U64.unpack_from(self.view, self.pos)[0]
        self.pos += 8
        return value

    def take(self, count):
        self.need(count)
        start = self.pos
        self.pos += count
        return self.view[start:self.pos]

    def count(self, least_bytes_each):
        """A u64 element count, refused when the message cannot hold that
        many elements of least_bytes_each bytes."""
        at = self.pos
        n = self.u64()
        if least_bytes_each and n > (self.size - self.pos) // least_bytes_each:
            self.fail("count %d is larger than the message can hold" % n, at)
        return n

    def text(self):
        data = self.take(self.count(0))
        return decode_text(data)

    def version(self):
        version = self.u8()
        if version != VERSION:
            self.fail("version %d, not %d" % (version, VERSION), 0)

    def trailer(self):
        """The warnings (a sender's; Python has no use for them) and the
        end of the message."""
        for _ in range(self.u32()):
            self.text()
        if self.pos != self.size:
            self.fail("%d bytes after the end of the message" % (self.size - self.pos))

    # -- vectors -----------------------------------------------------------
    def vector_body(self, tag):
        at = self.pos
        if tag == RAW:
            n = self.count(1)
            return Vector(RAW, n, self.take(n), ())
        if tag == STRING:
            n = self.count(0)
            size_at = self.pos
            size = self.u64()
            if n == 0 and size:
                self.fail("an empty STRING has %d data bytes" % size, size_at)
            if n > size + 1:
                self.fail("%d strings cannot fit in %d bytes" % (n, size), at)
            data = self.take(size)
        else:
            width = 16 if tag == COMPLEX else 8 if tag == DOUBLE else 4
            n = self.count(width)
            data = self.take(n * width)
        nas = self.na_positions(n)
        return Vector(tag, n, data, nas)

    def na_positions(self, n):
        at = self.pos
        k = self.count(8)
        if not k:
            return ()
        if k > n:
            self.fail("%d NA positions for %d elements" % (k, n), at)
        positions = _numbers("Q", self.take(8 * k)).tolist()
        if positions[-1] >= n:
            self.fail("NA position %d is not below %d" % (positions[-1], n), at)
        if k > 1 and not all(map(int.__lt__, positions, positions[1:])):
            self.fail("NA positions are not strictly ascending", at)
        return positions

    def vector(self, what, tags=(LOGICAL, INTEGER, DOUBLE, COMPLEX, STRING, RAW)):
        at = self.pos
        tag = self.u8()
        if tag not in tags:
            self.fail("%s expected, tag 0x%02X found" % (what, tag), at)
        return self.vector_body(tag)

    def string_vector(self, what):
        return self.vector(what, (STRING,))

    # -- values ------------------------------------------------------------
    def value(self, depth=1):
        at = self.pos
        if depth > MAX_DEPTH:
            self.fail("values nest deeper than %d levels" % MAX_DEPTH, at)
        tag = self.u8()
        if NULL < tag <= RAW:
            return vector_value(self.vector_body(tag), self, at)
        if tag == NULL:
            return None
        if tag == LIST:
            n = self.count(1)
            return [self.value(depth + 1) for _ in range(n)]
        if tag == NAMED:
            names = strings(self.string_vector("the names of a NAMED"), self, at)
            inner_at = self.pos
            inner = self.u8()
            if inner == LIST:
                n = self.count(1)
                if n != len(names):
                    self.fail("%d names for %d elements" % (len(names), n), inner_at)
                items = [self.value(depth + 1) for _ in range(n)]
            elif NULL < inner <= RAW:
                vector = self.vector_body(inner)
                if vector.n != len(names):
                    self.fail("%d names for %d elements" % (len(names), vector.n), inner_at)
                items = vector_list(vector, self, inner_at)
            else:
                self.fail("a LIST or an atomic vector expected, tag 0x%02X found"
                          % inner, inner_at)
            return named_dict(names, items, self, at)
        if tag == BOXED:
            # R's I(): a vector of one element stays a list of one.
            self.need(1)
            inner_at = self.pos
            inner = self.view[inner_at]
            if NULL < inner < RAW:
                self.pos += 1
                return vector_list(self.vector_body(inner), self, inner_at)
            if inner == DATE:
                self.pos += 1
                return date_list(self.vector("the DOUBLE of a DATE", (DOUBLE,)),
                                 self, inner_at)
            if inner == DATETIME:
                self.pos += 1
                zone, seconds = self.datetime_parts()
                return datetime_list(zone, seconds, self, inner_at)
            return self.value(depth + 1)
        if tag == ARRAY:
            return self.array(at)
        if tag == FACTOR:
            ordered, levels, codes = self.factor_parts(at)
            pandas = optional("pandas")
            if pandas is not None:
                return categorical(pandas, ordered, levels, codes, self, at)
            return factor_labels(levels, codes)
        if tag == DATE:
            days = self.vector("the DOUBLE of a DATE", (DOUBLE,))
            dates = date_list(days, self, at)
            return dates[0] if days.n == 1 else dates
        if tag == DATETIME:
            zone, seconds = self.datetime_parts()
            values = datetime_list(zone, seconds, self, at)
            return values[0] if seconds.n == 1 else values
        if tag == DATAFRAME:
            return self.dataframe(at)
        if tag == OBJECT:
            self.fail("an OBJECT is never sent to Python", at)
        self.fail("unknown tag 0x%02X" % tag, at)

    def factor_parts(self, at):
        ordered = self.u8()
        if ordered > 1:
            self.fail("ordered flag %d is neither 0 nor 1" % ordered, self.pos - 1)
        levels_at = self.pos
        levels = self.string_vector("the levels of a FACTOR")
        if levels.nas:
            self.fail("a level is NA", levels_at)
        codes_at = self.pos
        codes = self.vector("the codes of a FACTOR", (INTEGER,))
        numbers = _numbers("i", codes.data)
        for i in codes.nas:
            numbers[i] = 1
        if codes.n and (min(numbers) < 1 or max(numbers) > levels.n):
            self.fail("a code is outside 1 to %d" % levels.n, codes_at)
        return ordered, strings(levels, self, levels_at), (numbers, codes.nas)

    def datetime_parts(self):
        zone = self.text()
        seconds = self.vector("the DOUBLE of a DATETIME", (DOUBLE,))
        return zone, seconds

    def array(self, at):
        d = self.u32()
        if d < 1:
            self.fail("an ARRAY has no extents", at)
        self.need(8 * d)
        extents = _numbers("Q", self.take(8 * d)).tolist()
        total = 1
        for extent in extents:
            total *= extent
        vector_at = self.pos
        vector = self.vector("the elements of an ARRAY")
        if vector.n != total:
            self.fail("%d elements for extents %s" % (vector.n, extents), vector_at)
        numpy = optional("numpy")
        if numpy is not None:
            return numpy_array(numpy, vector, extents, self, vector_at)
        return nested_lists(vector_list(vector, self, vector_at), extents)

    def column(self, rows):
        at = self.pos
        tag = self.u8()
        if NULL < tag <= RAW:
            column = (tag, self.vector_body(tag))
            n = column[1].n
        elif tag == FACTOR:
            column = (tag, self.factor_parts(at))
            n = len(column[1][2][0])
        elif tag == DATE:
            column = (tag, self.vector("the DOUBLE of a DATE", (DOUBLE,)))
            n = column[1].n
        elif tag == DATETIME:
            column = (tag, self.datetime_parts())
            n = column[1][1].n
        else:
            self.fail("a column must be an atomic vector, FACTOR, DATE or "
                      "DATETIME, tag 0x%02X found" % tag, at)
        if n != rows:
            self.fail("a column of %d elements in a frame of %d rows" % (n, rows), at)
        return column + (at,)

    def dataframe(self, at):
        c = self.count(1)
        rows = self.u64()
        names = strings(self.string_vector("the column names of a DATAFRAME"), self, at)
        if len(names) != c:
            self.fail("%d column names for %d columns" % (len(names), c), at)
        columns = [self.column(rows) for _ in range(c)]
        flag_at = self.pos
        flag = self.u8()
        row_names = None
        if flag == 1:
            row_at = self.pos
            row_names = strings(self.string_vector("the row names of a DATAFRAME"),
                                self, row_at)
            if len(row_names) != rows:
                self.fail("%d row names for %d rows" % (len(row_names), rows), row_at)
        elif flag != 0:
            self.fail("row names flag %d is neither 0 nor 1" % flag, flag_at)
        pandas = optional("pandas")
        if pandas is not None:
            return pandas_frame(pandas, names, columns, rows, row_names, self)
        frame = {}
        for name, column in zip(names, columns):
            if name in frame:
                self.fail("the column name %r repeats" % name, column[-1])
            frame[name] = column_list(column, self)
        return frame


def decode_text(data):
    """UTF-8 from R as str; bytes that are not UTF-8 become lone surrogates
    and go back as the same bytes."""
    return str(data, "utf-8", "surrogateescape")


def strings(vector, reader, at):
    """The elements of a STRING vector as a list of str (NA: None)."""
    if vector.n == 0:
        return []
    text = decode_text(vector.data)
    values = [text] if vector.n == 1 and "\0" not in text else text.split("\0")
    if len(values) != vector.n:
        reader.fail("%d strings expected, %d found" % (vector.n, len(values)), at)
    for i in vector.nas:
        values[i] = None
    return values


def vector_list(vector, reader, at):
    """Every element of an atomic vector, NA as None: a list (bytes for
    RAW)."""
    tag = vector.tag
    if tag == DOUBLE:
        values = _numbers("d", vector.data).tolist()
    elif tag == INTEGER:
        values = _numbers("i", vector.data).tolist()
    elif tag == LOGICAL:
        values = list(map(bool, _numbers("i", vector.data)))
    elif tag == STRING:
        return strings(vector, reader, at)
    elif tag == COMPLEX:
        parts = _numbers("d", vector.data)
        values = list(map(complex, parts[0::2], parts[1::2]))
    else:
        return bytes(vector.data)
    for i in vector.nas:
        values[i] = None
    return values


def vector_value(vector, reader, at):
    if vector.tag == RAW:
        return bytes(vector.data)
    values = vector_list(vector, reader, at)
    return values[0] if vector.n == 1 else values


def named_dict(names, items, reader, at):
    result = dict(zip(names, items))
    if len(result) != len(names):
        seen = set()
        for name in names:
            if name in seen:
                reader.fail("the name %r repeats, and a dict holds each key once"
                            % name, at)
            seen.add(name)
    return result


def nested_lists(flat, extents):
    """Column-major elements as nested lists: x[i][j] is element [i+1, j+1]."""
    strides = [1]
    for extent in extents[:-1]:
        strides.append(strides[-1] * extent)
    last = len(extents) - 1

    def build(offset, level):
        stride, extent = strides[level], extents[level]
        if level == last:
            return flat[offset:offset + stride * extent:stride] if extent else []
        return [build(offset + stride * i, level + 1) for i in range(extent)]

    return build(0, 0)


def numpy_array(numpy, vector, extents, reader, at):
    tag = vector.tag
    shape = tuple(extents)
    if tag == STRING:
        values = strings(vector, reader, at)
        dtype = object if vector.nas else str
        flat = numpy.array(values, dtype=dtype) if values else numpy.array([], dtype=dtype)
        return flat.reshape(shape, order="F")
    if tag in (LOGICAL, INTEGER) and vector.nas:
        values = vector_list(vector, reader, at)
        flat = numpy.empty(len(values), dtype=object)
        flat[:] = values
        return flat.reshape(shape, order="F")
    dtype = {LOGICAL: "<i4", INTEGER: "<i4", DOUBLE: "<f8", COMPLEX: "<c16",
             RAW: "u1"}[tag]
    flat = numpy.frombuffer(vector.data, dtype=dtype)
    if tag == LOGICAL:
        flat = flat != 0
    else:
        flat = flat.astype(dtype[1:] if tag != RAW else "u1")  # a copy, native order
        if vector.nas:
            flat[vector.nas] = numpy.nan if tag == DOUBLE else complex(numpy.nan, numpy.nan)
    return flat.reshape(shape, order="F")


def factor_labels(levels, codes):
    numbers, nas = codes
    labels = [None] + levels
    values = [labels[code] for code in numbers]
    for i in nas:
        values[i] = None
    return values


def categorical(pandas, ordered, levels, codes, reader, at):
    numbers, nas = codes
    zero_based = [code - 1 for code in numbers]
    for i in nas:
        zero_based[i] = -1
    numpy = optional("numpy")
    try:
        return pandas.Categorical.from_codes(
            numpy.array(zero_based, dtype="int32"),
            categories=pandas.Index(levels, dtype=object), ordered=bool(ordered))
    except ValueError as exc:
        reader.fail("the levels of a FACTOR: %s" % exc, at)


def _day(days):
    if days != days or days in (math.inf, -math.inf):
        return None
    return _dt.date.fromordinal(EPOCH_DATE_ORDINAL + math.floor(days))


def date_list(days, reader, at):
    values = _numbers("d", days.data).tolist()
    try:
        dates = list(map(_day, values))
    except (ValueError, OverflowError):
        reader.fail("a DATE outside the years 1 to 9999", at)
    for i in days.nas:
        dates[i] = None
    return dates


def time_zone(name):
    """The tzinfo for an R time zone name (see the module's notes)."""
    if name == "":
        return LOCAL
    if name in ("UTC", "GMT", "Etc/UTC"):
        return UTC
    try:
        import zoneinfo
        return zoneinfo.ZoneInfo(name)
    except Exception:  # an unknown or malformed name, or no time zone data
        return UTC


def datetime_list(zone, seconds, reader, at):
    tz = time_zone(zone)
    values = _numbers("d", seconds.data).tolist()
    result = []
    append = result.append
    delta = _dt.timedelta
    try:
        for value in values:
            if value != value or value in (math.inf, -math.inf):
                append(None)
            else:
                append((EPOCH + delta(seconds=value)).astimezone(tz))
    except (OverflowError, ValueError):
        reader.fail("a DATETIME outside the years 1 to 9999", at)
    for i in seconds.nas:
        result[i] = None
    return result


def column_list(column, reader):
    """A data frame column as a plain list."""
    tag, parts, at = column
    if tag == FACTOR:
        return factor_labels(parts[1], parts[2])
    if tag == DATE:
        return date_list(parts, reader, at)
    if tag == DATETIME:
        return datetime_list(parts[0], parts[1], reader, at)
    values = vector_list(parts, reader, at)
    return list(values) if tag == RAW else values


def finite_stamps(numpy, vector):
    """The doubles of a DATE or DATETIME as a NumPy array with every NA,
    NaN and infinity made 0, and where those were. R's NA is a signalling
    NaN, which NumPy would warn about: the tests are made without."""
    stamps = numpy.frombuffer(vector.data, dtype="<f8").astype("f8")
    with numpy.errstate(invalid="ignore"):
        missing = ~numpy.isfinite(stamps)
    if vector.nas:
        missing[vector.nas] = True
    stamps[missing] = 0
    return stamps, missing


_FIRST_DAY = _dt.date.min.toordinal() - EPOCH_DATE_ORDINAL
_LAST_DAY = _dt.date.max.toordinal() - EPOCH_DATE_ORDINAL


def date_objects(numpy, days, reader, at):
    """A DATE column for pandas: an object array of datetime.date, None for
    NA, as a lone DATE is a datetime.date. datetime64 would make it a
    column of times (which go back to R as POSIXct) and cut it to pandas'
    years 1677 to 2262."""
    stamps, missing = finite_stamps(numpy, days)
    whole = numpy.floor(stamps)
    if ((whole < _FIRST_DAY) | (whole > _LAST_DAY)).any():
        reader.fail("a DATE outside the years 1 to 9999", at)
    ticks = whole.astype("i8")
    ticks[missing] = numpy.iinfo("i8").min  # NaT, which becomes None
    return ticks.view("M8[D]").astype(object)


def pandas_column(pandas, column, reader):
    numpy = optional("numpy")
    tag, parts, at = column
    if tag == FACTOR:
        return categorical(pandas, *parts, reader, at)
    if tag == DATE:
        return date_objects(numpy, parts, reader, at)
    if tag == DATETIME:
        vector = parts[1]
        stamps, missing = finite_stamps(numpy, vector)
        # Whole seconds, then the fraction to the microsecond, as the
        # datetime of a single value has it: a double holds no more.
        whole = numpy.floor(stamps)
        fraction = numpy.round((stamps - whole) * 1e6) * 1000
        if (numpy.abs(whole) >= 2.0 ** 63 / 1e9 - 1).any():
            reader.fail("a DATETIME outside pandas' range of years 1677 to 2262", at)
        ticks = whole.astype("i8") * 10 ** 9 + fraction.astype("i8")
        ticks[missing] = numpy.iinfo("i8").min  # NaT
        values = ticks.view("M8[ns]")
        zone = parts[0]
        if zone == "":
            from dateutil.tz import tzlocal
            tz = tzlocal()
        else:
            tz = time_zone(zone)
        return pandas.DatetimeIndex(values).tz_localize("UTC").tz_convert(tz)
    vector = parts
    if tag == STRING:
        values = numpy.empty(vector.n, dtype=object)
        values[:] = strings(vector, reader, at)
        return values
    if tag == RAW:
        return numpy.frombuffer(vector.data, dtype="u1").copy()
    dtype = {LOGICAL: "<i4", INTEGER: "<i4", DOUBLE: "<f8", COMPLEX: "<c16"}[tag]
    values = numpy.frombuffer(vector.data, dtype=dtype).astype(dtype[1:])
    if tag == LOGICAL:
        values = values != 0
    if not vector.nas:
        return values
    if tag in (DOUBLE, COMPLEX):
        values[vector.nas] = numpy.nan
        return values
    mask = numpy.zeros(vector.n, dtype=bool)
    mask[vector.nas] = True
    if tag == LOGICAL:
        values[mask] = False
        return pandas.arrays.BooleanArray(values, mask)
    values[mask] = 0
    return pandas.arrays.IntegerArray(values, mask)


def pandas_frame(pandas, names, columns, rows, row_names, reader):
    index = (pandas.RangeIndex(rows) if row_names is None
             else pandas.Index(row_names, dtype=object))
    if columns and all(tag == DOUBLE for tag, _, _ in columns):
        # All doubles: pandas keeps them as one block, so they are copied
        # into it once, instead of into a column each and then together.
        numpy = optional("numpy")
        block = numpy.empty((len(columns), rows), dtype="f8")
        for i, (_, vector, _) in enumerate(columns):
            block[i] = numpy.frombuffer(vector.data, dtype="<f8")
            if vector.nas:
                block[i, vector.nas] = numpy.nan
        frame = pandas.DataFrame(block.T, index=index, copy=False)
        frame.columns = pandas.Index(names, dtype=object)
        return frame
    data = {i: pandas_column(pandas, column, reader)
            for i, column in enumerate(columns)}
    frame = pandas.DataFrame(data, index=index)
    if data:
        frame.columns = pandas.Index(names, dtype=object)
    return frame


# Frames that reading or writing MAX_DEPTH levels may take, a few for each
# level, and room for the caller's.
_FRAMES = 4 * MAX_DEPTH + 500


def deep_enough(function):
    """function, run with a recursion limit that lets it reach MAX_DEPTH
    levels of nesting: a deeper value is refused by the depth check, never
    cut short by a RecursionError. The limit is put back after."""
    def run(*args, **kwargs):
        limit = sys.getrecursionlimit()
        if limit >= _FRAMES:
            return function(*args, **kwargs)
        sys.setrecursionlimit(_FRAMES)
        try:
            return function(*args, **kwargs)
        finally:
            sys.setrecursionlimit(limit)
    run.__name__, run.__doc__ = function.__name__, function.__doc__
    return run


def decode(buffer):
    """The Python value of a message (bytes-like). ValueError, with the
    byte offset, for a message that breaks the format."""
    view = memoryview(buffer)
    if view.format == "B" and view.ndim == 1:
        value = _plain_vector(view)
        if value is not _NOT_PLAIN:
            return value
    return _decode(view)


@deep_enough
def _decode(buffer):
    reader = Reader(buffer)
    reader.version()
    value = reader.value()
    reader.trailer()
    return value


# The message most requests carry: one LOGICAL, INTEGER, DOUBLE or STRING
# without NA and without warnings (version, tag, n, the data, 12 zero
# bytes). It is read here in a few steps; any other message, and any
# message that breaks the format, goes to the Reader, which says where.
_VECTOR_HEAD = Struct("<BBQ")
_PLAIN_END = bytes(12)  # no NA positions, no warnings
_PLAIN_CODES = {LOGICAL: "i", INTEGER: "i", DOUBLE: "d"}
_NOT_PLAIN = object()


def _plain_vector(view):
    size = len(view)
    if size < 22 or view[size - 12:] != _PLAIN_END:
        return _NOT_PLAIN
    version, tag, n = _VECTOR_HEAD.unpack_from(view)
    if version != VERSION:
        return _NOT_PLAIN
    code = _PLAIN_CODES.get(tag)
    if code is not None:
        width = 8 if tag == DOUBLE else 4
        if size != 22 + n * width:
            return _NOT_PLAIN
        values = _numbers(code, view[10:size - 12])
        if tag == LOGICAL:
            values = list(map(bool, values))
        return values[0] if n == 1 else (values if tag == LOGICAL else values.tolist())
    if tag != STRING or size < 30:
        return _NOT_PLAIN
    length = _U64.unpack_from(view, 10)[0]
    if size != 30 + length or not n or n > length + 1:
        return _NOT_PLAIN
    text = decode_text(view[18:18 + length])
    if n == 1:
        return _NOT_PLAIN if "\0" in text else text
    values = text.split("\0")
    return values if len(values) == n else _NOT_PLAIN


@deep_enough
def decode_arguments(buffer):
    """(args, kwargs) of a call's argument message: a LIST of positional
    arguments, or a NAMED of a LIST whose empty names are positional."""
    reader = Reader(buffer)
    reader.version()
    at = reader.pos
    tag = reader.u8()
    args, kwargs = [], {}
    if tag == LIST:
        n = reader.count(1)
        args = [reader.value(2) for _ in range(n)]
    elif tag == NAMED:
        names = strings(reader.string_vector("the argument names"), reader, at)
        list_at = reader.pos
        if reader.u8() != LIST:
            reader.fail("the arguments of a call must be a LIST", list_at)
        n = reader.count(1)
        if n != len(names):
            reader.fail("%d names for %d arguments" % (len(names), n), list_at)
        for name in names:
            value = reader.value(2)
            if not name:  # "" or NA: positional
                args.append(value)
            elif name in kwargs:
                raise TypeError("keyword argument '%s' given more than once" % name)
            else:
                kwargs[name] = value
    elif tag != NULL:
        reader.fail("the arguments of a call must be a LIST or a NAMED LIST", at)
    reader.trailer()
    return args, kwargs


# ---- encoding --------------------------------------------------------------

class EncodeError(ValueError):
    """A value, or a part of one, that R cannot hold; the text says where."""


_NONE_TYPE = type(None)
_FLOAT_LIMIT = 2 ** 53
_NO_NAS = _U64.pack(0)
# Kinds of scalar a sequence may be made of, by exact type; other types are
# classified by kind_of().
_KINDS = {bool: "b", int: "i", float: "f", complex: "c", str: "s",
          _dt.date: "d", _dt.datetime: "t"}
# What sequences of scalars of these kinds become.
_ATOMIC = {frozenset("b"): "b", frozenset("i"): "i", frozenset("f"): "f",
           frozenset("if"): "f", frozenset("c"): "c", frozenset("ic"): "c",
           frozenset("fc"): "c", frozenset("ifc"): "c", frozenset("s"): "s",
           frozenset("d"): "d", frozenset("t"): "t"}
# The placeholder an NA element takes in the data of each kind.
_FILL = {"b": False, "i": 0, "f": 0.0, "c": 0j, "s": "", "d": _dt.date(1970, 1, 1),
         "t": EPOCH}


def none_positions(values):
    """The positions of None in a list, found at C speed (NA are few)."""
    positions = []
    i = -1
    find = values.index
    try:
        while True:
            i = find(None, i + 1)
            positions.append(i)
    except ValueError:
        return positions


def kind_of(kind):
    """The scalar kind of a type that is not one of _KINDS: subclasses, and
    NumPy's scalar types. None for anything else."""
    numpy = _loaded("numpy")
    if numpy is not None and issubclass(kind, numpy.generic):
        for base, letter in ((numpy.bool_, "b"), (numpy.integer, "i"),
                             (numpy.floating, "f"), (numpy.complexfloating, "c"),
                             (numpy.str_, "s")):
            if issubclass(kind, base):
                return letter
        return None
    for base in (bool, int, float, complex, str, _dt.datetime, _dt.date):
        if issubclass(kind, base):
            return _KINDS[base]
    return None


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


def datetime_zone(value):
    if value.tzinfo is None or value.utcoffset() is None:
        return ""  # naive: local time
    name = zone_name(value.tzinfo)
    return "UTC" if name is None else name


def datetime_seconds(value):
    if value.tzinfo is None or value.utcoffset() is None:
        return value.timestamp()
    return (value - EPOCH) / _ONE_SECOND


class Writer:
    """Builds one message: small parts gather in `head`, large buffers stay
    pieces of their own."""

    def __init__(self, root, str_view=None):
        self.pieces = []
        self.head = bytearray()
        self.warnings = []
        self.root = root
        self.path = []
        self.str_view = str_view

    # -- output ------------------------------------------------------------
    def big(self, data):
        view = memoryview(data)
        if view.format != "B" or view.ndim != 1:
            view = view.cast("B") if view.c_contiguous else memoryview(view.tobytes())
        if len(view) < BIG_PIECE:
            self.head += view
        else:
            if self.head:
                self.pieces.append(self.head)
                self.head = bytearray()
            self.pieces.append(view)

    def where(self, key=None):
        path = self.path if key is None else self.path + [key]
        return self.root + "".join("[%r]" % part for part in path)

    def fail(self, message, key=None):
        raise EncodeError("%s: %s" % (self.where(key), message))

    def warn(self, message, key=None):
        self.warnings.append("%s: %s" % (self.where(key), message))

    def finish(self):
        head = self.head
        head += _U32.pack(len(self.warnings))
        for warning in self.warnings:
            data = warning.replace("\0", "\\x00").encode("utf-8", "surrogateescape")
            head += _U64.pack(len(data))
            head += data
        self.pieces.append(head)
        return self.pieces, sum(map(len, self.pieces))

    def nas(self, positions):
        if positions is None or not len(positions):
            self.head += _NO_NAS
            return
        self.head += _U64.pack(len(positions))
        if hasattr(positions, "astype"):  # a NumPy array
            self.big(positions.astype("<u8"))
            return
        data = array("Q", positions)
        if _BIG_ENDIAN:
            data.byteswap()
        self.big(data)

    def numbers(self, tag, n, data, positions=None):
        """A LOGICAL, INTEGER, DOUBLE or COMPLEX whose data is `data`, an
        array (or buffer) in the machine's order."""
        self.head += _TAG_U64.pack(tag, n)
        if _BIG_ENDIAN and isinstance(data, array):
            data = array(data.typecode, data)
            data.byteswap()
        self.big(data)
        self.nas(positions)

    def strings(self, values, positions=None, key_of=None):
        """A STRING of `values` (str, an NA as ""). key_of(i) gives the path
        of element i for an error."""
        n = len(values)
        self.head += _TAG_U64.pack(STRING, n)
        joined = values[0] if n == 1 else "\0".join(values)
        if n and ("\0" in joined if n == 1 else joined.count("\0") != n - 1):
            for i, text in enumerate(values):
                if "\0" in text:
                    self.fail("str with an embedded NUL cannot be sent to R",
                              key_of(i) if key_of else (i if n > 1 else None))
        data = None
        if (self.str_view is not None and len(joined) >= BIG_PIECE
                and type(joined) is str and joined.isascii()):
            data = self.str_view(joined)
        if data is None:
            try:
                data = joined.encode("utf-8", "surrogateescape")
            except UnicodeEncodeError:
                for i, text in enumerate(values):
                    try:
                        text.encode("utf-8", "surrogateescape")
                    except UnicodeEncodeError:
                        self.fail("str with a lone surrogate is not UTF-8",
                                  key_of(i) if key_of else (i if n > 1 else None))
                raise
        self.head += _U64.pack(len(data))
        self.big(data)
        self.nas(positions)

    # -- values --------------------------------------------------------------
    def value(self, value, depth=1):
        if depth > MAX_DEPTH:
            self.fail("nested deeper than %d levels (a list that holds itself?)"
                      % MAX_DEPTH)
        kind = type(value)
        if kind is float:
            self.numbers(DOUBLE, 1, array("d", (value,)))
        elif kind is str:
            self.strings((value,))
        elif kind is int:
            self.integer(value)
        elif value is None:
            self.head.append(NULL)
        elif kind is bool:
            self.numbers(LOGICAL, 1, array("i", (value,)))
        elif kind is list or kind is tuple:
            self.sequence(value, depth)
        elif kind is dict:
            self.mapping(value, depth)
        elif kind in (bytes, bytearray, memoryview):
            self.raw(value)
        else:
            self.other(value, depth)

    def integer(self, value):
        if -INT32_LIMIT < value < INT32_LIMIT:
            self.numbers(INTEGER, 1, array("i", (value,)))
        else:
            self.numbers(DOUBLE, 1, array("d", (self.as_double(value),)))

    def as_double(self, value, key=None):
        """An int beyond 32 bits as the double R gets, with a warning when
        that double is not the int."""
        try:
            number = float(value)
        except OverflowError:
            self.fail("integer %d is too large for a double" % value, key)
        if number != value:
            self.warn("integer %d cannot be represented exactly as a double"
                      % value, key)
        return number

    def raw(self, value):
        view = memoryview(value)
        self.head += _TAG_U64.pack(RAW, view.nbytes)
        self.big(view)

    def other(self, value, depth):
        module = type(value).__module__
        if module.startswith("numpy") and _loaded("numpy"):
            return self.numpy_value(value, depth)
        if module.startswith("pandas") and _loaded("pandas"):
            if self.pandas_value(value, depth):
                return
        kind = kind_of(type(value))
        if kind is not None:
            if not self.atomic([value], kind):
                self.object(value)
        elif isinstance(value, (list, tuple)):
            self.sequence(value, depth)
        elif isinstance(value, dict):
            self.mapping(value, depth)
        elif isinstance(value, (bytes, bytearray, memoryview)):
            self.raw(value)
        else:
            self.object(value)

    def object(self, value):
        kind = type(value)
        name = "%s.%s" % (kind.__module__, kind.__qualname__)
        for text in (name, str(value)):
            data = text.replace("\0", "\\x00").encode("utf-8", "surrogateescape")
            if text is name:
                self.head.append(OBJECT)
            self.head += _U64.pack(len(data))
            self.big(data)

    def sequence(self, values, depth):
        if values and self.atomic_sequence(values):
            return
        self.head += _TAG_U64.pack(LIST, len(values))
        path = self.path
        for i, item in enumerate(values):
            path.append(i)
            self.value(item, depth + 1)
            path.pop()

    def atomic(self, values, kind, none=False, ints=True):
        """An atomic vector of scalars of one kind (None for NA). False when
        they are not fit for one after all."""
        positions = None
        if kind == "t":
            zones = {datetime_zone(item) for item in values if item is not None}
        if none:
            positions = none_positions(values)
            fill = _FILL[kind]
            values = list(values)
            for i in positions:
                values[i] = fill
        n = len(values)
        if kind == "f":
            try:
                if type(values) is list:
                    data = array("d")
                    data.fromlist(values)  # a little quicker than array("d", values)
                else:
                    data = array("d", values)
            except OverflowError:
                data = array("d", [self.as_double(item, i) for i, item in enumerate(values)])
            else:
                if ints:
                    self.check_exact(values)
            self.numbers(DOUBLE, n, data, positions)
        elif kind == "i":
            try:
                data = array("i", values)
                fits = NA_INTEGER not in data
            except OverflowError:
                fits = False
            if fits:
                self.numbers(INTEGER, n, data, positions)
            else:
                data = array("d", [self.as_double(item, i if n > 1 else None)
                                   for i, item in enumerate(values)])
                self.numbers(DOUBLE, n, data, positions)
        elif kind == "b":
            self.numbers(LOGICAL, n, array("i", [1 if item else 0 for item in values]),
                         positions)
        elif kind == "s":
            self.strings(values, positions)
        elif kind == "c":
            parts = array("d")
            for item in values:
                item = complex(item)
                parts.append(item.real)
                parts.append(item.imag)
            self.numbers(COMPLEX, n, parts, positions)
        elif kind == "d":
            self.head.append(DATE)
            self.numbers(DOUBLE, n, array("d", [item.toordinal() - EPOCH_DATE_ORDINAL
                                                for item in values]), positions)
        elif kind == "t":
            zone = zones.pop() if len(zones) == 1 else "UTC"
            self.head.append(DATETIME)
            self.text(zone)
            self.numbers(DOUBLE, n, array("d", map(datetime_seconds, values)),
                         positions)
        else:
            return False
        return True

    def check_exact(self, values):
        """Warn about ints among doubles that a double cannot hold."""
        for i, item in enumerate(values):
            if type(item) is not float and not -_FLOAT_LIMIT <= item <= _FLOAT_LIMIT:
                if float(item) != item:
                    self.as_double(item, i if len(values) > 1 else None)

    def text(self, text):
        data = text.encode("utf-8", "surrogateescape")
        self.head += _U64.pack(len(data))
        self.head += data

    def mapping(self, value, depth):
        names = []
        renamed = []
        for key in value:
            if type(key) is str:
                names.append(key)
            else:
                text = str(key)
                names.append(text)
                renamed.append("%r as %r" % (key, text))
        if renamed:
            self.warn("dict keys that are not str were sent as their str(): %s"
                      % ", ".join(renamed[:5]) + (", ..." if len(renamed) > 5 else ""))
        self.head.append(NAMED)
        keys = list(value)
        self.strings(names, key_of=keys.__getitem__)
        self.head += _TAG_U64.pack(LIST, len(value))
        path = self.path
        for key, item in value.items():
            path.append(key)
            self.value(item, depth + 1)
            path.pop()


    # -- NumPy ---------------------------------------------------------------
    def numpy_value(self, value, depth):
        numpy = _loaded("numpy")
        if isinstance(value, numpy.generic):
            if not self.numpy_atomic(numpy, numpy.asarray(value).reshape(1)):
                self.object(value)
            return
        if not isinstance(value, numpy.ndarray):
            return self.object(value)
        positions = None
        masked = value
        if isinstance(value, numpy.ma.MaskedArray):
            mask = numpy.ma.getmaskarray(value).ravel(order="F")
            positions = numpy.flatnonzero(mask)
            value = value.data
        if value.ndim == 0:
            return self.value(None if positions is not None and len(positions)
                              else value[()], depth)
        if value.ndim == 1:
            if not self.numpy_atomic(numpy, value, positions):
                self.sequence(self.masked_list(value, positions), depth)
            return
        # ARRAY: the header, then the elements in column-major order; an
        # object array whose elements are no atomic vector goes as nested lists.
        mark = len(self.head), len(self.pieces)
        self.head.append(ARRAY)
        self.head += _U32.pack(value.ndim)
        for extent in value.shape:
            self.head += _U64.pack(extent)
        flat = value.ravel(order="F")
        if self.numpy_atomic(numpy, flat, positions):
            return
        if flat.dtype.kind == "O":
            elements = self.masked_list(flat, positions)
            if self.atomic_sequence(elements):
                return
        del self.head[mark[0]:]
        del self.pieces[mark[1]:]
        if positions is not None and len(positions):
            value = value.astype(object)
            value[numpy.ma.getmaskarray(masked)] = None
        self.sequence(value.tolist(), depth)

    @staticmethod
    def masked_list(values, positions):
        if positions is None or not len(positions):
            return values.tolist() if hasattr(values, "tolist") else values
        items = values.tolist()
        for i in positions.tolist():
            items[i] = None
        return items

    def atomic_sequence(self, values):
        """An atomic vector of a list of scalars, if it is one."""
        kinds = set(map(type, values))
        none = _NONE_TYPE in kinds
        kinds.discard(_NONE_TYPE)
        letters = {_KINDS.get(kind) or kind_of(kind) for kind in kinds}
        atomic = _ATOMIC.get(frozenset(letters)) if None not in letters else None
        return atomic is not None and self.atomic(values, atomic, none,
                                                      "i" in letters)

    def numpy_atomic(self, numpy, values, positions=None):
        """A 1-d NumPy array (a view in column-major order) as an atomic
        vector, its buffer sent as it is where its type is R's. False for
        types that have no vector form (objects, bytes, timedeltas)."""
        dtype = values.dtype
        kind = dtype.kind
        n = len(values)
        if kind == "b":
            self.numbers(LOGICAL, n, values.astype("<i4"), positions)
        elif kind in "iu":
            small = dtype.itemsize < 4 or (kind == "i" and dtype.itemsize == 4)
            if n and (not small or kind == "i"):
                low, high = values.min(), values.max()
                if positions is not None and len(positions):
                    kept = numpy.ones(n, dtype=bool)
                    kept[positions] = False
                    low = values[kept].min() if kept.any() else 0
                    high = values[kept].max() if kept.any() else 0
                fits = NA_INTEGER < int(low) and int(high) < INT32_LIMIT
            else:
                fits = True
            if fits:
                self.numbers(INTEGER, n, numpy.ascontiguousarray(values, dtype="<i4"),
                             positions)
            else:
                doubles = numpy.ascontiguousarray(values, dtype="<f8")
                self.check_exact_array(numpy, values, doubles)
                self.numbers(DOUBLE, n, doubles, positions)
        elif kind == "f":
            self.numbers(DOUBLE, n, numpy.ascontiguousarray(values, dtype="<f8"),
                         positions)
        elif kind == "c":
            self.numbers(COMPLEX, n, numpy.ascontiguousarray(values, dtype="<c16"),
                         positions)
        elif kind == "U":
            items = values.tolist()
            if positions is not None:
                for i in positions.tolist():
                    items[i] = ""
            self.strings(items, positions)
        elif kind == "M":
            unit = numpy.datetime_data(dtype)[0]
            if unit == "D":
                ticks = values.astype("<i8", copy=False) if dtype.byteorder != ">" \
                    else values.astype("M8[D]").view("i8")
                scale = 1
            else:
                ticks = values.astype("M8[us]").view("i8")
                scale = 10 ** 6
            missing = ticks == numpy.iinfo("i8").min
            if positions is not None and len(positions):
                missing[positions] = True
            numbers = ticks.astype("<f8")
            if scale != 1:
                numbers /= scale
            numbers[missing] = 0
            if unit == "D":
                self.head.append(DATE)
            else:
                self.head.append(DATETIME)
                self.text("UTC")
            self.numbers(DOUBLE, n, numbers, numpy.flatnonzero(missing))
        else:
            return False
        return True

    def check_exact_array(self, numpy, values, doubles):
        """Warn once for a NumPy integer array that doubles cannot hold."""
        big = numpy.abs(doubles) >= _FLOAT_LIMIT
        if not big.any():
            return
        for i in numpy.flatnonzero(big).tolist():
            item = int(values[i])
            if float(item) != item:
                self.warn("integer %d cannot be represented exactly as a double"
                          % item, i if len(values) > 1 else None)
                return

    # -- pandas --------------------------------------------------------------
    def pandas_value(self, value, depth):
        """A pandas object, or False for one that is not a frame, a series,
        an index or a categorical (scalars such as Timestamp go on as the
        datetime they are)."""
        pandas = _loaded("pandas")
        if isinstance(value, pandas.DataFrame):
            self.frame(pandas, value)
        elif isinstance(value, (pandas.Series, pandas.Index, pandas.Categorical)):
            self.column(pandas, pandas.Series(value, copy=False)
                        if not isinstance(value, pandas.Series) else value)
        elif value is pandas.NA or value is pandas.NaT:
            self.numbers(LOGICAL, 1, array("i", (0,)), (0,))
        else:
            return False
        return True

    def frame(self, pandas, frame):
        rows, count = frame.shape
        names = [name if type(name) is str else str(name) for name in frame.columns]
        self.head += _TAG_U64.pack(DATAFRAME, count)
        self.head += _U64.pack(rows)
        self.strings(names, key_of=list(frame.columns).__getitem__)
        path = self.path
        for i, name in enumerate(frame.columns):
            path.append(name)
            self.column(pandas, frame.iloc[:, i])
            path.pop()
        index = frame.index
        if rows == 0 or (isinstance(index, pandas.RangeIndex) and index.start == 0
                         and index.step == 1):
            self.head.append(0)
        elif not index.is_unique:
            self.warn("the index repeats labels, which R's row names cannot: "
                      "the frame has row numbers instead")
            self.head.append(0)
        else:
            self.head.append(1)
            self.strings([label if type(label) is str else str(label)
                          for label in index], key_of=lambda i: ("index", i))

    def column(self, pandas, series):
        """A series as one vector, FACTOR, DATE or DATETIME (what a data
        frame column may be): NaN, None, NaT and pd.NA are NA."""
        numpy = _loaded("numpy")
        dtype = series.dtype
        n = len(series)
        if isinstance(dtype, pandas.CategoricalDtype):
            categories = [c if type(c) is str else str(c) for c in dtype.categories]
            codes = series.cat.codes.to_numpy().astype("<i4")
            missing = codes < 0
            codes += 1
            self.head.append(FACTOR)
            self.head.append(1 if dtype.ordered else 0)
            self.strings(categories)
            self.numbers(INTEGER, n, codes, numpy.flatnonzero(missing))
            return
        if isinstance(dtype, pandas.DatetimeTZDtype):
            zone = zone_name(dtype.tz)
            utc = series.dt.tz_convert("UTC").dt.tz_localize(None)
            self.datetimes(numpy, utc.to_numpy(), "UTC" if zone is None else zone)
            return
        if dtype.kind == "M" and isinstance(dtype, numpy.dtype):
            self.datetimes(numpy, series.to_numpy(), "UTC")
            return
        missing = series.isna().to_numpy()
        positions = numpy.flatnonzero(missing)
        if isinstance(dtype, numpy.dtype) and dtype.kind in "biufc":
            self.numpy_atomic(numpy, series.to_numpy(), positions)
            return
        if isinstance(dtype, pandas.api.extensions.ExtensionDtype) and dtype.kind in "biuf":
            fill = False if dtype.kind == "b" else 0
            data = series.to_numpy(dtype=dtype.numpy_dtype, na_value=fill)
            self.numpy_atomic(numpy, data, positions)
            return
        items = series.to_numpy(dtype=object).tolist()
        for i in positions.tolist():
            items[i] = None
        if len(positions) < n and self.atomic_sequence(items):
            return  # str, dates, ... in an object column
        if len(positions) == n:  # no value to tell a type: the dtype's
            # An empty object column most often stands for one of str (a
            # frame with no rows of text): it goes as an empty STRING.
            if n == 0 or isinstance(dtype, pandas.StringDtype):
                self.strings([""] * n, positions)
            else:
                self.numbers(LOGICAL, n, numpy.zeros(n, dtype="<i4"), positions)
            return
        self.warn("a column of %s values that R has no vector for is sent as "
                  "their str()" % dtype)
        self.strings(["" if item is None else str(item) for item in items], positions)

    def datetimes(self, numpy, values, zone):
        seconds_from = values.astype("M8[us]").view("i8")
        missing = seconds_from == numpy.iinfo("i8").min
        numbers = seconds_from.astype("<f8") / 10 ** 6
        numbers[missing] = 0
        self.head.append(DATETIME)
        self.text(zone)
        self.numbers(DOUBLE, len(values), numbers, numpy.flatnonzero(missing))

# Messages of a single scalar, packed whole: version, tag, n = 1, the
# element, no NA positions, no warnings.
_DOUBLE_MESSAGE = Struct("<BBQdQI")
_INT_MESSAGE = Struct("<BBQiQI")
_STRING_HEAD = Struct("<BBQQ")
_NULL_MESSAGE = bytes((VERSION, NULL)) + _U32.pack(0)


def encode(value, root="value", str_view=None):
    """The message for `value`: (pieces, total length), the pieces
    bytes-like, to be written in order. EncodeError (a ValueError) names
    the part of the value that R cannot hold."""
    kind = type(value)
    if kind is float:
        return [_DOUBLE_MESSAGE.pack(VERSION, DOUBLE, 1, value, 0, 0)], 30
    if kind is int and -INT32_LIMIT < value < INT32_LIMIT:
        return [_INT_MESSAGE.pack(VERSION, INTEGER, 1, value, 0, 0)], 26
    if kind is bool:
        return [_INT_MESSAGE.pack(VERSION, LOGICAL, 1, value, 0, 0)], 26
    if value is None:
        return [_NULL_MESSAGE], 6
    if kind is str and len(value) < BIG_PIECE and "\0" not in value:
        try:
            data = value.encode("utf-8", "surrogateescape")
        except UnicodeEncodeError:  # a lone surrogate: refused, with where
            pass
        else:
            message = _STRING_HEAD.pack(VERSION, STRING, 1, len(data)) + data + _PLAIN_END
            return [message], len(message)
    return _encode(value, root, str_view)


@deep_enough
def _encode(value, root, str_view):
    writer = Writer(root, str_view)
    writer.head.append(VERSION)
    writer.value(value)
    return writer.finish()
