"""The value code on its own (tarnvel/values): Python to R, R to Python,
malformed messages, NumPy and pandas, and without them."""

import datetime as dt
import math
import os
import re
import struct
import subprocess
import sys
import unittest
import warnings
import zoneinfo

from messages import same, NAN, NA_REAL, NULL, PYTHON_DIR, array_, assertDecodes, boxed, chr_, cplx, date, datetime_, dbl, encoded, factor, frame, int_, lgl, lst, message, named, nas, needs_pandas, np, obj, padded, pd, raw, ref, references, text, tv, u32, u64, warnings_of


PARIS = zoneinfo.ZoneInfo("Europe/Paris")
NOON_2020 = 1577880000.0  # 2020-01-01 12:00 UTC


# ---- Python to R -------------------------------------------------------------

class EncodeTests(unittest.TestCase):
    def test_scalars_and_sequences_become_the_vectors_R_expects(self):
        cases = [
            (None, NULL),
            (True, lgl(1)),
            (7, int_(7)),
            (2 ** 31 - 1, int_(2 ** 31 - 1)),
            (-2 ** 31 + 1, int_(-2 ** 31 + 1)),
            # R's NA_integer_ is INT32_MIN: such an int must go as a double.
            (-2 ** 31, dbl(-2.0 ** 31)),
            (2 ** 31, dbl(2.0 ** 31)),
            (2 ** 53, dbl(2.0 ** 53)),
            (1.5, dbl(1.5)),
            (float("inf"), dbl(math.inf)),
            ("h\u00e9llo", chr_("h\u00e9llo")),
            ("", chr_("")),
            (1 - 2j, cplx(1 - 2j)),
            (b"a\x00b", raw(b"a\x00b")),
            (bytearray(b"\x00\x00"), raw(b"\x00\x00")),
            (memoryview(b"xyz")[1:], raw(b"yz")),
            (b"", raw(b"")),
            ([True, None, False], lgl(1, None, 0)),
            ((1, None, 3), int_(1, None, 3)),
            ([1, 2.5, None], dbl(1.0, 2.5, None)),
            ([1, 2 ** 40], dbl(1.0, 2.0 ** 40)),
            ([1, -2 ** 31], dbl(1.0, -2.0 ** 31)),
            (["a", None, "\u4e16"], chr_("a", None, "\u4e16")),
            ([1j, None, 2], cplx(1j, None, 2)),
            ([dt.date(1970, 1, 2), None], date(1.0, None)),
            ([], lst()),
            ([None, None], lst(NULL, NULL)),
            ([True, 1], lst(lgl(1), int_(1))),
            ([1, "a"], lst(int_(1), chr_("a"))),
            ([[1, 2], None], lst(int_(1, 2), NULL)),
            ({"a": 1, "b": [1.5, 2.5]}, named(["a", "b"], lst(int_(1), dbl(1.5, 2.5)))),
            ({}, named([], lst())),
            (dt.date(2000, 1, 1), date(10957.0)),
            (dt.date(1969, 12, 31), date(-1.0)),
        ]
        for value, expected in cases:
            with self.subTest(value=value):
                self.assertEqual(encoded(value), message(expected))

    def test_lone_surrogates_become_the_replacement_character(self):
        # A str may hold lone surrogates (bytes decoded with
        # surrogateescape, '\ud800' written out); UTF-8 cannot, and R would
        # hold invalid bytes marked UTF-8. Each becomes U+FFFD, wherever the
        # str goes: an element, a name, a warning.
        escaped = b"a\xffb".decode("utf-8", "surrogateescape")
        cases = [
            (escaped, chr_("a\ufffdb"), []),
            ("\ud800", chr_("\ufffd"), []),
            ("\ud83d\ude00", chr_("\ufffd\ufffd"), []),
            (["ok", "x\udfff" * 3, None], chr_("ok", "x\ufffd" * 3, None), []),
            ("\udcff" * 20000, chr_("\ufffd" * 20000), []),
            ({"k\udc80": 1}, named(["k\ufffd"], lst(int_(1))), []),
            ({2 ** 60 + 1: "\udcff"}, named([str(2 ** 60 + 1)], lst(chr_("\ufffd"))),
             ["value: dict keys that are not str were sent as their str(): "
              "1152921504606846977 as '1152921504606846977'"]),
        ]
        for value, expected, warnings in cases:
            with self.subTest(value=value):
                self.assertEqual(encoded(value), message(expected, warnings))

    def test_nan_stays_nan_and_none_becomes_na(self):
        data = encoded([float("nan"), None])
        # The NaN is data, not an NA position; only None is listed.
        self.assertEqual(data[:10], b"\x01\x03" + u64(2))
        self.assertTrue(math.isnan(struct.unpack_from("<d", data, 10)[0]))
        self.assertEqual(data[26:42], nas([1]))

    def test_datetimes_keep_their_instant_zone_and_microseconds(self):
        fixed = dt.timezone(dt.timedelta(hours=5, minutes=30))
        naive = dt.datetime(2020, 1, 1, 12, 0, 0, 250000)
        cases = [
            (dt.datetime(2020, 1, 1, 13, 0, 0, 500000, tzinfo=PARIS),
             datetime_("Europe/Paris", NOON_2020 + 0.5)),
            (dt.datetime(2020, 1, 1, 12, tzinfo=dt.timezone.utc),
             datetime_("UTC", NOON_2020)),
            # A fixed offset has no zone name: the same instant in UTC.
            (dt.datetime(2020, 1, 1, 17, 30, tzinfo=fixed), datetime_("UTC", NOON_2020)),
            # Naive: local time, as datetime.timestamp() takes it.
            (naive, datetime_("", naive.timestamp())),
            ([dt.datetime(2020, 1, 1, 13, tzinfo=PARIS), None],
             datetime_("Europe/Paris", NOON_2020, None)),
            # Different zones in one vector: UTC, each instant kept.
            ([dt.datetime(2020, 1, 1, 13, tzinfo=PARIS),
              dt.datetime(2020, 1, 1, 12, tzinfo=dt.timezone.utc)],
             datetime_("UTC", NOON_2020, NOON_2020)),
        ]
        for value, expected in cases:
            with self.subTest(value=value):
                self.assertEqual(encoded(value), message(expected))

    def test_values_with_no_R_form_travel_as_references(self):
        class Thing:
            pass

        class Method:
            def call(self):
                pass

        class CallableModule(type(dt)):
            def __call__(self):
                pass

        thing, numbers, delta = Thing(), {3}, dt.timedelta(seconds=1)
        odd_module = CallableModule("odd")
        cases = [
            (thing, Thing.__module__ + "." + Thing.__qualname__, False),
            (numbers, "builtins.set", False),
            (delta, "datetime.timedelta", False),
            (Thing, "builtins.type", True),
            # Functions, methods and modules, each packed at once; a
            # subclass of module is asked what it is.
            (lambda: None, "builtins.function", True),
            (Method().call, "builtins.method", True),
            (len, "builtins.builtin_function_or_method", True),
            (dt, "builtins.module", False),
            (odd_module, CallableModule.__module__ + "." + CallableModule.__qualname__, True),
        ]
        for value, kind, is_callable in cases:
            with self.subTest(value=value):
                ident = references._next_id + 1
                self.assertEqual(encoded(value), message(ref(kind, ident, is_callable)))
                self.assertIs(references.objects.pop(ident), value)
        # Inside other values, each its own entry, also for the same object.
        first = references._next_id + 1
        self.assertEqual(
            encoded({"f": [len, len]}),
            message(named(["f"], lst(lst(
                ref("builtins.builtin_function_or_method", first, True),
                ref("builtins.builtin_function_or_method", first + 1, True))))))
        self.assertIs(references.objects.pop(first), len)
        self.assertIs(references.objects.pop(first + 1), len)

    def test_operands_read_quickly_are_what_decode_reads(self):
        thing = object()
        ident = references.hold(thing)
        self.addCleanup(references.objects.pop, ident, None)
        cases = [
            lst(ref("builtins.object", ident), chr_("name")),
            lst(ref("", ident, True), lst(int_(3), dbl(2.5)), lst()),
            lst(ref("", ident), int_(-7), dbl(0.5), chr_("caf\u00e9")),
            # A call's operands: the callable, its positional arguments, its
            # keyword arguments.
            lst(ref("", ident, True), lst(dbl(1.0), int_(2), chr_("a"), ref("", ident)), lst()),
            # Forms of those the quick reading leaves to the full reader.
            lst(ref("", ident, True), lst(dbl(None, na=NA_REAL)), lst()),
            lst(ref("", ident, True), lst(lst(int_(1))), lst()),
            lst(ref("", ident, True), lst(*[int_(i) for i in range(9)]), lst()),
            lst(ref("", ident, True), lst(int_(1, 2)), lst()),
            # Forms the quick reading leaves to the full reader.
            lst(ref("", ident), chr_("a", "b")), lst(chr_(None)), lst(int_(None)),
            lst(named(["by"], lst(int_(4)))), lst(), int_(1),
        ]
        for body in cases:
            with self.subTest(body=body):
                data = message(body)
                self.assertTrue(same(tv.decode_operands(data), tv.decode(data)))
        data = message(cases[0])
        for end in range(len(data)):
            with self.subTest(end=end):
                with self.assertRaises(ValueError):
                    tv.decode_operands(data[:end])
        with self.assertRaisesRegex(ValueError, "at byte 10: no object"):
            tv.decode_operands(message(lst(ref("", 10 ** 12), chr_("x"))))

    def test_references_come_back_as_their_objects_and_go_when_released(self):
        thing = object()
        ident = references.hold(thing)
        self.assertIs(tv.decode(message(ref("builtins.object", ident))), thing)
        self.assertIs(tv.decode(message(lst(ref("", ident, True), NULL)))[0], thing)
        # Every reference sent is its own entry; releasing one keeps the other.
        again = references.hold(thing)
        references.release(u64(ident) + u64(10 ** 12))  # an id never held is passed over
        self.assertNotIn(ident, references.objects)
        self.assertIs(references.objects.pop(again), thing)

    def test_warnings_travel_in_the_trailer(self):
        cases = [
            (2 ** 53 + 1, dbl(2.0 ** 53),
             ["value: integer 9007199254740993 cannot be represented exactly as a double"]),
            ([1, 2 ** 60 + 1], dbl(1.0, 2.0 ** 60),
             ["value[1]: integer 1152921504606846977 cannot be represented exactly as a double"]),
            # 2**60 is a double exactly: nothing to warn about.
            ([1.5, 2 ** 60], dbl(1.5, 2.0 ** 60), []),
            ({1: "a", "b": {(2, 3): None}}, named(["1", "b"], lst(chr_("a"), named(
                ["(2, 3)"], lst(NULL)))),
             ["value: dict keys that are not str were sent as their str(): 1 as '1'",
              "value['b']: dict keys that are not str were sent as their str(): "
              "(2, 3) as '(2, 3)'"]),
        ]
        for value, expected, warnings in cases:
            with self.subTest(value=value):
                self.assertEqual(encoded(value), message(expected, warnings))

    def test_parts_R_cannot_hold_are_refused_with_their_place(self):
        deep = []
        for _ in range(600):
            deep = [deep, 1]
        cycle = []
        cycle.append(cycle)
        holder = {"x": 1}
        holder["self"] = holder
        pair = [[], []]
        pair[0].append(pair[1])
        pair[1].append(pair[0])
        cases = [
            ("a\0b", "value: str with an embedded NUL cannot be sent to R"),
            ({"a": [1, {"k": ["ok", "x\0"]}]},
             "value['a'][1]['k'][1]: str with an embedded NUL cannot be sent to R"),
            ({"ke\0y": 1}, "value['ke\\x00y']: str with an embedded NUL cannot be sent to R"),
            (10 ** 400, "value: integer %d is too large for a double" % 10 ** 400),
            # A list that holds itself is named once, where it does.
            (cycle, "value[0] is value itself, which holds itself 1 level down: "
                    "nested deeper than 512 levels"),
            ({"a": [1, holder]}, "value['a'][1]['self'] is value['a'][1] itself, which "
                                 "holds itself 1 level down: nested deeper than 512 levels"),
            (pair[0], "value[0][0] is value itself, which holds itself 2 levels down: "
                      "nested deeper than 512 levels"),
            (deep, "value[0][0][0][0]...[0] (depth 513): nested deeper than 512 levels"),
        ]
        for value, expected in cases:
            with self.subTest(expected=expected):
                with self.assertRaises(tv.EncodeError) as caught:
                    tv.encode(value)
                self.assertIn(expected, str(caught.exception))
                if "nested" in expected:  # named once, not a step per level
                    self.assertLess(len(str(caught.exception)), 200)

    def test_nesting_up_to_the_limit_goes(self):
        value = None
        for _ in range(tv.MAX_DEPTH - 1):
            value = [value]
        self.assertEqual(encoded(value),
                         message((b"\x07" + u64(1)) * (tv.MAX_DEPTH - 1) + NULL))
        with self.assertRaises(tv.EncodeError):
            tv.encode([value])

    def test_large_payloads_are_not_copied_into_the_message(self):
        big = bytes(range(256)) * 4096
        pieces, total = tv.encode([big, "small"])
        self.assertEqual(total, len(big) + 53)
        self.assertTrue(any(isinstance(p, memoryview) and p.obj is big for p in pieces))
        self.assertEqual(tv.decode(b"".join(bytes(p) for p in pieces)), [big, "small"])


