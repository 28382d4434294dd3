"""Writes the golden value messages: for each case NAME, values/NAME.bin
(the message's bytes, built by hand from doc/value-format.md with the
builders of tests/python/messages.py) and values/NAME.txt, what both
codecs must make of them:

    # what the case shows
    tree:
    <the message as the native suite's value tree prints it>
    python: <the Python value the worker decodes, as a Python expression>
    python-error: <when the worker refuses the message: its error; a
                   python line then gives the value written as these bytes>
    encodes: <plain and/or numpy: the worker's encoder writes these bytes
              again for that value, without or with NumPy and pandas;
              none when the mapping is not one-to-one>

The files are committed; the suites read them and never run this script:
    tests/native/test_golden.cpp  the C++ reader (ValueReader) decodes each
                                  message into the tree and the C++ writer
                                  writes the tree back to the same bytes
    tests/python/test_golden.py   the worker's reader and writer

Run from the repository root after changing a case, and commit the files:
    /usr/bin/python3 tests/golden/make_golden.py
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, "python"))

from messages import (NA_REAL, NULL, array_, boxed, chr_, cplx, date,  # noqa: E402
                      datetime_, dbl, factor, frame, int_, lgl, lst, message,
                      named, obj, padded, raw, ref)

INF = float("inf")
NAN = float("nan")

# (name, description, message, tree, python, encodes); python is an
# expression, or ("error", text) for a message the worker refuses.
CASES = [
    ("null", "NULL", message(NULL),
     "NULL", "None", "plain numpy"),
    ("logical", "a LOGICAL with NA (its data 0)", message(lgl(True, False, None)),
     "LOGICAL 3: TRUE FALSE NA", "[True, False, None]", "plain numpy"),
    ("logical_scalar", "one LOGICAL element is a bool", message(lgl(True)),
     "LOGICAL 1: TRUE", "True", "plain numpy"),
    ("integer", "an INTEGER with NA and the largest int32",
     message(int_(1, None, -5, 2147483647)),
     "INTEGER 4: 1 NA -5 2147483647", "[1, None, -5, 2147483647]", "plain numpy"),
    ("integer_scalar", "one INTEGER element is an int", message(int_(42)),
     "INTEGER 1: 42", "42", "plain numpy"),
    ("double", "a DOUBLE with NA (its data 0.0), a NaN that is no NA, infinity",
     message(dbl(1.5, None, NAN, -INF, 1e300)),
     "DOUBLE 5: 1.5 NA NaN -Inf 1e+300", "[1.5, None, math.nan, -math.inf, 1e300]",
     "plain numpy"),
    ("double_r_na", "NA as R writes it: NA_real_'s bits in the data; "
     "the worker writes 0.0 there", message(dbl(2.0, None, na=NA_REAL)),
     "DOUBLE 2: 2 NA", "[2.0, None]", "none"),
    ("complex", "a COMPLEX with NA", message(cplx(1 + 2j, None, -0.5 - 1j)),
     "COMPLEX 3: 1+2i NA -0.5-1i", "[(1+2j), None, (-0.5-1j)]", "plain numpy"),
    ("string", "a STRING with NA, an empty and a non-ASCII element",
     message(chr_("a", None, "", "\u00e9t\u00e9")),
     'STRING 4: "a" NA "" "\u00e9t\u00e9"', "['a', None, '', '\u00e9t\u00e9']", "plain numpy"),
    ("string_scalar", "one STRING element, with quotes and a line feed",
     message(chr_('say "hi"\n')),
     'STRING 1: "say \\"hi\\"\\x0a"', "'say \"hi\"\\n'", "plain numpy"),
    ("raw", "RAW bytes", message(raw(b"\x00\xff\x10")),
     "RAW 3: 00 ff 10", "b'\\x00\\xff\\x10'", "plain numpy"),
    ("list_nested", "a LIST holding a scalar, a LIST and NULL",
     message(lst(int_(1), lst(chr_("x"), lst()), NULL)),
     "LIST 3\n  INTEGER 1: 1\n  LIST 2\n    STRING 1: \"x\"\n    LIST 0\n  NULL",
     "[1, ['x', []], None]", "plain numpy"),
    ("named_list", "a NAMED LIST is a dict",
     message(named(["a", "b"], lst(int_(1), chr_("z")))),
     'NAMED\n  STRING 2: "a" "b"\n  LIST 2\n    INTEGER 1: 1\n    STRING 1: "z"',
     "{'a': 1, 'b': 'z'}", "plain numpy"),
    ("named_vector", "a NAMED DOUBLE is a dict too; a dict is written as a NAMED LIST",
     message(named(["x", "y"], dbl(1.0, None))),
     'NAMED\n  STRING 2: "x" "y"\n  DOUBLE 2: 1 NA',
     "{'x': 1.0, 'y': None}", "none"),
    ("matrix", "a 2 x 3 INTEGER matrix, column-major",
     message(array_([2, 3], int_(1, 2, 3, 4, 5, 6))),
     "ARRAY 2x3\n  INTEGER 6: 1 2 3 4 5 6", "[[1, 3, 5], [2, 4, 6]]", "numpy"),
    ("array_3d", "a 2 x 1 x 2 LOGICAL array with NA",
     message(array_([2, 1, 2], lgl(True, False, None, True))),
     "ARRAY 2x1x2\n  LOGICAL 4: TRUE FALSE NA TRUE",
     "[[[True, None]], [[False, True]]]", "numpy"),
    ("factor", "a FACTOR with an NA code",
     message(factor(["lo", "hi"], [2, None, 1])),
     'FACTOR\n  STRING 2: "lo" "hi"\n  INTEGER 3: 2 NA 1',
     "['hi', None, 'lo']", "numpy"),
    ("factor_ordered", "an ordered FACTOR",
     message(factor(["a", "b"], [1, 2], ordered=True)),
     'FACTOR ordered\n  STRING 2: "a" "b"\n  INTEGER 2: 1 2',
     "['a', 'b']", "numpy"),
    ("date", "DATE with NA", message(date(18262.0, None)),
     "DATE\n  DOUBLE 2: 18262 NA", "[dt.date(2020, 1, 1), None]", "plain numpy"),
    ("datetime_zone", "one DATETIME in a named time zone, with a fraction of a second",
     message(datetime_("Europe/Berlin", 1577836800.5)),
     'DATETIME "Europe/Berlin"\n  DOUBLE 1: 1577836800.5',
     "dt.datetime(2020, 1, 1, 1, 0, 0, 500000, tzinfo=zoneinfo.ZoneInfo('Europe/Berlin'))",
     "plain numpy"),
    ("datetime_utc", "DATETIME in UTC with NA",
     message(datetime_("UTC", 0.0, None)),
     'DATETIME "UTC"\n  DOUBLE 2: 0 NA',
     "[dt.datetime(1970, 1, 1, tzinfo=dt.timezone.utc), None]", "plain numpy"),
    ("dataframe", "a DATAFRAME of a DOUBLE, a FACTOR and a DATE column, with row names",
     message(frame(["x", "f", "d"], 2, [dbl(1.0, None), factor(["u"], [1, 1]),
                                        date(0.0, None)], ["r1", "r2"])),
     'DATAFRAME 2 rows, row names\n  STRING 3: "x" "f" "d"\n  DOUBLE 2: 1 NA\n'
     '  FACTOR\n    STRING 1: "u"\n    INTEGER 2: 1 1\n  DATE\n    DOUBLE 2: 0 NA\n'
     '  STRING 2: "r1" "r2"',
     "{'x': [1.0, None], 'f': ['u', 'u'], 'd': [dt.date(1970, 1, 1), None]}", "none"),
    ("dataframe_plain", "a DATAFRAME of an INTEGER and a STRING column, rows 1 to r",
     message(frame(["n", "s"], 2, [int_(1, 2), chr_("a", "b")])),
     'DATAFRAME 2 rows\n  STRING 2: "n" "s"\n  INTEGER 2: 1 2\n  STRING 2: "a" "b"',
     "{'n': [1, 2], 's': ['a', 'b']}", "numpy"),
    ("dataframe_padded", "a DATAFRAME of two PADDED DOUBLE columns, padded by 3 zero "
     "bytes and by none; the worker writes no PADDED",
     message(frame(["a", "b"], 2, [padded(3, dbl(1.0, None)), padded(0, dbl(2.0, 3.0))])),
     'DATAFRAME 2 rows\n  STRING 2: "a" "b"\n  PADDED 3\n    DOUBLE 2: 1 NA\n'
     '  PADDED 0\n    DOUBLE 2: 2 3',
     "{'a': [1.0, None], 'b': [2.0, 3.0]}", "none"),
    ("boxed", "BOXED keeps one element a list (R's I()); a list of one is "
     "written as the element's vector", message(boxed(int_(7))),
     "BOXED\n  INTEGER 1: 7", "[7]", "none"),
    ("object", "an OBJECT: a Python value with no R form, never sent to Python",
     message(obj("builtins.ellipsis", "Ellipsis")),
     'OBJECT "builtins.ellipsis" "Ellipsis"',
     ("error", "an OBJECT is never sent to Python"), "none"),
    ("reference", "a REFERENCE to a callable, object 5 of another process's "
     "table: the worker refuses a table not its own",
     message(ref("builtins.function", 5, True, table=0x1122334455667788)),
     'REFERENCE table 1122334455667788 id 5 callable "builtins.function"',
     ("error", "a reference to an object of another Python process "
               "(table 1122334455667788"), "none"),
    ("warnings", "a message with a warning after its value",
     message(dbl(9007199254740992.0), ["value: integer 9007199254740993 cannot be "
                                       "represented exactly as a double"]),
     'DOUBLE 1: 9007199254740992\nwarning "value: integer 9007199254740993 cannot be '
     'represented exactly as a double"',
     "9007199254740992.0", "none"),
]


def main():
    folder = os.path.join(HERE, "values")
    os.makedirs(folder, exist_ok=True)
    names = set()
    for name, description, data, tree, python, encodes in CASES:
        names.add(name)
        with open(os.path.join(folder, name + ".bin"), "wb") as f:
            f.write(data)
        if isinstance(python, tuple):
            python_line = "python-error: %s" % python[1]
            if encodes != "none":
                python_line += "\npython: ..."
        else:
            python_line = "python: %s" % python
        text = "# %s\ntree:\n%s\n%s\nencodes: %s\n" % (description, tree, python_line, encodes)
        with open(os.path.join(folder, name + ".txt"), "w", encoding="utf-8",
                  newline="\n") as f:
            f.write(text)
    for file in os.listdir(folder):
        if os.path.splitext(file)[0] not in names:
            os.remove(os.path.join(folder, file))
    print("%d golden messages in %s" % (len(CASES), folder))


if __name__ == "__main__":
    main()
