"""Value messages written by hand, for the value tests and the value commands
(assign, eval, get value, call).

Messages from R are built by hand here, byte by byte, from the layout in
doc/value-format.md, and what encode() writes is compared with messages
built the same way, so neither direction is checked only against the other.

The suite runs from the repository root:  /usr/bin/python3 tests/python/run.py
"""

import datetime as dt
import math
import os
import struct
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON_DIR = os.path.join(HERE, os.pardir, os.pardir, "inst", "python")
sys.path.insert(0, PYTHON_DIR)

import tarnvel.values as tv  # noqa: E402
from tarnvel import references  # noqa: E402

try:
    import numpy as np
    import pandas as pd
except ImportError:  # the tests that need them are skipped
    np = pd = None
needs_pandas = unittest.skipIf(pd is None, "NumPy and pandas are not installed")

ASSIGN, EVAL, GETVALUE, CALL = 4, 5, 6, 7
RELEASE, OBJECT = 8, 9
# CMD_OBJECT's operations.
OP_CALL, OP_GETATTR, OP_SETATTR, OP_GETITEM, OP_SETITEM, OP_DIR, OP_LEN = range(7)
OP_REPR, OP_STR, OP_IMPORT, OP_VALUE, OP_RUNFILE = range(7, 12)

# ---- messages by hand --------------------------------------------------------

NA_REAL = struct.pack("<Q", 0x7FF00000000007A2)  # R's NA_real_, a NaN
NAN = struct.pack("<d", math.nan)


def u32(n):
    return struct.pack("<I", n)


def u64(n):
    return struct.pack("<Q", n)


def text(s):
    data = s.encode("utf-8")
    return u64(len(data)) + data


def nas(positions):
    return u64(len(positions)) + b"".join(map(u64, positions))


def numbers(tag, fmt, values, na_data):
    """A LOGICAL, INTEGER or DOUBLE of values, None for NA."""
    positions = [i for i, v in enumerate(values) if v is None]
    data = b"".join(na_data if v is None else struct.pack(fmt, v) for v in values)
    return bytes([tag]) + u64(len(values)) + data + nas(positions)


def lgl(*values, na=b"\0\0\0\0"):
    return numbers(1, "<i", [None if v is None else int(v) for v in values], na)


def int_(*values, na=b"\0\0\0\0"):
    return numbers(2, "<i", values, na)


def dbl(*values, na=bytes(8)):
    return numbers(3, "<d", values, na)


def cplx(*values):
    positions = [i for i, v in enumerate(values) if v is None]
    data = b"".join(struct.pack("<dd", 0.0, 0.0) if v is None
                    else struct.pack("<dd", v.real, v.imag) for v in values)
    return b"\x04" + u64(len(values)) + data + nas(positions)


def chr_(*values):
    parts = [b"" if v is None else v.encode("utf-8") for v in values]
    joined = b"\0".join(parts)
    positions = [i for i, v in enumerate(values) if v is None]
    return b"\x05" + u64(len(values)) + u64(len(joined)) + joined + nas(positions)


def raw(data):
    return b"\x06" + u64(len(data)) + data


def lst(*values):
    return b"\x07" + u64(len(values)) + b"".join(values)


def named(names, inner):
    return b"\x08" + chr_(*names) + inner


def array_(extents, vector):
    return b"\x09" + u32(len(extents)) + b"".join(map(u64, extents)) + vector


def factor(levels, codes, ordered=False):
    return b"\x0A" + bytes([ordered]) + chr_(*levels) + int_(*codes)


def date(*days):
    return b"\x0B" + dbl(*days)


def datetime_(zone, *seconds):
    return b"\x0C" + text(zone) + dbl(*seconds)


def frame(names, rows, columns, row_names=None):
    tail = b"\x00" if row_names is None else b"\x01" + chr_(*row_names)
    return (b"\x0D" + u64(len(names)) + u64(rows) + chr_(*names)
            + b"".join(columns) + tail)


def padded(p, vector):
    """A PADDED: p zero bytes, then the vector they place."""
    return b"\x11" + bytes([p]) + bytes(p) + vector


def doubles(values, na=NA_REAL):
    """A DOUBLE column for padded_frame: (its data, `na` at each None, and
    the NA positions)."""
    positions = [i for i, v in enumerate(values) if v is None]
    data = bytearray(struct.pack("<%dd" % len(values),
                                 *(0.0 if v is None else v for v in values)))
    for i in positions:
        data[8 * i:8 * i + 8] = na
    return bytes(data), positions


def padded_frame(names, columns):
    """The message of a DATAFRAME of DOUBLE columns, each (data, NA
    positions), as the module writes one of 8192 rows or more: each column
    PADDED so that its data starts a multiple of 64 bytes from the
    message's first byte, counting every NA list as empty."""
    rows = len(columns[0][0]) // 8
    out = [b"\x01" + b"\x0D" + u64(len(names)) + u64(rows) + chr_(*names)]
    counted = len(out[0])  # where the message is, NA lists counted as empty
    for data, positions in columns:
        p = -(counted + 11) % 64  # the PADDED tag, p, the DOUBLE tag, n
        out.append(padded(p, b"\x03" + u64(rows)))
        out.append(data)
        out.append(nas(positions))
        counted += 11 + p + len(data) + 8
    out.append(b"\x00" + u32(0))  # rows 1 to r, no warnings
    return b"".join(out)


def boxed(value):
    return b"\x0E" + value


def obj(kind, shown):
    return b"\x0F" + text(kind) + text(shown)


def ref(kind, ident, is_callable=False, table=None):
    """A REFERENCE to object `ident` of table `table` (this process's)."""
    return (b"\x10" + u64(references.TOKEN if table is None else table)
            + u64(ident) + (b"\x01" if is_callable else b"\x00") + text(kind))


def parse_ref(data):
    """(table, id, flags, type name) of a message that is one REFERENCE."""
    if data[:2] != b"\x01\x10":
        raise AssertionError("not a REFERENCE message: %r" % bytes(data[:40]))
    table, ident, flags, size = struct.unpack_from("<QQBQ", data, 2)
    return table, ident, flags, bytes(data[27:27 + size]).decode()


NULL = b"\x00"


def message(value, warnings=()):
    return b"\x01" + value + u32(len(warnings)) + b"".join(map(text, warnings))


def encoded(value, **options):
    pieces, total = tv.encode(value, **options)
    data = b"".join(bytes(piece) for piece in pieces)
    if total != len(data):
        raise AssertionError("encode() announced %d bytes for %d" % (total, len(data)))
    return data


def warnings_of(data):
    """The warnings at the end of an encoded message."""
    reader = tv.Reader(data)
    reader.u8()
    reader.value()
    return [reader.text() for _ in range(reader.u32())]


def same(a, b):
    """Equality that takes NaN as equal to NaN and tells int from float."""
    if isinstance(a, float) and isinstance(b, float) and a != a:
        return b != b
    if type(a) is not type(b):
        return False
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(map(same, a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, dt.datetime):
        return a == b and a.utcoffset() == b.utcoffset()
    return a == b


def assertDecodes(case, cases):
    """Each (value message body, expected Python value) of `cases`."""
    for data, expected in cases:
        with case.subTest(data=data):
            value = tv.decode(message(data))
            case.assertTrue(same(value, expected), repr(value))