# ---- R to Python -------------------------------------------------------------

class DecodeTests(unittest.TestCase):
    def test_vectors_become_scalars_lists_and_none(self):
        cases = [
            (NULL, None),
            (lgl(1), True),
            (lgl(0, None, 1), [False, None, True]),
            (int_(5), 5),
            (int_(1, None, -2 ** 31 + 1), [1, None, -2 ** 31 + 1]),
            # Only NA positions make NA: INT32_MIN as data is that number.
            (int_(-2 ** 31), -2 ** 31),
            (lgl(1, 0, 7), [True, False, True]),
            (dbl(2.5), 2.5),
            # An NA position wins over whatever the data holds there.
            (dbl(1.0, None, 3.0, na=NA_REAL), [1.0, None, 3.0]),
            (dbl(1.0, None, na=struct.pack("<d", 9.0)), [1.0, None]),
            (cplx(1 + 2j, None), [1 + 2j, None]),
            (chr_("h\u00e9"), "h\u00e9"),
            (chr_("", None, "b"), ["", None, "b"]),
            (chr_(None), None),
            (chr_(""), ""),
            (raw(b"\x00\xff"), b"\x00\xff"),
            (raw(b""), b""),
            (lgl(), []), (int_(), []), (dbl(), []), (cplx(), []), (chr_(), []),
            (lst(), []),
            (lst(int_(1), lst(chr_("a", "b"), NULL)), [1, [["a", "b"], None]]),
            (named(["a", "b"], lst(int_(1), dbl(2.5, 3.5))), {"a": 1, "b": [2.5, 3.5]}),
            (named(["x", "y"], dbl(1.0, None)), {"x": 1.0, "y": None}),
            (named([], lst()), {}),
            (boxed(int_(3)), [3]),
            (boxed(chr_(None)), [None]),
            (boxed(dbl(1.0, 2.0)), [1.0, 2.0]),
            (boxed(date(0.0)), [dt.date(1970, 1, 1)]),
            (boxed(lst(int_(1))), [1]),
            (date(18262.0), dt.date(2020, 1, 1)),
            (date(-1.0, None, 0.75), [dt.date(1969, 12, 31), None, dt.date(1970, 1, 1)]),
            (datetime_("UTC", NOON_2020 + 0.000123),
             dt.datetime(2020, 1, 1, 12, 0, 0, 123, tzinfo=dt.timezone.utc)),
            (datetime_("Europe/Paris", NOON_2020, None),
             [dt.datetime(2020, 1, 1, 13, tzinfo=PARIS), None]),
        ]
        assertDecodes(self, cases)

    def test_a_padded_column_is_the_vector_it_places(self):
        """PADDED only places a column's data: a frame of padded columns is
        the frame of the same columns unpadded (with pandas and without),
        and nothing of the padding is left to be written back."""
        with_pandas = sys.modules.get("pandas") is not None

        def assertAlike(value, expected):
            if with_pandas:
                pd.testing.assert_frame_equal(value, expected, check_exact=True)
            else:
                self.assertTrue(same(value, expected), "%r, not %r" % (value, expected))

        names = ["l", "i", "d", "c", "s", "r"]
        columns = [lgl(1, None), int_(7, None), dbl(1.5, None), cplx(1j, None),
                   chr_("x", None), raw(b"\x00\xff")]
        unpadded = tv.decode(message(frame(names, 2, columns, ["r1", "r2"])))
        for p in (0, 1, 7, 63, 255):
            for label, placed in [
                    ("every column", [padded(p, column) for column in columns]),
                    ("one column", columns[:2] + [padded(p, columns[2])] + columns[3:])]:
                with self.subTest(p=p, padded=label):
                    value = tv.decode(message(frame(names, 2, placed, ["r1", "r2"])))
                    assertAlike(value, unpadded)
        # A frame of doubles only, as R pads them: written back unpadded.
        value = tv.decode(message(frame(["a", "b"], 3, [
            padded(3, dbl(1.0, None, 2.0, na=NA_REAL)), padded(0, dbl(4.0, 5.0, None))])))
        expected = (frame(["a", "b"], 3, [dbl(1.0, None, 2.0, na=NAN),
                                          dbl(4.0, 5.0, None, na=NAN)])
                    if with_pandas else
                    named(["a", "b"], lst(dbl(1.0, None, 2.0), dbl(4.0, 5.0, None))))
        self.assertEqual(encoded(value), message(expected))

    def test_messages_read_quickly_are_what_the_reader_reads(self):
        # A one-element LOGICAL, INTEGER or DOUBLE without NA is read by its
        # size alone; every other message of those sizes (26 and 30 bytes),
        # and NA, warnings, longer vectors, goes to the full reader.
        full = tv.to_python._decode
        cases = [
            message(lgl(1)), message(lgl(0)), message(lgl(2)), message(int_(-7)),
            message(int_(-2 ** 31)), message(dbl(-0.0)), message(dbl(float("nan"))),
            message(dbl(1.5)),
            message(lgl(None)), message(int_(None)), message(dbl(None, na=NA_REAL)),
            message(dbl(1.5), ["w"]), message(int_(1, 2)), message(dbl(1.0, 2.0)),
            message(chr_("")), message(raw(b"\x00" * 12)), message(raw(b"\x01" * 16)),
            message(cplx(1j)), message(lst(int_(1))),
        ]
        sizes = {len(data) for data in cases[:8]}
        self.assertEqual(sizes, {26, 30})
        self.assertTrue(any(len(data) == 26 and data[1] == 0x06 for data in cases))
        self.assertTrue(any(len(data) == 30 and data[1] == 0x05 for data in cases))
        for data in cases:
            with self.subTest(data=data):
                self.assertTrue(same(tv.decode(data), full(data)))
        # Broken forms of those sizes are refused as the reader refuses them.
        broken = [b"\x02" + message(dbl(1.5))[1:],
                  message(dbl(1.5))[:2] + u64(2) + message(dbl(1.5))[10:],
                  message(int_(3))[:-4] + u32(1)]
        for data in broken:
            with self.subTest(data=data):
                with self.assertRaises(ValueError):
                    full(data)
                with self.assertRaises(ValueError):
                    tv.decode(data)

    def test_string_bytes_decode_as_they_lie_and_a_zero_inside_is_refused(self):
        # The module sends valid UTF-8 only; bytes that are not become lone
        # surrogates, kept rather than refused. A zero byte is a separator,
        # so one more than the count allows is a malformed message, at the
        # top and inside a list (the quick path and the full reader).
        def strings(n, block, nas=()):
            return b"\x05" + u64(n) + u64(len(block)) + block + u64(len(nas)) + \
                b"".join(u64(i) for i in nas)
        cases = [
            (strings(1, b"a\xffb"), "a\udcffb"),
            (strings(2, b"ok\0\xc3"), ["ok", "\udcc3"]),
            (strings(3, b"\0\xe9\0", nas=[0]), [None, "\udce9", ""]),
            (strings(2, b"\0"), ["", ""]),
        ]
        for body, expected in cases:
            with self.subTest(body=body):
                self.assertEqual(tv.decode(message(body)), expected)
                self.assertEqual(tv.decode(message(lst(body))), [expected])
        for body in (strings(1, b"a\0b"), strings(2, b"a\0b\0c"), strings(1, b"\0")):
            for data in (message(body), message(lst(body))):
                with self.subTest(data=data):
                    with self.assertRaises(ValueError) as caught:
                        tv.decode(data)
                    self.assertIn("strings expected", str(caught.exception))

    def test_a_view_into_a_larger_buffer_reads_as_its_bytes(self):
        # The worker hands decode() a view of the command past its name.
        for body in (dbl(1.5), chr_("a", "b"), int_(1, 2), lst(int_(1))):
            with self.subTest(body=body):
                data = b"\xff" * 3 + message(body) + b"\xff"
                self.assertEqual(tv.decode(memoryview(data)[3:-1]), tv.decode(message(body)))

    def test_a_double_nan_not_listed_stays_nan(self):
        value = tv.decode(message(dbl(float("nan"), None)))
        self.assertTrue(math.isnan(value[0]))
        self.assertIsNone(value[1])

    def test_local_time_keeps_its_instant_and_goes_back_as_local(self):
        value = tv.decode(message(datetime_("", NOON_2020, NOON_2020 + 182 * 86400)))
        self.assertEqual([v.timestamp() for v in value],
                         [NOON_2020, NOON_2020 + 182 * 86400])
        self.assertIs(value[0].tzinfo, tv.LOCAL)
        self.assertEqual(encoded(value),
                         message(datetime_("", NOON_2020, NOON_2020 + 182 * 86400)))

    def test_local_time_follows_the_zone_of_the_process(self):
        # Winter, summer, and 02:30 twice as clocks go back in Paris.
        local = message(datetime_("", NOON_2020, NOON_2020 + 182 * 86400,
                                  1603585800.0, 1603589400.0))
        program = ("import sys; sys.path.insert(0, %r); import tarnvel.values as tv\n"
                   "data = bytes.fromhex(%r)\n"
                   "v = tv.decode(data)\n"
                   "print([(x.isoformat(), x.tzname()) for x in v])\n"
                   "pieces, _ = tv.encode(v)\n"
                   "print(b''.join(bytes(p) for p in pieces) == data)\n"
                   "import pickle; back = pickle.loads(pickle.dumps(v))\n"
                   "print([x.timestamp() for x in back] == [x.timestamp() for x in v],"
                   " back[1].tzinfo)" % (PYTHON_DIR, local.hex()))
        out = subprocess.run([sys.executable, "-c", program], capture_output=True,
                             text=True, env=dict(os.environ, TZ="Europe/Paris"))
        self.assertEqual(out.stdout.splitlines(), [
            "[('2020-01-01T13:00:00+01:00', 'CET'), ('2020-07-01T14:00:00+02:00', 'CEST'), "
            "('2020-10-25T02:30:00+02:00', 'CEST'), ('2020-10-25T02:30:00+01:00', 'CET')]",
            "True", "True Europe/Paris"], out.stderr)

    def test_warnings_from_a_sender_are_read_past(self):
        self.assertEqual(tv.decode(message(int_(1), ["one", "two"])), 1)

    def test_nesting_limit(self):
        value = NULL
        for _ in range(tv.MAX_DEPTH - 1):
            value = lst(value)
        nested = tv.decode(message(value))
        for _ in range(tv.MAX_DEPTH - 1):
            self.assertEqual(len(nested), 1)
            nested = nested[0]
        self.assertIsNone(nested)
        with self.assertRaisesRegex(ValueError, "at byte %d: values nest deeper than 512"
                                    % (1 + 9 * tv.MAX_DEPTH)):
            tv.decode(message(lst(value)))
        with self.assertRaisesRegex(ValueError, "nest deeper"):
            tv.decode(message(boxed(lst(value))))

    def test_a_zone_this_python_does_not_know_is_refused_with_its_name(self):
        for zone in ("Mars/Olympus", "EST+5junk"):
            with self.subTest(zone=zone):
                with self.assertRaisesRegex(
                        ValueError, re.escape("the time zone %r is not one this Python "
                                              "knows" % zone)):
                    tv.decode(message(datetime_(zone, NOON_2020)))
        # Known ones keep their wall times.
        value = tv.decode(message(datetime_("America/Argentina/Buenos_Aires", NOON_2020)))
        self.assertEqual(value.hour, 9)

    def test_repeated_names_are_refused_rather_than_dropped(self):
        with self.assertRaisesRegex(ValueError, "the name 'a' repeats"):
            tv.decode(message(named(["a", "b", "a"], lst(int_(1), int_(2), int_(3)))))

    def test_large_values(self):
        big = "\u00e9" * (1 << 20)
        self.assertEqual(tv.decode(message(chr_(big, "x"))), [big, "x"])
        self.assertEqual(tv.decode(bytearray(message(raw(b"\0" * (1 << 22))))),
                         b"\0" * (1 << 22))


