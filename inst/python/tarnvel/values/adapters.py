"""NumPy and pandas objects in value messages, both ways.

From R: an ARRAY becomes a NumPy array, a FACTOR a pandas Categorical, a
DATAFRAME a pandas DataFrame, when they import (to_python tries them). To
R: NumPy arrays and scalars and pandas frames, series, indexes and
categoricals (ArrayWriter, the part of to_r's Writer that writes them).
These libraries are user code's: a value of one of their types means they
are imported already, and they are imported as user code imports them.
In pandas objects NaN, pd.NA, NaT and None are all NA, as pandas takes
them.
"""

from . import to_python
from .. import keptarrays, regions, stdlib
from .times import FIRST_DAY, LAST_DAY, _NAIVE_EPOCH, _dt, time_zone, zone_name
from .wire import (INT32_LIMIT, NUMPY_TYPES, TAG_U64, U32, U64, array, loaded,
                   optional, utf8)
from ..constants import (ARRAY, COMPLEX, DATAFRAME, DATE, DATETIME, DOUBLE,
                         FACTOR, INTEGER, LOGICAL, NA_INTEGER, NAMED, NULL, RAW,
                         STRING)

# Integers beyond this lose precision as doubles.
FLOAT_LIMIT = 2 ** 53
# The format's little-endian numbers are native here: an array can be made
# over them as they are.
_LITTLE_ENDIAN = stdlib.module("sys").byteorder == "little"


def _inf_as_na(pandas):
    """Whether the user has asked pandas to take infinities for NA (an
    option of pandas before 2.2)."""
    try:
        return bool(pandas.get_option("mode.use_inf_as_na"))
    except (KeyError, AttributeError, ValueError):
        return False


# ---- from R ------------------------------------------------------------------

def numpy_array(numpy, vector, extents, reader, at):
    tag = vector.tag
    shape = tuple(extents)
    if tag == STRING:
        values = to_python.strings(vector, reader, at)
        dtype = object if vector.nas else str
        flat = numpy.array(values, dtype=dtype) if values else numpy.array([], dtype=dtype)
        return flat.reshape(shape, order="F")
    if tag in (LOGICAL, INTEGER) and vector.nas:
        values = to_python.vector_list(vector, reader, at)
        flat = numpy.empty(len(values), dtype=object)
        flat[:] = values
        return flat.reshape(shape, order="F")
    dtype = NUMPY_TYPES[tag]
    lent = None
    if tag != LOGICAL and _LITTLE_ENDIAN:
        # Over the bytes where they lie in R's region, when they do.
        lent = regions.state.lend(numpy, vector.data, dtype)
    if lent is not None:
        flat = lent
        if vector.nas:
            flat[vector.nas] = numpy.nan if tag == DOUBLE else complex(numpy.nan, numpy.nan)
        return flat.reshape(shape, order="F")
    flat = numpy.frombuffer(vector.data, dtype=dtype)
    if tag == LOGICAL:
        flat = flat != 0
    else:
        # A copy in native order, in kept memory when it is large.
        copy = keptarrays.state.empty(numpy, vector.n, dtype[1:] if tag != RAW else "u1")
        copy[:] = flat
        flat = copy
        if vector.nas:
            flat[vector.nas] = numpy.nan if tag == DOUBLE else complex(numpy.nan, numpy.nan)
    return flat.reshape(shape, order="F")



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



def date_objects(numpy, days, reader, at):
    """A DATE column for pandas: an object array of datetime.date, None for
    NA, as a lone DATE is a datetime.date. datetime64 would make it a
    column of times (which go back to R as POSIXct) and cut it to pandas'
    years 1677 to 2262."""
    stamps, missing = finite_stamps(numpy, days)
    whole = numpy.floor(stamps)
    if ((whole < FIRST_DAY) | (whole > LAST_DAY)).any():
        reader.out_of_range("a DATE outside the years 1 to 9999", at)
    ticks = whole.astype("i8")
    ticks[missing] = numpy.iinfo("i8").min  # NaT, which becomes None
    return ticks.view("M8[D]").astype(object)


