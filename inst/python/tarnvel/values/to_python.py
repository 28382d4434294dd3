"""Value messages from R to Python: decode() and decode_arguments().

Missing values. An NA from R is None, in a NumPy array of doubles NaN, in
a pandas column what its dtype holds (NaN, pd.NA, NaT, None). NumPy and
pandas are tried when an R array, factor or data frame arrives (adapters),
which become plain lists and dicts without them.
"""

from . import adapters
from .times import date_of, datetime_of, time_zone
from .wire import (ARRAY_CODES, ELEMENT_BYTES, PLAIN_END, U32, U64, Struct,
                   Vector, decode_text, deep_enough, numbers, optional)
from ..constants import (ARRAY, BOXED, COMPLEX, DATAFRAME, DATE, DATETIME,
                         DOUBLE, FACTOR, INTEGER, LIST, LOGICAL, MAX_DEPTH,
                         NAMED, NULL, OBJECT, PADDED, RAW, REFERENCE,
                         REFERENCE_CALLABLE, STRING, VERSION)
from .. import references, stdlib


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

    def out_of_range(self, message, at):
        """A well-formed value that Python (or pandas) cannot hold: not a
        fault of the message, so not called malformed."""
        raise ValueError("the value at byte %d cannot be held in Python: %s" % (at, message))

    def need(self, count):
        if count > self.size - self.pos:
            self.fail("%d more bytes expected, %d left" % (count, self.size - self.pos))

    def u8(self):
        self.need(1)
        value = self.view[self.pos]
        self.pos += 1
        return value

    def u32(self):
        self.need(U32.size)
        value = U32.unpack_from(self.view, self.pos)[0]
        self.pos += U32.size
        return value

    def u64(self):
        self.need(U64.size)
        value = U64.unpack_from(self.view, self.pos)[0]
        self.pos += U64.size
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
            width = ELEMENT_BYTES[tag]
            n = self.count(width)
            data = self.take(n * width)
        nas = self.na_positions(n)
        return Vector(tag, n, data, nas)

    def na_positions(self, n):
        at = self.pos
        k = self.count(U64.size)
        if not k:
            return ()
        if k > n:
            self.fail("%d NA positions for %d elements" % (k, n), at)
        positions = numbers("Q", self.take(U64.size * k)).tolist()
        if positions[-1] >= n:
            self.fail("NA position %d is not below %d" % (positions[-1], n), at)
        if k > 1 and not all(map(int.__lt__, positions, positions[1:])):
            self.fail("NA positions are not strictly ascending", at)
        return positions

    def vector(self, what, tags=(LOGICAL, INTEGER, DOUBLE, COMPLEX, STRING, RAW)):
        at = self.pos
        tag = self.u8()
        if tag not in tags:
            if tag == PADDED:
                self.fail(_PADDED_ELSEWHERE, at)
            self.fail("%s expected, tag 0x%02X found" % (what, tag), at)
        return self.vector_body(tag)

    def padding(self):
        """The body of a PADDED up to the vector it places: u8 p and p
        bytes, each zero."""
        p = self.u8()
        at = self.pos
        for i, byte in enumerate(self.take(p)):
            if byte:
                self.fail("a PADDED value's padding holds 0x%02X, not zero" % byte,
                          at + i)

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
            elif inner == PADDED:
                self.fail(_PADDED_ELSEWHERE, inner_at)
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
                return date_list(self.date_days(),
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
                return adapters.categorical(pandas, ordered, levels, codes, self, at)
            return factor_labels(levels, codes)
        if tag == DATE:
            days = self.date_days()
            dates = date_list(days, self, at)
            return dates[0] if days.n == 1 else dates
        if tag == DATETIME:
            zone, seconds = self.datetime_parts()
            values = datetime_list(zone, seconds, self, at)
            return values[0] if seconds.n == 1 else values
        if tag == DATAFRAME:
            return self.dataframe(at)
        if tag == REFERENCE:
            table, ident, flags = self.u64(), self.u64(), self.u8()
            if flags & ~REFERENCE_CALLABLE:
                self.fail("REFERENCE with unknown flags 0x%02X" % flags, at)
            self.text()  # the type name, for R's eyes
            try:
                return references.lookup(table, ident)
            except ValueError as exc:
                self.fail(str(exc), at)
        if tag == OBJECT:
            self.fail("an OBJECT is never sent to Python", at)
        if tag == PADDED:
            self.fail(_PADDED_ELSEWHERE, at)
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
        values = numbers("i", codes.data)
        # NA codes take a code in range, when there is one; a factor with no
        # levels (factor(NA)) has only NA codes.
        for i in codes.nas:
            values[i] = 1 if levels.n else 0
        if codes.n > len(codes.nas) and (min(values) < 1 or max(values) > levels.n):
            self.fail("a code is outside 1 to %d" % levels.n, codes_at)
        return ordered, strings(levels, self, levels_at), (values, codes.nas)

    def date_days(self):
        """The body of a DATE: its DOUBLE of days."""
        return self.vector("the DOUBLE of a DATE", (DOUBLE,))

    def datetime_parts(self):
        zone = self.text()
        seconds = self.vector("the DOUBLE of a DATETIME", (DOUBLE,))
        return zone, seconds

    def array(self, at):
        d = self.u32()
        if d < 1:
            self.fail("an ARRAY has no extents", at)
        self.need(U64.size * d)
        extents = numbers("Q", self.take(U64.size * d)).tolist()
        total = 1
        for extent in extents:
            total *= extent
        vector_at = self.pos
        vector = self.vector("the elements of an ARRAY")
        if vector.n != total:
            self.fail("%d elements for extents %s" % (vector.n, extents), vector_at)
        numpy = optional("numpy")
        if numpy is not None:
            return adapters.numpy_array(numpy, vector, extents, self, vector_at)
        return nested_lists(vector_list(vector, self, vector_at), extents)

    def column(self, rows):
        at = self.pos
        tag = self.u8()
        vector_at = at
        if tag == PADDED:
            # Zero bytes that place the vector's data (R's data frames of
            # doubles, so that their columns lie at one stride in its
            # region); the column is the vector.
            self.padding()
            vector_at = self.pos
            tag = self.u8()
            if not NULL < tag <= RAW:
                self.fail("a PADDED value must hold an atomic vector, tag 0x%02X "
                          "found" % tag, vector_at)
        if NULL < tag <= RAW:
            column = (tag, self.vector_body(tag))
            n = column[1].n
        elif tag == FACTOR:
            column = (tag, self.factor_parts(at))
            n = len(column[1][2][0])
        elif tag == DATE:
            column = (tag, self.date_days())
            n = column[1].n
        elif tag == DATETIME:
            column = (tag, self.datetime_parts())
            n = column[1][1].n
        else:
            self.fail("a column must be an atomic vector, FACTOR, DATE or "
                      "DATETIME, tag 0x%02X found" % tag, at)
        if n != rows:
            self.fail("a column of %d elements in a frame of %d rows" % (n, rows),
                      vector_at)
        return column + (vector_at,)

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
            return adapters.pandas_frame(pandas, names, columns, rows, row_names, self)
        frame = {}
        for name, column in zip(names, columns):
            if name in frame:
                self.fail("the column name %r repeats" % name, column[-1])
            frame[name] = column_list(column, self)
        return frame


_PADDED_ELSEWHERE = "a PADDED value outside a DATAFRAME column"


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
        values = numbers("d", vector.data).tolist()
    elif tag == INTEGER:
        values = numbers("i", vector.data).tolist()
    elif tag == LOGICAL:
        values = list(map(bool, numbers("i", vector.data)))
    elif tag == STRING:
        return strings(vector, reader, at)
    elif tag == COMPLEX:
        parts = numbers("d", vector.data)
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



def factor_labels(levels, codes):
    numbers, nas = codes
    labels = [None] + levels
    values = [labels[code] for code in numbers]
    for i in nas:
        values[i] = None
    return values



def date_list(days, reader, at):
    values = numbers("d", days.data).tolist()
    try:
        dates = list(map(date_of, values))
    except (ValueError, OverflowError):
        reader.out_of_range("a DATE outside the years 1 to 9999", at)
    for i in days.nas:
        dates[i] = None
    return dates



def datetime_list(zone, seconds, reader, at):
    tz = time_zone(zone)
    values = numbers("d", seconds.data).tolist()
    try:
        result = [datetime_of(value, tz) for value in values]
    except (OverflowError, ValueError):
        reader.out_of_range("a DATETIME outside the years 1 to 9999", at)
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
# without NA and without warnings (version, tag, n, the data, then
# PLAIN_END). It is read here in a few steps; any other message, and any
# message that breaks the format, goes to the Reader, which says where.
_VECTOR_HEAD = Struct("<BBQ")  # version, tag, n
_STRING_HEAD = Struct("<BBQQ")  # version, tag, n, the size of the data
_PLAIN_SIZE = _VECTOR_HEAD.size + len(PLAIN_END)  # a message without data
_NOT_PLAIN = object()


# One LOGICAL, INTEGER or DOUBLE, the most common message of all, as one
# layout each: version, tag, n, the element, the count of NA positions and
# the count of warnings. Found by the message's size alone.
_SCALAR_I32 = Struct("<BBQiQI")
_SCALAR_F64 = Struct("<BBQdQI")
_SCALARS = {_SCALAR_I32.size: _SCALAR_I32, _SCALAR_F64.size: _SCALAR_F64}


def _plain_vector(view):
    size = len(view)
    layout = _SCALARS.get(size)
    if layout is not None:
        version, tag, n, value, nas, warnings = layout.unpack_from(view)
        if version == VERSION and n == 1 and not nas and not warnings:
            if layout is _SCALAR_F64:
                if tag == DOUBLE:
                    return value
            elif tag == INTEGER:
                return value
            elif tag == LOGICAL:
                return bool(value)
    if size < _PLAIN_SIZE or view[size - len(PLAIN_END):] != PLAIN_END:
        return _NOT_PLAIN
    version, tag, n = _VECTOR_HEAD.unpack_from(view)
    if version != VERSION:
        return _NOT_PLAIN
    code = ARRAY_CODES.get(tag)
    if code is not None:
        if size != _PLAIN_SIZE + n * ELEMENT_BYTES[tag]:
            return _NOT_PLAIN
        values = numbers(code, view[_VECTOR_HEAD.size:size - len(PLAIN_END)])
        if tag == LOGICAL:
            values = list(map(bool, values))
        return values[0] if n == 1 else (values if tag == LOGICAL else values.tolist())
    if tag != STRING or size < _STRING_HEAD.size + len(PLAIN_END):
        return _NOT_PLAIN
    length = _STRING_HEAD.unpack_from(view)[3]
    if size != _STRING_HEAD.size + len(PLAIN_END) + length or not n or n > length + 1:
        return _NOT_PLAIN
    text = decode_text(view[_STRING_HEAD.size:_STRING_HEAD.size + length])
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


# The operands of most object commands: a LIST of references and scalars
# (an attribute's name, a number, an empty list of arguments). They are read
# here in a few steps; any other message, and any message that breaks the
# format, goes to decode(), which says where.
_REFERENCE_BODY = Struct("<QQBQ")  # table, id, flags, the type name's size
_SCALAR_HEAD = Struct("<BQ")  # tag, n
_U64 = Struct("<Q")
_I32_NAS = Struct("<iQ")  # an element and the count of NA positions
_F64_NAS = Struct("<dQ")
_StructError = stdlib.module("struct").error


def decode_operands(buffer):
    """decode() of an operand message, quicker for the usual ones."""
    view = memoryview(buffer)
    if view.format != "B" or view.ndim != 1:
        view = view.cast("B")
    operands = _quick_operands(view)
    return decode(view) if operands is None else operands


class Held:
    """A reference in an operand template: its table and id, looked up
    each time the template is used, so a released object is never used."""
    __slots__ = ("table", "ident")

    def __init__(self, table, ident):
        self.table = table
        self.ident = ident


def operand_template(view):
    """The operands of a message in the usual forms (those _quick_operands
    reads) with each reference left as a Held, for operands_from(): a
    list; None for any other message. `view` is a memoryview of bytes."""
    return _quick_operands(view, Held)


def operands_from(template):
    """The operands an operand template stands for: its references looked
    up now (ValueError for one that is released or not ours), its lists
    new lists, its scalars as they are (they are immutable)."""
    out = []
    for item in template:
        kind = type(item)
        if kind is Held:
            item = references.lookup(item.table, item.ident)
        elif kind is list:
            item = operands_from(item)
        out.append(item)
    return out


def _quick_operands(view, resolve=None):
    """The operands of a message in the usual forms, each reference
    resolve(table, id) (by default the object it refers to); None for any
    other message."""
    size = len(view)
    if size < 14 or view[0] != VERSION or view[1] != LIST:
        return None
    try:
        out, pos = _quick_items(view, 10, _U64.unpack_from(view, 2)[0], size, True,
                                resolve or references.lookup)
    except (IndexError, ValueError, _StructError):
        return None  # cut short, or an unknown reference: the full reader says where
    if out is None or view[pos:] != U32.pack(0):
        return None
    return out


def _quick_items(view, pos, n, size, nested, resolve):
    """The `n` operands from `pos` on and where they end: references,
    scalars without NA, and (when `nested`) LISTs of those, as a call's
    positional arguments are; (None, pos) for anything else."""
    if n > 8:
        return None, pos
    out = []
    for _ in range(n):
        tag = view[pos]
        if tag == REFERENCE:
            table, ident, flags, length = _REFERENCE_BODY.unpack_from(view, pos + 1)
            if flags & ~REFERENCE_CALLABLE or length > size:
                return None, pos
            out.append(resolve(table, ident))
            pos += 1 + _REFERENCE_BODY.size + length
            continue
        tag, count = _SCALAR_HEAD.unpack_from(view, pos)
        pos += _SCALAR_HEAD.size
        if tag == LIST:
            if count == 0:
                out.append([])
                continue
            if not nested:
                return None, pos
            items, pos = _quick_items(view, pos, count, size, False, resolve)
            if items is None:
                return None, pos
            out.append(items)
            continue
        if count != 1:
            return None, pos
        if tag == STRING:
            length = _U64.unpack_from(view, pos)[0]
            if length > size:
                return None, pos
            data = view[pos + 8:pos + 8 + length]
            if len(data) != length or 0 in data:
                return None, pos
            pos += 8 + length
            value = decode_text(data)
            nas = _U64.unpack_from(view, pos)[0]
            pos += 8
        elif tag == DOUBLE:
            value, nas = _F64_NAS.unpack_from(view, pos)
            pos += _F64_NAS.size
        elif tag == INTEGER:
            value, nas = _I32_NAS.unpack_from(view, pos)
            pos += _I32_NAS.size
        else:
            return None, pos
        if nas:  # NA positions: the full reader
            return None, pos
        out.append(value)
    return out, pos