class MalformedTests(unittest.TestCase):
    def test_malformed_messages_are_refused_with_the_offset(self):
        cases = [
            (b"", "at byte 0: 1 more bytes expected, 0 left"),
            (b"\x02" + NULL + u32(0), "at byte 0: version 2, not 1"),
            (b"\x01" + NULL, "at byte 2: 4 more bytes expected, 0 left"),
            (message(b"\x12"), "at byte 1: unknown tag 0x12"),
            (message(lst(ref("x.y", 10 ** 12))), "at byte 10: no object 1000000000000 in "
                                                 "the table of references (released already)"),
            (message(ref("x.y", 1, table=references.TOKEN ^ 1)),
             "at byte 1: a reference to an object of another Python process"),
            (message(b"\x10" + u64(references.TOKEN) + u64(1) + b"\x04" + text("")),
             "at byte 1: REFERENCE with unknown flags 0x04"),
            (message(NULL) + b"\x00", "at byte 6: 1 bytes after the end of the message"),
            (message(int_(1, 2))[:-8], "more bytes expected"),
            (message(obj("x.y", "z")), "at byte 1: an OBJECT is never sent to Python"),
            (message(b"\x03" + u64(2 ** 62)), "at byte 2: count 4611686018427387904 is "
                                                "larger than the message can hold"),
            (message(b"\x07" + u64(10 ** 6)), "is larger than the message can hold"),
            (message(b"\x03" + u64(2) + bytes(16) + u64(1) + u64(2)),
             "at byte 26: NA position 2 is not below 2"),
            (message(b"\x03" + u64(3) + bytes(24) + u64(2) + u64(1) + u64(1)),
             "at byte 34: NA positions are not strictly ascending"),
            (message(b"\x03" + u64(1) + bytes(8) + u64(2) + u64(0) + u64(0)),
             "2 NA positions for 1 elements"),
            (message(b"\x05" + u64(3) + u64(3) + b"a\0b" + u64(0)),
             "at byte 1: 3 strings expected, 2 found"),
            (message(b"\x05" + u64(1) + u64(3) + b"a\0b" + u64(0)),
             "1 strings expected, 2 found"),
            (message(b"\x05" + u64(0) + u64(1) + b"a" + u64(0)),
             "at byte 10: an empty STRING has 1 data bytes"),
            (message(named(["a"], lst(NULL, NULL))), "1 names for 2 elements"),
            (message(named(["a"], NULL)), "a LIST or an atomic vector expected, tag 0x00"),
            (message(b"\x08" + int_(1) + lst(NULL)), "the names of a NAMED expected, tag 0x02"),
            (message(array_([2, 2], int_(1, 2, 3))), "3 elements for extents [2, 2]"),
            (message(b"\x09" + u32(0) + int_()), "an ARRAY has no extents"),
            (message(array_([1], lst(NULL))), "the elements of an ARRAY expected"),
            (message(factor(["a"], [2])), "a code is outside 1 to 1"),
            (message(factor(["a"], [0])), "a code is outside 1 to 1"),
            (message(factor([], [None, 1])), "a code is outside 1 to 0"),
            (message(factor(["a", None], [1])), "a level is NA"),
            (message(b"\x0A\x02" + chr_("a") + int_(1)), "ordered flag 2"),
            (message(b"\x0B" + int_(1)), "the DOUBLE of a DATE expected"),
            (message(frame(["a"], 2, [int_(1)])), "a column of 1 elements in a frame of 2 rows"),
            (message(frame(["a"], 1, [lst(NULL)])), "a column must be an atomic vector"),
            (message(frame(["a", "b"], 1, [int_(1)])), "DATETIME, tag 0x00 found"),
            (message(frame(["a"], 1, [int_(1)])[:-1] + b"\x02"), "row names flag 2"),
            (message(frame(["a"], 1, [int_(1)], ["r1", "r2"])), "2 row names for 1 rows"),
        ]
        for data, expected in cases:
            with self.subTest(expected=expected):
                with self.assertRaises(ValueError) as caught:
                    tv.decode(data)
                self.assertIn(expected, str(caught.exception))
                self.assertTrue(str(caught.exception).startswith(
                    "malformed value message at byte "), str(caught.exception))

    def test_padded_is_a_column_of_zero_bytes_and_a_vector_only(self):
        # A frame of one column "a" of one row: its column starts at byte 44.
        column = 44
        cases = [
            (frame(["a"], 1, [b"\x11\x03\x00\x00\x07" + dbl(1.0)]),
             "at byte %d: a PADDED value's padding holds 0x07, not zero" % (column + 4)),
            (frame(["a"], 1, [b"\x11\x01\x80" + dbl(1.0)]),
             "at byte %d: a PADDED value's padding holds 0x80, not zero" % (column + 2)),
            (frame(["a"], 1, [padded(1, date(1.0))]),
             "at byte %d: a PADDED value must hold an atomic vector, tag 0x0B found"
             % (column + 3)),
            (frame(["a"], 1, [padded(0, factor(["u"], [1]))]),
             "at byte %d: a PADDED value must hold an atomic vector, tag 0x0A found"
             % (column + 2)),
            (frame(["a"], 1, [padded(2, padded(0, dbl(1.0)))]),
             "at byte %d: a PADDED value must hold an atomic vector, tag 0x11 found"
             % (column + 4)),
            (frame(["a"], 1, [padded(0, lst(dbl(1.0)))]),
             "must hold an atomic vector, tag 0x07 found"),
            (frame(["a"], 2, [padded(5, dbl(1.0))]),
             "at byte %d: a column of 1 elements in a frame of 2 rows" % (column + 7)),
            # Anywhere but as a column of a frame.
            (padded(0, dbl(1.0)), "at byte 1: a PADDED value outside a DATAFRAME column"),
            (lst(int_(1), padded(0, dbl(1.0))),
             "at byte 31: a PADDED value outside a DATAFRAME column"),
            (named(["a"], padded(0, dbl(1.0))),
             "at byte 28: a PADDED value outside a DATAFRAME column"),
            (boxed(padded(0, dbl(1.0))),
             "at byte 2: a PADDED value outside a DATAFRAME column"),
            (array_([1], padded(0, dbl(1.0))),
             "at byte 14: a PADDED value outside a DATAFRAME column"),
            (frame(["a"], 1, [b"\x0B" + padded(0, dbl(1.0))]),
             "at byte %d: a PADDED value outside a DATAFRAME column" % (column + 1)),
            (frame(["a"], 1, [b"\x0A\x00" + chr_("u") + padded(0, int_(1))]),
             "a PADDED value outside a DATAFRAME column"),
            (b"\x0D" + u64(1) + u64(1) + padded(0, chr_("a")) + dbl(1.0) + b"\x00",
             "at byte 18: a PADDED value outside a DATAFRAME column"),
            (frame(["a"], 1, [dbl(1.0)])[:-1] + b"\x01" + padded(0, chr_("r")),
             "a PADDED value outside a DATAFRAME column"),
        ]
        for data, expected in cases:
            with self.subTest(expected=expected):
                with self.assertRaises(ValueError) as caught:
                    tv.decode(message(data))
                self.assertIn(expected, str(caught.exception))
                self.assertTrue(str(caught.exception).startswith(
                    "malformed value message at byte "), str(caught.exception))
        # Cut anywhere, in the padding too. Its first column starts at byte
        # 46, its padding at 48.
        data = message(frame(["a", "b"], 1, [padded(8, dbl(1.0)), padded(0, int_(2))]))
        tv.decode(data)  # whole, it is read
        with self.assertRaisesRegex(ValueError, "^malformed value message at byte 48: "
                                    "8 more bytes expected, 4 left$"):
            tv.decode(data[:52])
        for end in range(len(data)):
            with self.subTest(end=end):
                with self.assertRaises(ValueError):
                    tv.decode(data[:end])

    def test_values_python_cannot_hold_are_refused_as_out_of_range(self):
        cases = [
            (message(date(1e9)), "the value at byte 1 cannot be held in Python: "
                                 "a DATE outside the years 1 to 9999"),
            (message(lst(datetime_("UTC", 1e15))), "the value at byte 10 cannot be held in "
                                                   "Python: a DATETIME outside the years 1 to 9999"),
        ]
        if pd is not None:
            cases.append((message(frame(["t"], 1, [datetime_("UTC", 1e11)])),
                          "cannot be held in Python: a DATETIME outside pandas' range of "
                          "years 1677 to 2262 (a data frame's times are pandas datetime64[ns])"))
        for data, expected in cases:
            with self.subTest(expected=expected):
                with self.assertRaises(ValueError) as caught:
                    tv.decode(data)
                self.assertIn(expected, str(caught.exception))
                self.assertNotIn("malformed", str(caught.exception))

    def test_every_truncation_of_a_rich_message_is_refused(self):
        data = message(named(["a", "b", "c"], lst(
            dbl(1.5, None), chr_("x", None), lst(boxed(int_(1)), date(1.0),
                                                 datetime_("UTC", 2.0), raw(b"z")))))
        tv.decode(data)
        for end in range(len(data)):
            with self.subTest(end=end):
                with self.assertRaises(ValueError):
                    tv.decode(data[:end])


