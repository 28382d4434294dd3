"""Values from Python to R: encode() writes the message for R.

Missing values: None is NA and a float NaN stays NaN, except in pandas
objects (see adapters). Only the standard library is used here; NumPy and
pandas objects go through adapters.ArrayWriter.
"""

from .adapters import FLOAT_LIMIT, ArrayWriter
from .times import EPOCH, EPOCH_DATE, _dt, datetime_seconds, datetime_zone, days_of
from .wire import (BIG_ENDIAN, BIG_PIECE, INT32_LIMIT, NO_NAS, PLAIN_END,
                   TAG_U64, U32, U64, Struct, array, deep_enough, loaded, utf8)
from ..constants import (DATE, DATETIME, DOUBLE, INTEGER, LIST, LOGICAL,
                         MAX_DEPTH, NA_INTEGER, NAMED, NULL, RAW,
                         REFERENCE, REFERENCE_CALLABLE, STRING, VERSION,
                         COMPLEX)
from .. import references, stdlib


class EncodeError(ValueError):
    """A value, or a part of one, that R cannot hold; the text says where."""


_NONE_TYPE = type(None)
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
_FILL = {"b": False, "i": 0, "f": 0.0, "c": 0j, "s": "", "d": EPOCH_DATE,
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
    numpy = loaded("numpy")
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



class Writer(ArrayWriter):
    """Builds one message: small parts gather in `head`, large buffers stay
    pieces of their own."""

    def __init__(self, root, str_view=None):
        self.pieces = []
        self.head = bytearray()
        self.warnings = []
        self.root = root
        self.path = []
        self.str_view = str_view
        self.top = None  # the value being written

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

    def too_deep(self):
        """Fails for a value nested deeper than MAX_DEPTH levels. The path
        is walked again from the top: a container met twice on it holds
        itself, and the text names that place once, with its depth,
        rather than the same step 512 times."""
        node, seen = self.top, {id(self.top): 0}
        for depth, key in enumerate(self.path, 1):
            try:
                node = node[key]
            except Exception:  # not a list, tuple or dict after all
                break
            if id(node) in seen:
                again = seen[id(node)]
                outer = self.root + "".join("[%r]" % part for part in self.path[:again])
                inner = outer + "".join("[%r]" % part for part in self.path[again:depth])
                raise EncodeError(
                    "%s is %s itself, which holds itself %d level%s down: nested "
                    "deeper than %d levels" % (inner, outer, depth - again,
                                               "s" if depth - again > 1 else "",
                                               MAX_DEPTH))
            seen[id(node)] = depth
        path = self.path
        shown = "".join("[%r]" % part for part in path[:4])
        if len(path) > 6:
            shown += "...[%r]" % path[-1]
        else:
            shown = "".join("[%r]" % part for part in path)
        raise EncodeError("%s%s (depth %d): nested deeper than %d levels"
                          % (self.root, shown, len(path) + 1, MAX_DEPTH))

    def warn(self, message, key=None):
        self.warnings.append("%s: %s" % (self.where(key), message))

    def finish(self):
        head = self.head
        head += U32.pack(len(self.warnings))
        for warning in self.warnings:
            data = utf8(warning.replace("\0", "\\x00"))
            head += U64.pack(len(data))
            head += data
        self.pieces.append(head)
        return self.pieces, sum(map(len, self.pieces))

    def nas(self, positions):
        if positions is None or not len(positions):
            self.head += NO_NAS
            return
        self.head += U64.pack(len(positions))
        if hasattr(positions, "astype"):  # a NumPy array
            self.big(positions.astype("<u8"))
            return
        data = array("Q", positions)
        if BIG_ENDIAN:
            data.byteswap()
        self.big(data)

    def numbers(self, tag, n, data, positions=None):
        """A LOGICAL, INTEGER, DOUBLE or COMPLEX whose data is `data`, an
        array (or buffer) in the machine's order."""
        self.head += TAG_U64.pack(tag, n)
        if BIG_ENDIAN and isinstance(data, array):
            data = array(data.typecode, data)
            data.byteswap()
        self.big(data)
        self.nas(positions)

    def strings(self, values, positions=None, key_of=None):
        """A STRING of `values` (str, an NA as ""). key_of(i) gives the path
        of element i for an error."""
        n = len(values)
        self.head += TAG_U64.pack(STRING, n)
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
            data = utf8(joined)
        self.head += U64.pack(len(data))
        self.big(data)
        self.nas(positions)

    # -- values --------------------------------------------------------------
    def value(self, value, depth=1):
        if depth > MAX_DEPTH:
            self.too_deep()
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
        self.head += TAG_U64.pack(RAW, view.nbytes)
        self.big(view)

    def other(self, value, depth):
        module = type(value).__module__
        if module.startswith("numpy") and loaded("numpy"):
            return self.numpy_value(value, depth)
        if module.startswith("pandas") and loaded("pandas"):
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
        """A value with no R form: a REFERENCE to it, which R holds until
        it releases the id."""
        kind = type(value)
        name = "%s.%s" % (kind.__module__, kind.__qualname__)
        self.head.append(REFERENCE)
        self.head += _REFERENCE_HEAD.pack(
            references.TOKEN, references.hold(value),
            REFERENCE_CALLABLE if callable(value) else 0)
        self.text(name.replace("\0", "\\x00"))

    def atomic_sequence(self, values):
        """An atomic vector of a list of scalars, if it is one."""
        kinds = set(map(type, values))
        none = _NONE_TYPE in kinds
        kinds.discard(_NONE_TYPE)
        pandas = loaded("pandas")
        nat = type(pandas.NaT) if pandas is not None else None
        if nat in kinds:
            # pandas' NaT is a datetime that has no instant: among dates or
            # date-times it is NA, as None is.
            kinds.discard(nat)
            if all(issubclass(kind, _dt.date) for kind in kinds):
                values = [None if item is pandas.NaT else item for item in values]
                none = True
                if not kinds:
                    kinds.add(_dt.datetime)
            else:
                kinds.add(nat)
        letters = {_KINDS.get(kind) or kind_of(kind) for kind in kinds}
        atomic = _ATOMIC.get(frozenset(letters)) if None not in letters else None
        return atomic is not None and self.atomic(values, atomic, none,
                                                      "i" in letters)

    def sequence(self, values, depth):
        if values and self.atomic_sequence(values):
            return
        self.head += TAG_U64.pack(LIST, len(values))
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
            self.numbers(DOUBLE, n, array("d", map(days_of, values)), positions)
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
            if type(item) is not float and not -FLOAT_LIMIT <= item <= FLOAT_LIMIT:
                if float(item) != item:
                    self.as_double(item, i if len(values) > 1 else None)

    def text(self, text):
        data = utf8(text)
        self.head += U64.pack(len(data))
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
        self.head += TAG_U64.pack(LIST, len(value))
        path = self.path
        for key, item in value.items():
            path.append(key)
            self.value(item, depth + 1)
            path.pop()


# Messages of a single scalar, packed whole: version, tag, n = 1, the
# element, no NA positions, no warnings.
_DOUBLE_MESSAGE = Struct("<BBQdQI")
_INT_MESSAGE = Struct("<BBQiQI")
_STRING_HEAD = Struct("<BBQQ")
_NULL_MESSAGE = bytes((VERSION, NULL)) + U32.pack(0)
# A REFERENCE's table token, id and flags.
_REFERENCE_HEAD = Struct("<QQB")


def encode_reference(value):
    """The message of a REFERENCE to `value`, whatever its type."""
    writer = Writer("value")
    writer.head.append(VERSION)
    writer.object(value)
    return writer.finish()


# Types that no form of R's holds, as the Writer finds for each (exact
# types only, no subclass): functions, methods and modules, what attributes
# of references mostly are. Each with its REFERENCE's flags and type name.
_types = stdlib.module("types")
_REFERENCE_KINDS = {
    kind: (REFERENCE_CALLABLE if callable_kind else 0,
           utf8("%s.%s" % (kind.__module__, kind.__qualname__)))
    for kind, callable_kind in ((_types.FunctionType, True), (_types.MethodType, True),
                                (_types.BuiltinFunctionType, True),
                                (_types.ModuleType, False))}
_REFERENCE_MESSAGE = Struct("<BBQQBQ")  # version, tag, token, id, flags, name size


def encode(value, root="value", str_view=None):
    """The message for `value`: (pieces, total length), the pieces
    bytes-like, to be written in order. EncodeError (a ValueError) names
    the part of the value that R cannot hold."""
    kind = type(value)
    known = _REFERENCE_KINDS.get(kind)
    if known is not None:
        flags, name = known
        message = (_REFERENCE_MESSAGE.pack(VERSION, REFERENCE, references.TOKEN,
                                           references.hold(value), flags, len(name))
                   + name + U32.pack(0))
        return [message], len(message)
    if kind is float:
        return [_DOUBLE_MESSAGE.pack(VERSION, DOUBLE, 1, value, 0, 0)], _DOUBLE_MESSAGE.size
    if kind is int and -INT32_LIMIT < value < INT32_LIMIT:
        return [_INT_MESSAGE.pack(VERSION, INTEGER, 1, value, 0, 0)], _INT_MESSAGE.size
    if kind is bool:
        return [_INT_MESSAGE.pack(VERSION, LOGICAL, 1, value, 0, 0)], _INT_MESSAGE.size
    if value is None:
        return [_NULL_MESSAGE], len(_NULL_MESSAGE)
    if kind is str and len(value) < BIG_PIECE and "\0" not in value:
        data = utf8(value)
        message = _STRING_HEAD.pack(VERSION, STRING, 1, len(data)) + data + PLAIN_END
        return [message], len(message)
    return _encode(value, root, str_view)


@deep_enough
def _encode(value, root, str_view):
    writer = Writer(root, str_view)
    writer.top = value
    writer.head.append(VERSION)
    writer.value(value)
    return writer.finish()