def local_instants(numpy, micro, missing):
    """Seconds since the epoch (doubles) of naive datetime64[us] values
    read as local time, as datetime.timestamp() reads a naive datetime.
    The local offset is asked once for each hour the values fall in (a
    zone changes its offset at the start of an hour); an hour whose
    offset changes within it has its values read one by one."""
    ticks = micro.view("i8")
    seconds = numpy.zeros(len(ticks), dtype="<f8")
    valid = ~missing
    if not valid.any():
        return seconds
    hour = 3600 * 10 ** 6
    values = ticks[valid]
    hours, inverse = numpy.unique(numpy.floor_divide(values, hour), return_inverse=True)
    offsets = numpy.empty(len(hours), dtype="<f8")
    steady = numpy.ones(len(hours), dtype=bool)
    for k, start in enumerate(hours.tolist()):
        first = wall_offset(start * 3600)
        offsets[k] = first
        steady[k] = first == wall_offset(start * 3600 + 3599)
    out = values / 1e6 - offsets[inverse]
    changing = ~steady[inverse]
    for i in numpy.flatnonzero(changing).tolist():
        wall = int(values[i])
        out[i] = wall / 1e6 - wall_offset(wall // 10 ** 6) + 0.0
    seconds[valid] = out
    return seconds


def wall_offset(wall):
    """Local wall-clock time minus UTC, in seconds, at the naive wall time
    `wall` (whole seconds since 1970-01-01 00:00); 0 outside the years
    datetime can read as local."""
    try:
        return wall - (_NAIVE_EPOCH + _dt.timedelta(seconds=wall)).timestamp()
    except (OverflowError, ValueError, OSError):
        return 0.0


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
            reader.out_of_range("a DATETIME outside pandas' range of years 1677 to 2262 "
                                "(a data frame's times are pandas datetime64[ns])", at)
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
        if vector.n and len(vector.nas) == vector.n:
            # Only NA: pandas' string dtype keeps it a column of text, which
            # goes back to R as character, not logical.
            return pandas.array([None] * vector.n, dtype="string")
        values = numpy.empty(vector.n, dtype=object)
        values[:] = to_python.strings(vector, reader, at)
        return values
    if tag == RAW:
        return numpy.frombuffer(vector.data, dtype="u1").copy()
    dtype = NUMPY_TYPES[tag]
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


def _lent_frame(pandas, numpy, columns, index):
    """A frame whose block lies over the columns where they are in R's
    region (regions.Regions.lend_block), or None. NA elements become NaN in
    the block: the mapping is private, R's region stays as it was."""
    block = regions.state.lend_block(numpy, [vector.data for _, vector, _ in columns])
    if block is None:
        return None
    for i, (_, vector, _) in enumerate(columns):
        if vector.nas:
            block[i, vector.nas] = numpy.nan
    frame = pandas.DataFrame(block.T, index=index, copy=False)
    # pandas keeps a block of one dtype as it is given; should it copy or
    # split it, the frame is made as any other.
    return frame if numpy.shares_memory(frame.values, block) else None


def pandas_frame(pandas, names, columns, rows, row_names, reader):
    index = (pandas.RangeIndex(rows) if row_names is None
             else pandas.Index(row_names, dtype=object))
    if columns and all(tag == DOUBLE for tag, _, _ in columns):
        # All doubles: pandas keeps them as one block of shape (columns,
        # rows). Where R has placed the columns at one stride in its region
        # (PADDED), the block is made over them there; otherwise they are
        # copied into it once, instead of into a column each and then
        # together.
        numpy = optional("numpy")
        frame = _lent_frame(pandas, numpy, columns, index) if _LITTLE_ENDIAN else None
        if frame is None:
            block = keptarrays.state.empty(numpy, len(columns) * rows, "f8").reshape(
                len(columns), rows)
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


# ---- to R ----------------------------------------------------------------------

class ArrayWriter:
    """The NumPy and pandas part of to_r.Writer, whose methods it uses
    (numbers, strings, text, sequence, atomic_sequence, warn, ...)."""

    # -- NumPy ---------------------------------------------------------------
    def numpy_value(self, value, depth):
        numpy = loaded("numpy")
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
        self.head += U32.pack(value.ndim)
        for extent in value.shape:
            self.head += U64.pack(extent)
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
                # Naive times: local wall-clock time, as for a datetime.
                self.naive_datetimes(numpy, values, positions)
                return True
            missing = ticks == numpy.iinfo("i8").min
            if positions is not None and len(positions):
                missing[positions] = True
            numbers = ticks.astype("<f8")
            if scale != 1:
                numbers /= scale
            numbers[missing] = 0
            self.head.append(DATE)
            self.numbers(DOUBLE, n, numbers, numpy.flatnonzero(missing))
        else:
            return False
        return True

    def check_exact_array(self, numpy, values, doubles):
        """Warn once for a NumPy integer array that doubles cannot hold."""
        big = numpy.abs(doubles) >= FLOAT_LIMIT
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
        pandas = loaded("pandas")
        if isinstance(value, pandas.DataFrame):
            self.frame(pandas, value)
        elif isinstance(value, pandas.Series):
            self.series(pandas, value)
        elif isinstance(value, (pandas.Index, pandas.api.extensions.ExtensionArray)):
            # Index, Categorical and the other extension arrays (Int64,
            # boolean, string, Float64): a vector with NA.
            self.column(pandas, pandas.Series(value, copy=False))
        elif value is pandas.NA or value is pandas.NaT:
            self.numbers(LOGICAL, 1, array("i", (0,)), (0,))
        else:
            return False
        return True

    def frame(self, pandas, frame):
        rows, count = frame.shape
        names = [name if type(name) is str else str(name) for name in frame.columns]
        self.head += TAG_U64.pack(DATAFRAME, count)
        self.head += U64.pack(rows)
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
        else:
            labels = [label if type(label) is str else str(label) for label in index]
            # Unique as R receives them: as text (1 and '1' are one row
            # name) and in UTF-8 (lone surrogates are U+FFFD).
            if not index.is_unique or len(set(map(utf8, labels))) != len(labels):
                self.warn("the index repeats labels, which R's row names cannot: "
                          "the frame has row numbers instead")
                self.head.append(0)
            else:
                self.head.append(1)
                self.strings(labels, key_of=lambda i: ("index", i))

    def series(self, pandas, series):
        """A series: its vector, named by its index unless that is the
        default 0 to n - 1 (value_counts(), a groupby's mean). Names go
        only on a plain vector (R has no names for a factor, Date or POSIXct
        here); an index that repeats labels is dropped with a warning."""
        index = series.index
        if len(series) == 0 or (isinstance(index, pandas.RangeIndex) and index.start == 0
                                and index.step == 1):
            self.column(pandas, series)
            return
        if not index.is_unique:
            self.warn("the index repeats labels, which R's names could not tell "
                      "apart: the vector has no names")
            self.column(pandas, series)
            return
        names = type(self)(self.root)
        names.strings([label if type(label) is str else str(label) for label in index],
                      key_of=lambda i: ("index", i))
        prefix = bytes((NAMED,)) + b"".join(bytes(piece) for piece in names.pieces) + names.head
        first_piece, start = len(self.pieces), len(self.head)
        self.column(pandas, series)
        # The column's tag is where head stood; head may have become a piece.
        target = self.pieces[first_piece] if len(self.pieces) > first_piece else self.head
        if NULL < target[start] <= RAW:
            target[start:start] = prefix

    def column(self, pandas, series):
        """A series as one vector, FACTOR, DATE or DATETIME (what a data
        frame column may be): NaN, None, NaT and pd.NA are NA."""
        numpy = loaded("numpy")
        dtype = series.dtype
        if isinstance(dtype, pandas.SparseDtype):
            # R has no sparse vector: the column goes as its dense values
            # (the fill value in every place the sparse form leaves out).
            series = series.sparse.to_dense()
            dtype = series.dtype
        n = len(series)
        if isinstance(dtype, pandas.CategoricalDtype):
            categories = [c if type(c) is str else str(c) for c in dtype.categories]
            texts = list(map(utf8, categories))
            if len(set(texts)) != len(texts):
                seen = {}
                for i, text in enumerate(texts):
                    if text in seen:
                        self.fail("the categories %r and %r are the same text, which "
                                  "a factor's levels cannot repeat"
                                  % (dtype.categories[seen[text]], dtype.categories[i]))
                    seen[text] = i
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
            self.naive_datetimes(numpy, series.to_numpy())
            return
        if isinstance(dtype, numpy.dtype) and dtype.kind in "biufc":
            values = series.to_numpy()
            if dtype.kind in "fc" and not _inf_as_na(pandas):
                # What isna() finds in a column of a NumPy type: NaN, which
                # floats and complex numbers alone hold; isnan() finds it
                # without the rest of pandas' work. A float column's least
                # element is NaN when any is (min propagates it): that pass
                # only reads the column, at twice or more the speed of
                # isnan(), which writes a mask too, made only then.
                if dtype.kind == "f" and n and not numpy.isnan(values.min()):
                    positions = None
                else:
                    positions = numpy.flatnonzero(numpy.isnan(values))
            elif dtype.kind in "fc":
                positions = numpy.flatnonzero(series.isna().to_numpy())
            else:
                positions = None  # booleans and integers hold no NA
            self.numpy_atomic(numpy, values, positions)
            return
        missing = series.isna().to_numpy()
        positions = numpy.flatnonzero(missing)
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

    def naive_datetimes(self, numpy, values, positions=None):
        """Naive datetime64 values as local wall-clock times, the one rule
        for every naive form (see times.py): a DATETIME of zone "" whose
        instants are what datetime.timestamp() makes of the same naive
        datetime (an ambiguous time is its first occurrence, a time in a
        gap is read with the offset before the gap)."""
        micro = values.astype("M8[us]")
        ticks = micro.view("i8")
        missing = ticks == numpy.iinfo("i8").min
        if positions is not None and len(positions):
            missing[positions] = True
        seconds = local_instants(numpy, micro, missing)
        seconds[missing] = 0
        self.head.append(DATETIME)
        self.text("")
        self.numbers(DOUBLE, len(values), seconds, numpy.flatnonzero(missing))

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