# ---- NumPy and pandas ----------------------------------------------------------

@needs_pandas
class NumpyEncodeTests(unittest.TestCase):
    def test_arrays_and_numpy_scalars(self):
        cases = [
            (np.array([True, False]), lgl(1, 0)),
            (np.array([1, -2], dtype="int8"), int_(1, -2)),
            (np.array([65535], dtype="uint16"), int_(65535)),
            (np.array([1, 2], dtype="int32"), int_(1, 2)),
            (np.array([1, 2], dtype=">i4"), int_(1, 2)),
            # INT32_MIN is R's NA: an int32 array holding it goes as doubles.
            (np.array([-2 ** 31, 0], dtype="int32"), dbl(-2.0 ** 31, 0.0)),
            (np.array([1, 2 ** 31 - 1], dtype="int64"), int_(1, 2 ** 31 - 1)),
            (np.array([1, 2 ** 31], dtype="int64"), dbl(1.0, 2.0 ** 31)),
            (np.array([2 ** 32 - 1], dtype="uint32"), dbl(2.0 ** 32 - 1)),
            (np.array([7], dtype="uint64"), int_(7)),
            (np.array([1.5, np.nan], dtype="float32"), dbl(1.5, float("nan"))),
            (np.array([1 + 1j]), cplx(1 + 1j)),
            (np.array(["a", "\u00e9t\u00e9"]), chr_("a", "\u00e9t\u00e9")),
            (np.array(["2020-01-01", "NaT"], dtype="datetime64[D]"), date(18262.0, None)),
            # Naive times are local wall-clock times, as a naive datetime is.
            (np.array(["2020-01-01T12:00:00.5", "NaT"], dtype="datetime64[ns]"),
             datetime_("", dt.datetime(2020, 1, 1, 12, 0, 0, 500000).timestamp(), None)),
            (np.array([1, "a", None], dtype=object), lst(int_(1), chr_("a"), NULL)),
            (np.array([1.5, None], dtype=object), dbl(1.5, None)),
            (np.array([], dtype="float64"), dbl()),
            (np.array(3.5), dbl(3.5)),
            (np.array(None), NULL),
            (np.float64(2.5), dbl(2.5)),
            (np.int64(2 ** 40), dbl(2.0 ** 40)),
            (np.int16(-3), int_(-3)),
            (np.bool_(True), lgl(1)),
            (np.str_("s"), chr_("s")),
            (np.datetime64("2020-01-01"), date(18262.0)),
            ([np.float64(1.5), np.int32(2)], dbl(1.5, 2.0)),
            ([np.bool_(False), None], lgl(0, None)),
            (np.ma.masked_array([1.0, 2.0, 3.0], mask=[False, True, False]),
             dbl(1.0, None, 3.0, na=struct.pack("<d", 2.0))),
        ]
        for value, expected in cases:
            with self.subTest(value=value):
                self.assertEqual(encoded(value), message(expected))
        ident = references._next_id + 1
        delta = np.timedelta64(1, "s")
        self.assertEqual(encoded(delta), message(ref("numpy.timedelta64", ident)))
        self.assertEqual(references.objects.pop(ident), delta)

    def test_integers_a_double_cannot_hold_are_warned_about(self):
        data = encoded(np.array([1, 2 ** 53 + 1], dtype="int64"))
        self.assertEqual(warnings_of(data), [
            "value[1]: integer 9007199254740993 cannot be represented exactly as a double"])
        self.assertEqual(warnings_of(encoded(np.array([2 ** 62], dtype="int64"))), [])

    def test_nd_arrays_go_in_column_major_order(self):
        c_order = np.arange(6, dtype="float64").reshape(2, 3)
        expected = array_([2, 3], dbl(0.0, 3.0, 1.0, 4.0, 2.0, 5.0))
        for value in (c_order, np.asfortranarray(c_order), c_order.T.T, c_order[:, :]):
            with self.subTest(flags=value.flags.f_contiguous):
                self.assertEqual(encoded(value), message(expected))
        cube = np.arange(24, dtype="int32").reshape(2, 3, 4)
        self.assertEqual(encoded(cube), message(array_(
            [2, 3, 4], int_(*cube.ravel(order="F").tolist()))))
        self.assertEqual(encoded(np.array([[True], [False]])),
                         message(array_([2, 1], lgl(1, 0))))
        self.assertEqual(encoded(np.zeros((0, 3))), message(array_([0, 3], dbl())))
        self.assertEqual(encoded(np.array([["a", None], ["b", "c"]], dtype=object)),
                         message(array_([2, 2], chr_("a", "b", None, "c"))))
        # Objects that make no vector: nested lists, as tolist() has them.
        self.assertEqual(encoded(np.array([[1, "a"], [2, None]], dtype=object)),
                         message(lst(lst(int_(1), chr_("a")), int_(2, None))))

    def test_a_fortran_array_is_sent_from_its_own_buffer(self):
        value = np.asfortranarray(np.ones((512, 64)))
        pieces, total = tv.encode(value)
        self.assertEqual(total, 1 + 1 + 4 + 16 + 9 + 512 * 64 * 8 + 8 + 4)
        self.assertTrue(any(isinstance(p, memoryview) and np.shares_memory(p, value)
                            for p in pieces))


