"""The golden value messages (tests/golden/values, written by
tests/golden/make_golden.py): the worker's reader decodes each message to
the Python value its text file gives, and its writer writes that value
again as the same bytes where the file says the mapping is one-to-one
(`encodes: plain`, without NumPy and pandas; `encodes: numpy`, with them,
what the reader made of the message). The native suite holds the C++ reader
and writer to the same files (tests/native/test_golden.cpp)."""

import datetime as dt
import math
import os
import unittest
import zoneinfo

from messages import encoded, same
from test_values import WithoutNumpyAndPandas
import tarnvel.values as tv

try:
    import pandas  # noqa: F401
except ImportError:
    pandas = None

HERE = os.path.dirname(os.path.abspath(__file__))
FOLDER = os.path.join(HERE, os.pardir, "golden", "values")
NAMES = {"dt": dt, "math": math, "zoneinfo": zoneinfo}


def golden():
    """(name, bytes, fields) of every golden message; fields maps "python",
    "python-error" and "encodes" to their text."""
    cases = []
    for file in sorted(os.listdir(FOLDER)):
        name, extension = os.path.splitext(file)
        if extension != ".bin":
            continue
        with open(os.path.join(FOLDER, file), "rb") as f:
            data = f.read()
        fields = {}
        with open(os.path.join(FOLDER, name + ".txt"), encoding="utf-8") as f:
            for line in f.read().splitlines():
                key, colon, rest = line.partition(": ")
                if colon and key in ("python", "python-error", "encodes"):
                    fields[key] = rest
        cases.append((name, data, fields))
    if not cases:
        raise AssertionError("no golden message in %s" % FOLDER)
    return cases


class PlainGoldenTests(WithoutNumpyAndPandas, unittest.TestCase):
    """As in a Python without NumPy and pandas: arrays, factors and data
    frames decode to lists and dicts."""

    def test_decoded_as_the_files_say(self):
        for name, data, fields in golden():
            with self.subTest(name):
                if "python-error" in fields:
                    with self.assertRaises(ValueError) as caught:
                        tv.decode(data)
                    self.assertIn(fields["python-error"], str(caught.exception))
                    continue
                expected = eval(fields["python"], NAMES)
                value = tv.decode(data)
                self.assertTrue(same(value, expected), "%r, not %r" % (value, expected))

    def test_written_back_to_the_same_bytes(self):
        for name, data, fields in golden():
            if "plain" not in fields["encodes"].split():
                continue
            with self.subTest(name):
                value = eval(fields["python"], NAMES)
                self.assertEqual(encoded(value), data)


@unittest.skipIf(pandas is None, "NumPy and pandas are not installed")
class NumpyGoldenTests(unittest.TestCase):
    def test_decoded_values_written_back_to_the_same_bytes(self):
        for name, data, fields in golden():
            if "numpy" not in fields["encodes"].split():
                continue
            with self.subTest(name):
                self.assertEqual(encoded(tv.decode(data)), data)
