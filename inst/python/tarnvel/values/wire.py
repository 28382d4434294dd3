"""The primitives of value messages (doc/value-format.md): the tags and
their layouts, numbers in little-endian order, texts, and what both
directions share (the optional libraries, the recursion limit).

The standard-library modules of the value code come through stdlib.module,
so that no file in the working directory stands in for them.
"""

import sys

from .. import stdlib
from ..constants import COMPLEX, DOUBLE, INTEGER, LOGICAL, MAX_DEPTH, RAW

array = stdlib.module("array").array
Struct = stdlib.module("struct").Struct

# The layouts of the format's numbers: all little-endian.
U8 = Struct("<B")
U32 = Struct("<I")
U64 = Struct("<Q")
I32 = Struct("<i")
F64 = Struct("<d")
C128 = Struct("<dd")
TAG_U64 = Struct("<BQ")  # a tag and a count
BIG_ENDIAN = sys.byteorder == "big"

# The bytes of one element of each fixed-width vector type.
ELEMENT_BYTES = {LOGICAL: I32.size, INTEGER: I32.size, DOUBLE: F64.size,
                 COMPLEX: C128.size, RAW: U8.size}
# The array module's and NumPy's codes for them.
ARRAY_CODES = {LOGICAL: "i", INTEGER: "i", DOUBLE: "d"}
NUMPY_TYPES = {LOGICAL: "<i4", INTEGER: "<i4", DOUBLE: "<f8", COMPLEX: "<c16",
               RAW: "u1"}

# A message's end when it has no NA positions and no warnings: a u64 count
# of none, then a u32 count of none.
NO_NAS = U64.pack(0)
PLAIN_END = NO_NAS + U32.pack(0)

INT32_LIMIT = 2 ** 31
# Pieces at least this large are sent from their own storage, not copied
# into the message's running header bytes.
BIG_PIECE = 16 * 1024


class Vector:
    """An atomic vector as it lies in the message: its data is a view of the
    message, NA positions a list."""
    __slots__ = ("tag", "n", "data", "nas")

    def __init__(self, tag, n, data, nas):
        self.tag, self.n, self.data, self.nas = tag, n, data, nas


def numbers(code, data):
    """Little-endian numbers of array code `code` as an array in the
    machine's order."""
    values = array(code)
    values.frombytes(data)
    if BIG_ENDIAN:
        values.byteswap()
    return values


def decode_text(data):
    """UTF-8 from R as str. The module sends only valid UTF-8 (it refuses
    a string that is not); any other bytes would become lone surrogates."""
    return str(data, "utf-8", "surrogateescape")


_surrogates = None  # the pattern of lone surrogates, made at first use


def utf8(text):
    """A str as the UTF-8 R receives: each lone surrogate (a str can hold
    them, UTF-8 cannot: '\\udcff' from bytes decoded with surrogateescape,
    '\\ud800') becomes U+FFFD, the replacement character."""
    try:
        return text.encode("utf-8")
    except UnicodeEncodeError:
        pass
    global _surrogates
    if _surrogates is None:
        _surrogates = stdlib.module("re").compile("[\ud800-\udfff]")
    return _surrogates.sub("\ufffd", text).encode("utf-8")


def split_text(payload):
    """A payload that starts with a TEXT: (its bytes, the rest as a view)."""
    view = memoryview(payload)
    if len(view) < U64.size:
        raise ValueError("the command is too short for its name")
    size = U64.unpack_from(view)[0]
    if size > len(view) - U64.size:
        raise ValueError("the name's length %d runs past the command's end" % size)
    return bytes(view[U64.size:U64.size + size]), view[U64.size + size:]


# ---- optional libraries ----------------------------------------------------

_optional = {}


def optional(name):
    """The module `name` (numpy or pandas) when it imports, else None; tried
    once per process. These are user code's libraries, imported as user
    code imports them."""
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


def loaded(name):
    """`name` if it is imported already: a value of one of its types can
    only exist then."""
    return sys.modules.get(name)


# ---- depth -------------------------------------------------------------------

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