@needs_pandas
class PandasEncodeTests(unittest.TestCase):
    def test_a_frame_of_every_column_kind(self):
        value = pd.DataFrame({
            "f": [1.5, np.nan, 3.0],
            "i": [1, 2, 3],
            "I": pd.array([1, None, 3], dtype="Int64"),
            "b": [True, False, True],
            "B": pd.array([True, None, False], dtype="boolean"),
            "s": ["x", None, "z"],
            "S": pd.array(["x", pd.NA, "z"], dtype="string"),
            "c": pd.Categorical(["lo", None, "lo"], categories=["lo", "hi"], ordered=True),
            "t": pd.to_datetime(["2020-01-01 12:00", None, "2020-01-01 12:00:00.25"]),
            "z": pd.to_datetime(["2020-01-01 12:00"] * 3).tz_localize("UTC")
                   .tz_convert("Europe/Paris"),
            "d": [dt.date(2020, 1, 1), None, dt.date(1970, 1, 1)],
            "n": [None, None, None],
        })
        expected = frame(
            ["f", "i", "I", "b", "B", "s", "S", "c", "t", "z", "d", "n"], 3, [
                dbl(1.5, None, 3.0, na=NAN), int_(1, 2, 3), int_(1, None, 3), lgl(1, 0, 1),
                lgl(1, None, 0), chr_("x", None, "z"), chr_("x", None, "z"),
                b"\x0A\x01" + chr_("lo", "hi") + int_(1, None, 1),
                datetime_("", dt.datetime(2020, 1, 1, 12).timestamp(), None,
                          dt.datetime(2020, 1, 1, 12, 0, 0, 250000).timestamp()),
                datetime_("Europe/Paris", NOON_2020, NOON_2020, NOON_2020),
                date(18262.0, None, 0.0), lgl(None, None, None)])
        self.assertEqual(encoded(value), message(expected))

    def test_infinities_are_na_only_when_pandas_is_asked_to_take_them_so(self):
        value = pd.DataFrame({"f": [np.inf, np.nan, -np.inf, 1.0], "i": [1, 2, 3, 4]})
        inf = float("inf")
        self.assertEqual(encoded(value), message(frame(["f", "i"], 4, [
            dbl(inf, None, -inf, 1.0, na=NAN), int_(1, 2, 3, 4)])))
        if "use_inf_as_na" not in dir(pd.options.mode):
            return  # pandas 2.2 and later have no such option
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", FutureWarning)
            with pd.option_context("mode.use_inf_as_na", True):
                # The values as they are, the infinities listed as NA too.
                column = (b"\x03" + u64(4) + struct.pack("<d", inf) + NAN
                          + struct.pack("<2d", -inf, 1.0) + nas([0, 1, 2]))
                self.assertEqual(encoded(value), message(frame(["f", "i"], 4, [
                    column, int_(1, 2, 3, 4)])))

    def test_nan_anywhere_in_a_float_column_is_na(self):
        inf, nan = float("inf"), float("nan")
        big = np.arange(1 << 17, dtype="f8")
        cases = [
            ("none, infinities of both signs", [inf, -inf, 2.0], []),
            ("first", [nan, inf, 1.0], [0]),
            ("last", [1.0, -inf, nan], [2]),
            ("every one", [nan, nan], [0, 1]),
        ]
        for label, values, na in cases:
            for dtype in ("f8", "f4"):
                with self.subTest(label, dtype=dtype):
                    value = pd.DataFrame({"f": np.array(values, dtype=dtype)})
                    expected = [None if i in na else v for i, v in enumerate(values)]
                    self.assertEqual(encoded(value), message(frame(["f"], len(values), [
                        dbl(*expected, na=NAN)])))
        for where in (0, len(big) // 2, len(big) - 1):
            with self.subTest("one in a large column", at=where):
                column = big.copy()
                column[where] = nan
                data = encoded(pd.DataFrame({"f": column}))
                self.assertTrue(data.endswith(nas([where]) + b"\x00" + u32(0)))

    def test_zero_rows_keep_the_column_types(self):
        value = pd.DataFrame({"f": pd.Series([], dtype="float64"),
                              "I": pd.Series([], dtype="Int32"),
                              "S": pd.Series([], dtype="string"),
                              "c": pd.Categorical([], categories=["a", "b"]),
                              "o": pd.Series([], dtype=object)})
        # An empty object column is taken for one of str.
        self.assertEqual(encoded(value), message(frame(
            ["f", "I", "S", "c", "o"], 0, [dbl(), int_(), chr_(),
                                           b"\x0A\x00" + chr_("a", "b") + int_(), chr_()])))
        self.assertEqual(encoded(pd.DataFrame()), message(frame([], 0, [])))

    def test_row_names_come_from_the_index(self):
        cases = [
            (pd.DataFrame({"a": [1, 2]}), None, []),
            (pd.DataFrame({"a": [1, 2]}, index=[10, 11]), ["10", "11"], []),
            (pd.DataFrame({"a": [1, 2]}, index=pd.RangeIndex(1, 3)), ["1", "2"], []),
            (pd.DataFrame({"a": [1, 2]}, index=["x", "y"]), ["x", "y"], []),
            (pd.DataFrame({"a": [1, 2]}, index=["x", "x"]), None,
             ["value: the index repeats labels, which R's row names cannot: "
              "the frame has row numbers instead"]),
            # Unique in pandas, but not as the text R receives.
            (pd.DataFrame({"a": [1, 2]}, index=[1, "1"]), None,
             ["value: the index repeats labels, which R's row names cannot: "
              "the frame has row numbers instead"]),
            (pd.DataFrame({"a": [1, 2]}, index=["\udcff", "\udcfe"]), None,
             ["value: the index repeats labels, which R's row names cannot: "
              "the frame has row numbers instead"]),
        ]
        for value, row_names, warnings in cases:
            with self.subTest(index=list(value.index)):
                self.assertEqual(encoded(value), message(
                    frame(["a"], 2, [int_(1, 2)], row_names), warnings))

    def test_series_and_categoricals(self):
        cases = [
            (pd.Series([1.0, None]), dbl(1.0, None, na=NAN)),
            # A series is named by an index other than 0 to n - 1, when it
            # is a plain vector.
            (pd.Series(["a", "b"], index=[5, 6]), named(["5", "6"], chr_("a", "b"))),
            (pd.Series([2, 1], index=["x", "y"]), named(["x", "y"], int_(2, 1))),
            (pd.Series([1.5], index=pd.RangeIndex(1, 2)), named(["1"], dbl(1.5))),
            (pd.Series(pd.Categorical(["a"]), index=["k"]), b"\x0A\x00" + chr_("a") + int_(1)),
            (pd.Series([], index=pd.Index([], dtype=object), dtype="float64"), dbl()),
            # Extension arrays are vectors with NA.
            (pd.array([1, None, 3], dtype="Int64"), int_(1, None, 3)),
            (pd.array([True, None], dtype="boolean"), lgl(1, None)),
            (pd.array(["a", None], dtype="string"), chr_("a", None)),
            (pd.array([1.5, None], dtype="Float64"), dbl(1.5, None)),
            (pd.Series(pd.Categorical(["b", "a", "b"], categories=["c", "b", "a"])),
             b"\x0A\x00" + chr_("c", "b", "a") + int_(2, 3, 2)),
            (pd.Categorical([1, 2], categories=[2, 1, 3]),
             b"\x0A\x00" + chr_("2", "1", "3") + int_(2, 1)),
            (pd.Index([3, 4]), int_(3, 4)),
            (pd.NA, lgl(None)),
            (pd.Timestamp("2020-01-01 12:00", tz="UTC"), datetime_("UTC", NOON_2020)),
        ]
        for value, expected in cases:
            with self.subTest(value=value):
                self.assertEqual(encoded(value), message(expected))

    def test_nat_among_dates_and_times_is_na(self):
        stamp = dt.datetime(2020, 1, 1, 12, tzinfo=dt.timezone.utc)
        cases = [
            ([pd.NaT, stamp], datetime_("UTC", None, NOON_2020)),
            ([stamp, None, pd.NaT], datetime_("UTC", NOON_2020, None, None)),
            ([pd.Timestamp(stamp), pd.NaT], datetime_("UTC", NOON_2020, None)),
            ([pd.NaT, dt.date(1970, 1, 2)], date(None, 1.0)),
            ([pd.NaT, pd.NaT], datetime_("UTC", None, None)),
            ([pd.NaT, 1], lst(lgl(None), int_(1))),
        ]
        for value, expected in cases:
            with self.subTest(value=value):
                self.assertEqual(encoded(value), message(expected))

    def test_sparse_columns_go_dense(self):
        value = pd.DataFrame({"s": pd.arrays.SparseArray([0.0, 1.5, 0.0]),
                              "n": pd.arrays.SparseArray([None, 2.0, None]),
                              "i": pd.arrays.SparseArray([0, 0, 7], fill_value=0)})
        self.assertEqual(encoded(value), message(frame(
            ["s", "n", "i"], 3, [dbl(0.0, 1.5, 0.0), dbl(None, 2.0, None, na=NAN),
                                 int_(0, 0, 7)])))
        self.assertEqual(encoded(pd.Series(pd.arrays.SparseArray([1, 0, 0]))),
                         message(int_(1, 0, 0)))

    def test_categories_of_the_same_text_are_refused(self):
        for value, expected in [
                (pd.Categorical([1, "1"], categories=[1, "1"]),
                 "value: the categories 1 and '1' are the same text"),
                (pd.DataFrame({"c": pd.Categorical(["\udcff"], categories=["\udcff", "\udcfe"])}),
                 "value['c']: the categories '\\udcff' and '\\udcfe' are the same text")]:
            with self.subTest(expected=expected):
                with self.assertRaises(tv.EncodeError) as caught:
                    tv.encode(value)
                self.assertIn(expected, str(caught.exception))
    def test_a_text_column_of_only_na_keeps_its_type_both_ways(self):
        data = message(frame(["s", "e"], 2, [chr_(None, None), chr_("a", None)]))
        value = tv.decode(data)
        self.assertEqual(str(value["s"].dtype), "string")
        self.assertEqual(str(value["e"].dtype), "object")
        self.assertEqual(encoded(value), data)

    def test_a_large_series_keeps_its_names_and_a_repeating_index_none(self):
        n = 5000  # the data goes as a piece of its own
        value = pd.Series(np.arange(float(n)), index=["r%d" % i for i in range(n)])
        self.assertEqual(encoded(value), message(
            named(["r%d" % i for i in range(n)], dbl(*map(float, range(n))))))
        data = encoded(pd.Series([1, 2], index=["a", "a"]))
        self.assertEqual(data[:len(message(int_(1, 2))) - 4], message(int_(1, 2))[:-4])
        self.assertEqual(warnings_of(data), [
            "value: the index repeats labels, which R's names could not tell apart: "
            "the vector has no names"])

    def test_mixed_object_columns_go_as_text_with_a_warning(self):
        data = encoded(pd.DataFrame({"m": [1, "a", None]}))
        self.assertEqual(data, message(frame(["m"], 3, [chr_("1", "a", None)]), [
            "value['m']: a column of object values that R has no vector for is sent as "
            "their str()"]))


@needs_pandas
class NumpyPandasDecodeTests(unittest.TestCase):
    def test_arrays_are_column_major_numpy_arrays(self):
        value = tv.decode(message(array_([2, 3], dbl(0.0, 3.0, 1.0, 4.0, None, 5.0))))
        self.assertEqual(value.shape, (2, 3))
        self.assertTrue(value.flags.writeable)
        self.assertEqual(value[1, 0], 3.0)
        self.assertTrue(np.isnan(value[0, 2]))
        cases = [
            (array_([2], int_(1, 2)), np.dtype("int32"), [1, 2]),
            (array_([2], int_(1, None)), np.dtype(object), [1, None]),
            (array_([2], lgl(1, 0)), np.dtype(bool), [True, False]),
            (array_([2], lgl(1, None)), np.dtype(object), [True, None]),
            (array_([2], chr_("a", "bc")), np.dtype("<U2"), ["a", "bc"]),
            (array_([2], chr_("a", None)), np.dtype(object), ["a", None]),
            (array_([1], cplx(1j)), np.dtype("complex128"), [1j]),
            (array_([2], raw(b"\x01\xff")), np.dtype("uint8"), [1, 255]),
            (array_([0, 2], dbl()), np.dtype("float64"), []),
        ]
        for data, dtype, elements in cases:
            with self.subTest(dtype=dtype):
                value = tv.decode(message(data))
                self.assertEqual(value.dtype, dtype)
                self.assertEqual(value.ravel(order="F").tolist(), elements)
        cube = tv.decode(message(array_([2, 3, 4], int_(*range(24)))))
        self.assertEqual(cube[1, 2, 3], 1 + 2 * 2 + 3 * 6)

    def test_factors_are_categoricals_with_every_level(self):
        value = tv.decode(message(factor(["lo", "mid", "hi"], [3, None, 1], ordered=True)))
        self.assertIsInstance(value, pd.Categorical)
        self.assertEqual(list(value.categories), ["lo", "mid", "hi"])
        self.assertTrue(value.ordered)
        self.assertEqual(list(value.astype(object)), ["hi", np.nan, "lo"])
        # factor(NA): no levels, every code NA.
        empty = tv.decode(message(factor([], [None])))
        self.assertEqual((len(empty.categories), list(empty.codes)), (0, [-1]))

    def test_frames_are_pandas_frames_of_the_right_dtypes(self):
        data = frame(
            ["d", "i", "I", "l", "L", "s", "f", "day", "utc", "paris", "c", "r", "d"], 3, [
                dbl(1.5, None, 3.0), int_(1, 2, 3), int_(1, None, 3), lgl(1, 0, 1),
                lgl(1, None, 0), chr_("x", None, "z"),
                factor(["a", "b", "unused"], [2, None, 1]),
                date(18262.0, None, -1.0),
                datetime_("UTC", NOON_2020, None, NOON_2020 + 0.25),
                datetime_("Europe/Paris", NOON_2020, NOON_2020, NOON_2020),
                cplx(1j, None, 2), raw(b"abc"), dbl(7.0, 8.0, 9.0)],
            ["r1", "r2", "r3"])
        value = tv.decode(message(data))
        self.assertEqual(list(value.columns), ["d", "i", "I", "l", "L", "s", "f", "day",
                                               "utc", "paris", "c", "r", "d"])
        self.assertEqual(list(value.index), ["r1", "r2", "r3"])
        dtypes = [str(t) for t in value.dtypes]
        self.assertEqual(dtypes, [
            "float64", "int32", "Int32", "bool", "boolean", "object", "category",
            "object", "datetime64[ns, UTC]", "datetime64[ns, Europe/Paris]",
            "complex128", "uint8", "float64"])
        column = value.iloc[:, 0]
        self.assertTrue(np.isnan(column.iloc[1]))
        self.assertIs(value["I"].iloc[1], pd.NA)
        self.assertIs(value["L"].iloc[1], pd.NA)
        self.assertIsNone(value["s"].iloc[1])
        self.assertEqual(list(value["f"].cat.categories), ["a", "b", "unused"])
        self.assertEqual(list(value["day"]), [dt.date(2020, 1, 1), None, dt.date(1969, 12, 31)])
        self.assertIs(type(value["day"].iloc[0]), dt.date)
        self.assertEqual(value["utc"].iloc[2],
                         pd.Timestamp("2020-01-01 12:00:00.25", tz="UTC"))
        self.assertEqual(value["paris"].iloc[0].hour, 13)
        # And back, the same frame: all but the raw bytes, uint8, which go
        # back as integers as any uint8 array does. The dates go back as
        # dates.
        others = value.iloc[:, [i for i in range(13) if i != 11]]
        pd.testing.assert_frame_equal(tv.decode(encoded(others)), others)
        self.assertEqual(encoded(value[["day"]]), message(frame(
            ["day"], 3, [date(18262.0, None, -1.0)], ["r1", "r2", "r3"])))

    def test_frames_without_rows_or_columns(self):
        value = tv.decode(message(frame(["a", "b"], 0, [dbl(), factor(["x"], [])])))
        self.assertEqual(value.shape, (0, 2))
        self.assertEqual([str(t) for t in value.dtypes], ["float64", "category"])
        value = tv.decode(message(frame([], 4, [])))
        self.assertEqual(value.shape, (4, 0))

    def test_local_datetime_column_goes_back_as_local(self):
        value = tv.decode(message(frame(["t"], 1, [datetime_("", NOON_2020)])))
        self.assertEqual(value["t"].iloc[0].timestamp(), NOON_2020)
        self.assertEqual(encoded(value), message(frame(["t"], 1, [datetime_("", NOON_2020)])))

    def test_dates_of_years_1_to_9999_and_no_further(self):
        # Beyond pandas' datetime64 range, as datetime.date holds them.
        first, last = dt.date(1, 1, 1), dt.date(9999, 12, 31)
        days = [d.toordinal() - dt.date(1970, 1, 1).toordinal() for d in (first, last)]
        value = tv.decode(message(frame(["d"], 2, [date(*days)])))
        self.assertEqual(list(value["d"]), [first, last])
        for outside in (days[0] - 1, days[1] + 1):
            with self.assertRaisesRegex(ValueError, "a DATE outside the years 1 to 9999"):
                tv.decode(message(frame(["d"], 1, [date(float(outside))])))
        with self.assertRaisesRegex(ValueError, "outside pandas' range"):
            tv.decode(message(frame(["t"], 1, [datetime_("UTC", 1e11)])))

    def test_na_dates_and_times_raise_no_numpy_warning(self):
        # R's NA is a signalling NaN; NaN and infinities are NA as well.
        data = message(frame(["d", "t"], 4, [
            b"\x0B" + dbl(None, math.nan, math.inf, 1.0, na=NA_REAL),
            b"\x0C" + text("UTC") + dbl(None, math.nan, -math.inf, 1.0, na=NA_REAL)]))
        before = np.geterr()
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            value = tv.decode(data)
        self.assertEqual(np.geterr(), before)  # NumPy's settings are left alone
        self.assertEqual(list(value["d"]), [None, None, None, dt.date(1970, 1, 2)])
        self.assertEqual(value["t"].isna().tolist(), [True, True, True, False])
        # Outside the decoder NumPy still warns as it always does.
        with self.assertWarns(RuntimeWarning):
            np.floor(np.frombuffer(NA_REAL, dtype="<f8"))


class WithoutNumpyAndPandas:
    """Runs a test case's tests as in a Python where NumPy and pandas do not
    import."""

    def setUp(self):
        super().setUp()
        saved = {name: sys.modules.get(name) for name in ("numpy", "pandas")}
        cache = dict(tv._optional)

        def restore():
            for name, module in saved.items():
                if module is None:
                    sys.modules.pop(name, None)
                else:
                    sys.modules[name] = module
            tv._optional.clear()
            tv._optional.update(cache)

        self.addCleanup(restore)
        tv._optional.clear()
        for name in saved:
            sys.modules[name] = None  # import fails
        with self.assertRaises(ImportError):
            __import__("pandas")


class PlainEncodeTests(WithoutNumpyAndPandas, EncodeTests):
    pass


class PlainDecodeTests(WithoutNumpyAndPandas, DecodeTests):
    pass


class PlainFallbackTests(WithoutNumpyAndPandas, unittest.TestCase):
    """Without NumPy and pandas arrays, factors and frames become lists and
    dicts."""

    def test_arrays_factors_and_frames(self):
        cases = [
            (array_([2, 3], int_(1, 2, 3, 4, None, 6)), [[1, 3, None], [2, 4, 6]]),
            (array_([3], chr_("a", None, "c")), ["a", None, "c"]),
            (array_([2, 2, 2], int_(*range(8))), [[[0, 4], [2, 6]], [[1, 5], [3, 7]]]),
            (array_([2, 0], dbl()), [[], []]),
            (array_([0, 2], dbl()), []),
            (factor(["a", "b"], [2, None, 1]), ["b", None, "a"]),
            (factor(["a", "b"], [2]), ["b"]),
            (factor([], [None, None]), [None, None]),  # no levels: only NA
            (frame(["x", "f", "d"], 2, [dbl(1.0, None), factor(["u"], [1, 1]),
                                        date(0.0, None)], ["r1", "r2"]),
             {"x": [1.0, None], "f": ["u", "u"], "d": [dt.date(1970, 1, 1), None]}),
            (frame(["x"], 1, [int_(5)]), {"x": [5]}),
        ]
        assertDecodes(self, cases)

    def test_repeated_column_names_are_refused(self):
        with self.assertRaisesRegex(ValueError, "the column name 'a' repeats"):
            tv.decode(message(frame(["a", "a"], 1, [int_(1), int_(2)])))


@unittest.skipUnless(np is not None, "NumPy")
class KeptArraysTests(unittest.TestCase):
    """The memory large arrays from R's values are made over: reused once
    the arrays over it are gone, never while one lives, bounded."""

    def setUp(self):
        from tarnvel import keptarrays
        self.module = keptarrays
        self.pool = keptarrays.KeptArrays()
        self.addCleanup(self.pool.drop)

    def test_a_mapping_is_filled_again_only_when_no_array_lies_over_it(self):
        n = 1 << 18  # 2 MiB of doubles
        first = self.pool.empty(np, n, "f8")
        first[:] = 1.0
        where = first.__array_interface__["data"][0]
        # While `first` lives, the next array gets memory of its own.
        second = self.pool.empty(np, n, "f8")
        second[:] = 2.0
        self.assertNotEqual(second.__array_interface__["data"][0], where)
        self.assertTrue((first == 1.0).all())
        # A view keeps the mapping as the array does.
        view = first[10:]
        del first
        third = self.pool.empty(np, n, "f8")
        third[:] = 3.0
        self.assertTrue((view == 1.0).all())
        self.assertTrue((second == 2.0).all())
        del view, third
        # Now nothing lies over the first: a smaller array is made over it.
        again = self.pool.empty(np, n // 2, "f8")
        self.assertEqual(again.__array_interface__["data"][0], where)
        self.assertTrue(again.flags.writeable)
        self.assertEqual(again.shape, (n // 2,))
        self.assertLessEqual(sum(len(e[0]) for e in self.pool.kept), self.module.KEPT_BYTES)

    def test_small_and_oversized_arrays_are_made_as_usual(self):
        small = self.pool.empty(np, 100, "f8")
        self.assertTrue(small.flags.owndata)
        self.assertEqual(self.pool.kept, [])
        saved = self.module.regions.KEEP_LIMIT
        self.module.regions.KEEP_LIMIT = 2 << 20
        self.addCleanup(setattr, self.module.regions, "KEEP_LIMIT", saved)
        large = self.pool.empty(np, (4 << 20) // 8, "f8")
        self.assertTrue(large.flags.owndata)
        self.assertEqual(self.pool.kept, [])
        # No more than KEPT_BYTES in all: with arrays over all of it, the
        # next is made as usual; once one is gone, its room is used.
        saved_bytes = self.module.KEPT_BYTES
        self.module.KEPT_BYTES = 2 << 20
        self.addCleanup(setattr, self.module, "KEPT_BYTES", saved_bytes)
        first = self.pool.empty(np, 1 << 17, "f8")  # 1 MiB
        second = self.pool.empty(np, 1 << 17, "f8")
        third = self.pool.empty(np, 1 << 17, "f8")
        self.assertFalse(first.flags.owndata or second.flags.owndata)
        self.assertTrue(third.flags.owndata)
        del first
        bigger = self.pool.empty(np, 1 << 18, "f8")  # 2 MiB: only with `first`'s room
        self.assertTrue(bigger.flags.owndata)
        del second
        bigger = self.pool.empty(np, 1 << 18, "f8")
        self.assertFalse(bigger.flags.owndata)
        self.assertEqual(sum(len(e[0]) for e in self.pool.kept), 2 << 20)

    def test_idle_mappings_go_and_one_in_use_is_only_forgotten(self):
        held = self.pool.empty(np, 1 << 18, "f8")
        held[:] = 7.0
        self.pool.empty(np, 1 << 18, "f8")  # gone at once: its mapping is free
        self.assertEqual(len(self.pool.kept), 2)
        saved = self.module.regions.IDLE_SECONDS
        self.module.regions.IDLE_SECONDS = 0
        self.addCleanup(setattr, self.module.regions, "IDLE_SECONDS", saved)
        self.pool.expire()
        self.assertEqual(self.pool.kept, [])
        # The array still over the forgotten mapping is whole and usable.
        self.assertTrue((held == 7.0).all())
        held[0] = 1.0
        self.assertEqual(float(held.sum()), 7.0 * ((1 << 18) - 1) + 1.0)
