"""The value commands through the worker, and shared regions."""

import os
import signal
import struct
import tempfile
import time
import unittest

from harness import GREETING, Worker, WorkerTestCase
from messages import (OBJECT, OP_CALL, OP_DIR, OP_GETATTR, OP_GETITEM, OP_IMPORT,
                      OP_LEN, OP_REPR, OP_RUNFILE, OP_SETATTR, OP_SETITEM, OP_STR,
                      OP_VALUE, RELEASE, parse_ref)
from messages import ASSIGN, CALL, EVAL, GETVALUE, NULL, np, array_, chr_, datetime_, dbl, factor, frame, int_, lst, message, named, pd, raw, text, tv, u64
from messages import NA_REAL, doubles, padded_frame


# ---- through the worker --------------------------------------------------------

class WorkerValueTests(WorkerTestCase):
    def command(self, code, payload):
        self.w.send(code, payload)
        return self.w.read_reply()

    def assign(self, name, data):
        return self.command(ASSIGN, text(name) + data)

    def value(self, code, payload):
        status, reply = self.command(code, payload)
        self.assertEqual(status, 0, reply)
        if reply[:1] == b"\xff":  # a large message, in a shared region
            reply = read_region(self, reply)
        return tv.decode(reply)

    def call(self, dotted, arguments):
        return self.command(CALL, text(dotted) + arguments)

    # -- objects held by reference ----------------------------------------
    def held(self, payload):
        """The (table, id) of the REFERENCE a command's reply holds."""
        status, reply = self.command(*payload)
        self.assertEqual(status, 0, reply)
        table, ident, _, _ = parse_ref(reply)
        return table, ident

    def on(self, operation, operands, form=0):
        return (OBJECT, bytes((operation, form)) + message(lst(*operands)))

    def wire_ref(self, handle, kind="", is_callable=False):
        table, ident = handle
        return (b"\x10" + u64(table) + u64(ident) + (b"\x01" if is_callable else b"\x00")
                + text(kind))

    def test_objects_held_by_reference(self):
        self.assertExecOk("class K:\n    def __init__(self): self.items = [1, 2]\n"
                          "    def scale(self, x, by=1): return x * by\n"
                          "    def __repr__(self): return 'K!'\n"
                          "    def __len__(self): return 7\nk = K()")
        status, reply = self.command(EVAL, b"\x02k")
        table, ident, flags, kind = parse_ref(reply)
        self.assertEqual((flags, kind), (0, "__main__.K"))
        k = self.wire_ref((table, ident))
        # Form 0 makes a reference only of what has no R form; form 2 of anything.
        self.assertEqual(parse_ref(self.command(EVAL, b"\x00k.scale")[1])[2:],
                         (1, "builtins.method"))
        self.assertEqual(parse_ref(self.command(EVAL, b"\x022")[1])[3], "builtins.int")
        cases = [
            (self.on(OP_GETATTR, [k, chr_("items")]), [1, 2]),
            (self.on(OP_SETATTR, [k, chr_("extra"), dbl(2.5)]), None),
            (self.on(OP_GETATTR, [k, chr_("extra")]), 2.5),
            (self.on(OP_GETITEM, [lst(int_(5), int_(6)), int_(1)]), 6),
            (self.on(OP_LEN, [k]), 7),
            (self.on(OP_REPR, [k]), "K!"),
            (self.on(OP_STR, [k]), "K!"),
            (self.on(OP_VALUE, [named(["a"], int_(1))]), {"a": 1}),
            (self.on(OP_GETITEM, [self.wire_ref(self.held(self.on(
                OP_VALUE, [named(["a"], int_(1))], form=2))), chr_("a")]), 1),
        ]
        for payload, expected in cases:
            with self.subTest(payload=payload):
                self.assertEqual(self.value(*payload), expected)
        self.assertIn("scale", self.value(*self.on(OP_DIR, [k])))
        # A method through its reference, with keyword arguments.
        scale = self.wire_ref(self.held(self.on(OP_GETATTR, [k, chr_("scale")], form=2)))
        self.assertEqual(self.value(*self.on(OP_CALL, [scale, lst(int_(3)),
                                                       named(["by"], lst(int_(4)))])), 12)
        self.assertEqual(self.value(*self.on(OP_CALL, [scale, lst(int_(3)), lst()])), 3)
        # A module imported by name; its callables come as callable references.
        math = self.wire_ref(self.held(self.on(OP_IMPORT, [chr_("math")], form=2)))
        self.assertEqual(parse_ref(self.command(*self.on(OP_GETATTR, [math, chr_("sqrt")]))[1])[2],
                         1)
        # A reference passed inside a call's arguments is the object itself.
        self.assertEqual(self.value(CALL, text("len") + message(lst(k))), 7)
        self.assertServing()

    @unittest.skipIf(pd is None, "NumPy and pandas are not installed")
    def test_every_naive_time_is_local_wall_clock_time(self):
        # A zone with summer time, for this worker only (setUp's stops at
        # cleanup).
        self.w = Worker(env=dict(os.environ, TZ="America/New_York"))
        self.addCleanup(self.w.stop)
        self.w.read_exact(len(GREETING))
        self.assertExecOk("import datetime, numpy as np, pandas as pd")
        noon = 1704128400.0  # 2024-01-01 12:00 EST
        forms = [b"datetime.datetime(2024, 1, 1, 12)", b"pd.Timestamp('2024-01-01 12:00')",
                 b"np.datetime64('2024-01-01T12:00', 'ns')",
                 b"pd.Series(pd.to_datetime(['2024-01-01 12:00']))",
                 b"pd.DataFrame({'t': pd.to_datetime(['2024-01-01 12:00'])})['t']"]
        for form in forms:
            with self.subTest(form=form):
                status, reply = self.command(EVAL, b"\x00" + form)
                self.assertEqual(status, 0, reply)
                self.assertEqual(reply[:3], b"\x01\x0c" + u64(0)[:1])  # DATETIME, zone ""
                self.assertEqual(tv.decode(reply).timestamp(), noon)
        # A time in the spring gap reads with the offset before it; an
        # ambiguous one is its first occurrence: as datetime.timestamp().
        gap, ambiguous = 1710055800.0, 1730611800.0
        column = self.value(EVAL, b"\x00pd.Series(pd.to_datetime("
                                  b"['2024-03-10 02:30', '2024-11-03 01:30', None]))")
        self.assertEqual([t.timestamp() for t in column[:2]] + column[2:], [gap, ambiguous, None])
        self.assertEqual(self.value(EVAL, b"\x00[datetime.datetime(2024, 3, 10, 2, 30).timestamp(),"
                                          b" datetime.datetime(2024, 11, 3, 1, 30).timestamp()]"),
                         [gap, ambiguous])

    def test_released_objects_leave_the_table(self):
        self.value(EVAL, b"\x00None")  # the value code and the table, loaded
        self.assertExecOk("import sys\nrefs = sys.modules['_tarnvel.references']\n"
                          "before = len(refs.objects)")
        handles = [self.held((EVAL, b"\x02object()")) for _ in range(5)]
        self.assertEqual(self.value(EVAL, b"\x00len(refs.objects) - before"), 5)
        self.assertEqual(self.command(RELEASE, b"".join(u64(i) for _, i in handles[:4])
                                      + u64(10 ** 9)), (0, b""))
        self.assertEqual(self.value(EVAL, b"\x00len(refs.objects) - before"), 1)
        self.assertPlainFailure(self.command(*self.on(OP_STR, [self.wire_ref(handles[0])])),
                                "ValueError", "malformed value message at byte 10: no object "
                                "%d in the table of references (released already)"
                                % handles[0][1])
        self.assertPlainFailure(
            self.command(*self.on(OP_STR, [self.wire_ref((handles[4][0] ^ 1, handles[4][1]))])),
            "ValueError", "malformed value message at byte 10: a reference to an object of "
            "another Python process (table %016x, not %016x)"
            % (handles[4][0] ^ 1, handles[4][0]))
        self.assertPlainFailure(self.command(OBJECT, b"\x63\x00" + message(lst())),
                                "ValueError", "unknown object operation 99")
        self.assertServing()

    def test_repeated_commands_see_what_changed_since(self):
        """A command sent again is read once and run anew: its names, the
        objects its references hold and the lists it passes are those of
        this time; two texts or forms are never mixed up."""
        self.value(EVAL, b"\x00None")  # the value code and the table, loaded
        self.assertExecOk("class Box:\n    pass\nbox = Box()\nbox.v = 1\nx = 10\n"
                          "import sys\nrefs = sys.modules['_tarnvel.references']")
        box = self.wire_ref(self.held((EVAL, b"\x02box")))
        get_v = self.on(OP_GETATTR, [box, chr_("v")])
        empty_list = self.on(OP_VALUE, [lst()], form=2)  # held: user code may fill it
        lists = []
        for round_ in range(3):  # the first time, the second (cached), the third
            with self.subTest(round=round_):
                self.assertEqual(self.value(EVAL, b"\x00x"), 10 + round_)
                self.assertEqual(self.command(EVAL, b"\x01x"), (0, b"%d" % (10 + round_)))
                self.assertEqual(self.value(EVAL, b"\x00x + 1"), 11 + round_)
                self.assertEqual(self.value(*get_v), 1 + round_)
                lists.append(self.held(empty_list)[1])
                self.assertExecOk("refs.objects[%d].append(1)" % lists[-1])
                self.assertEqual(self.value(EVAL, b"\x00len(refs.objects[%d])" % lists[-1]), 1)
                self.assertFailure(self.command(EVAL, b"\x00x +"),
                                   "SyntaxError: invalid syntax")
                self.assertExecOk("x += 1\nbox.v += 1")
        # A reference released since is refused as at its first use.
        handle = self.held((EVAL, b"\x02box"))
        again = self.on(OP_GETATTR, [self.wire_ref(handle), chr_("v")])
        self.assertEqual(self.value(*again), 4)
        self.assertEqual(self.command(RELEASE, u64(handle[1])), (0, b""))
        self.assertPlainFailure(self.command(*again), "ValueError",
                                "malformed value message at byte 10: no object %d in the "
                                "table of references (released already)" % handle[1])
        self.assertServing()

    def test_caches_of_repeated_commands_stay_bounded(self):
        self.value(EVAL, b"\x00None")  # the value code, loaded
        self.assertExecOk("import sys\nc = sys.modules['_tarnvel.commands']\n"
                          "class Many:\n    pass\nmany = Many()\n"
                          "for i in range(600): setattr(many, 'a%d' % i, i)")
        many = self.wire_ref(self.held((EVAL, b"\x02many")))
        for i in range(600):
            for _ in range(2):  # a command is read once and kept from its second time
                self.assertEqual(self.value(EVAL, b"\x00%d" % i), i)
                self.assertEqual(self.value(*self.on(OP_GETATTR, [many, chr_("a%d" % i)])), i)
        self.assertEqual(self.value(EVAL, b"\x00[len(c._eval_codes) <= c.CODE_CACHE_ENTRIES,"
                                          b" len(c._object_commands) <= c.OBJECT_CACHE_ENTRIES,"
                                          b" len(c._eval_codes) > 0, len(c._object_commands) > 0]"),
                         [True, True, True, True])
        # The newest entries are the ones kept, and still right.
        self.assertEqual(self.value(EVAL, b"\x00599"), 599)
        self.assertEqual(self.value(*self.on(OP_GETATTR, [many, chr_("a599")])), 599)

    def test_run_file_runs_main_code_in_the_namespace(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        path = os.path.join(folder.name, "script.py")
        with open(path, "w") as script:
            script.write("import sys\nran_as = __name__\nseen = __file__\n"
                         "argv0 = sys.argv[0]\ndef twice(x): return 2 * x\n")
        self.assertEqual(self.value(*self.on(OP_RUNFILE, [chr_(path)])), None)
        self.assertEqual(self.value(EVAL, b"\x00[ran_as, seen, argv0, twice(4)]"),
                         ["__main__", path, path, 8])
        self.assertEqual(self.value(EVAL, b"\x00'__file__' in globals()"), False)
        status, payload = self.command(*self.on(OP_RUNFILE, [chr_(path + ".missing")]))
        self.assertEqual(status, 1)
        self.assertServing()


    def assertPlainFailure(self, reply, kind, message):
        """A failure without a traceback: the text is `kind: message`."""
        text_part = self.assertDetail(reply, kind, message)
        self.assertEqual(text_part, "%s: %s" % (kind, message))

    def test_assign_then_get_value_and_eval(self):
        data = message(named(["a", "b"], lst(dbl(1.5, None), chr_("h\u00e9"))))
        self.assertEqual(self.assign("x", data), (0, b""))
        self.assertExecOk("assert x == {'a': [1.5, None], 'b': 'h\u00e9'}, x")
        self.assertEqual(self.command(GETVALUE, b"x"), (0, data))
        self.assertEqual(self.value(EVAL, b"\x00x['a'][0] * 2"), 3.0)
        self.assertEqual(self.value(EVAL, b"\x00[n for n in range(3)]"), [0, 1, 2])
        # Form 1: the bytes get variable sends.
        self.assertEqual(self.command(EVAL, b"\x01x['b']"), (0, "h\u00e9".encode()))
        self.assertEqual(self.command(EVAL, b"\x01x['a']"), (0, b"[1.5, null]"))
        # Lone surrogates become U+FFFD in a value; the text form keeps the
        # bytes they stand for, as get variable does.
        self.assertEqual(self.command(EVAL, b"\x00'a\\udcffb\\ud800'"),
                         (0, message(chr_("a\ufffdb\ufffd"))))
        self.assertEqual(self.command(EVAL, b"\x01'a\\udcffb'"), (0, b"a\xffb"))
        for _ in range(3):  # compiled once seen twice; same answer each time
            self.assertEqual(self.value(EVAL, b"\x00len(x)"), 2)
        self.assertExecOk("big = bytes(range(256)) * (1 << 16)")
        self.assertEqual(self.value(GETVALUE, b"big"), bytes(range(256)) * (1 << 16))
        self.assertTrue(self.w.nothing_pending())

    def test_refusals_leave_the_worker_serving(self):
        cases = [
            (self.assign("not a name", message(NULL)),
             "ValueError", "not a Python identifier: 'not a name'"),
            (self.assign("class", message(NULL)),
             "ValueError", "not a Python identifier: 'class'"),
            # Names the namespace and the helpers need stay as they are.
            (self.assign("__builtins__", message(int_(1))),
             "ValueError", "__builtins__ cannot be assigned: the namespace needs it as it is"),
            (self.assign("__name__", message(chr_("x"))),
             "ValueError", "__name__ cannot be assigned: the namespace needs it as it is"),
            (self.assign("__tarnvel_result__", message(NULL)),
             "ValueError",
             "__tarnvel_result__ cannot be assigned: the namespace needs it as it is"),
            # A zone this Python does not know is not taken for UTC.
            (self.assign("y", message(datetime_("Mars/Olympus", 0.0))),
             "ValueError", "the time zone 'Mars/Olympus' is not one this Python knows"),
            (self.assign("y", message(b"\x12")),
             "ValueError", "malformed value message at byte 1: unknown tag 0x12"),
            (self.command(ASSIGN, u64(100) + b"y"),
             "ValueError", "the name's length 100 runs past the command's end"),
            (self.command(GETVALUE, b"missing"), "NameError", "name 'missing' is not defined"),
            (self.command(EVAL, b"\x03x"), "ValueError", "eval form 3 is none of 0, 1 and 2"),
            (self.command(EVAL, b"\x00['ok', 'a\\0b']"), "ValueError",
             "value[1]: str with an embedded NUL cannot be sent to R"),
            (self.call("nosuchname", message(lst())), "NameError",
             "name 'nosuchname' is not defined"),
            (self.call("a..b", message(lst())), "ValueError",
             "not a dotted Python name: 'a..b'"),
            (self.call("len", message(int_(1))), "ValueError",
             "malformed value message at byte 1: the arguments of a call must be a LIST "
             "or a NAMED LIST"),
            (self.call("dict", message(named(["a", "a"], lst(NULL, NULL)))),
             "TypeError", "keyword argument 'a' given more than once"),
        ]
        for reply, kind, detail in cases:
            with self.subTest(detail=detail):
                self.assertPlainFailure(reply, kind, detail)
        self.assertEqual(self.command(GETVALUE, b"y")[0], 1)  # nothing was bound
        self.assertExecOk("assert __name__ == '__main__' and len([]) == 0")
        self.assertEqual(self.assign("__doc__", message(chr_("free"))), (0, b""))
        self.assertExecOk("d = {'a': [1, 'x\\0']}")
        self.assertPlainFailure(self.command(GETVALUE, b"d"), "ValueError",
                                "d['a'][1]: str with an embedded NUL cannot be sent to R")
        self.assertServing()

    def test_a_value_an_assignment_replaces_is_gone_before_the_next_command(self):
        """Large arrays and bytes that an assignment replaces may go after its
        reply, but before the next command runs; a value whose freeing runs
        user code goes within the assignment, whose output it is part of."""
        self.assertEqual(self.w.exec(
            "import gc, weakref\n"
            "class Noisy:\n"
            "    def __del__(self): print('freed', flush=True)\n"
            "gone = []\n"
            "def watch(x):\n"
            "    weakref.finalize(x, gone.append, 1)\n"
            "    return x\n"), (0, b""))
        cases = []
        if np is not None:
            cases += ["numpy.zeros(1 << 18)", "numpy.zeros((512, 512))[:, 1:]",
                      "numpy.frombuffer(bytearray(2 << 20), 'f8')"]
        for made in cases:
            with self.subTest(made):
                self.assertEqual(self.w.exec("import numpy\nx = watch(%s)\ngone.clear()"
                                             % made), (0, b""))
                self.assertEqual(self.assign("x", message(dbl(1.0))), (0, b""))
                self.assertEqual(self.w.exec("assert gone == [1], gone"), (0, b""))
        # bytes takes no weak reference: its pages (a mapping of the C
        # library's of their own, at this size) tell that it has gone.
        self.assertEqual(self.w.exec(
            "import os\n"
            "def resident():\n"
            "    with open('/proc/self/statm') as f:\n"
            "        return int(f.read().split()[1]) * os.sysconf('SC_PAGE_SIZE')\n"
            "x = b'1' * (64 << 20)\n"
            "before = resident()\n"), (0, b""))
        self.assertEqual(self.assign("x", message(dbl(1.0))), (0, b""))
        self.assertEqual(self.w.exec(
            "assert before - resident() > 48 << 20, (before, resident())"), (0, b""))
        self.assertEqual(self.w.exec("x = Noisy()"), (0, b""))
        before = len(self.w.output(self.w.stdout))
        self.assertEqual(self.assign("x", message(dbl(2.0))), (0, b""))
        self.assertEqual(self.w.output(self.w.stdout)[before:], b"freed\n")

    @unittest.skipUnless(pd is not None, "NumPy and pandas")
    def test_a_frame_is_freed_after_the_reply_only_when_it_holds_nothing_else(self):
        """A replaced frame goes after the reply when it is one large block
        of floats (as a frame of R's doubles is made) and holds nothing
        user code put there, whose freeing could run that code late."""
        self.assertExecOk(
            "import mmap, sys, numpy, pandas\n"
            "[commands] = [m for n, m in sys.modules.items()"
            " if n.endswith('.commands') and hasattr(m, '_freed_later')]\n"
            "class Noisy:\n"
            "    def __del__(self): print('freed', flush=True)\n"
            "class Sub(pandas.DataFrame):\n"
            "    pass\n"
            "def made(n=1 << 17, kind='f8'):\n"
            "    block = numpy.ndarray((2, n), kind, mmap.mmap(-1, 2 * 8 * n))\n"
            "    frame = pandas.DataFrame(block.T, copy=False)\n"
            "    frame.columns = pandas.Index(['a', 'b'], dtype=object)\n"
            "    return frame\n"
            "def later(change=None, frame=None):\n"
            "    frame = made() if frame is None else frame\n"
            "    if change is not None:\n"
            "        change(frame)\n"
            "    return commands._freed_later(frame)\n")
        cases = [
            ("as made from R's doubles", "later()", True),
            ("of its own memory", "later(frame=pandas.DataFrame(numpy.zeros((1 << 17, 2)),"
                                  " columns=pandas.Index(['a', 'b'], dtype=object)))", True),
            ("small", "later(frame=made(1000))", False),
            ("of integers", "later(frame=made(kind='i8'))", False),
            ("a subclass", "later(frame=Sub(made(), copy=False))", False),
            ("with attrs", "later(lambda f: f.attrs.update(n=Noisy()))", False),
            ("a cached column", "later(lambda f: f['a'])", False),
            ("an attribute of the user's", "later(lambda f: object.__setattr__(f, 'n', Noisy()))",
             False),
            ("row names", "later(lambda f: setattr(f, 'index', pandas.Index("
                          "[str(i) for i in range(1 << 17)], dtype=object)))", False),
            ("a named index", "later(lambda f: setattr(f.index, 'name', Noisy()))", False),
            ("columns named by numbers", "later(lambda f: setattr(f, 'columns', [0, 1]))", False),
            ("a column named by an object", "later(lambda f: setattr(f, 'columns', "
                                            "pandas.Index(['a', Noisy()], dtype=object)))", False),
            ("a column of text too", "later(lambda f: f.insert(2, 's', 'x'))", False),
        ]
        for label, expression, expected in cases:
            with self.subTest(label):
                self.assertIs(self.value(EVAL, b"\x00" + expression.encode()), expected)
        # One with attrs goes within the assignment, whose output it is part of.
        self.assertExecOk("x = made()\nx.attrs['n'] = Noisy()")
        before = len(self.w.output(self.w.stdout))
        self.assertEqual(self.assign("x", message(dbl(2.0))), (0, b""))
        self.assertEqual(self.w.output(self.w.stdout)[before:], b"freed\n")

    def test_a_name_assigned_before_is_taken_again_by_the_same_rules(self):
        """Names that passed the check are remembered by their name field:
        every other payload, however like one of them it starts, is split
        and checked as the first one was."""
        long_name = "n" * 300  # beyond what is remembered
        for name in ("y", "_" * 255, long_name):
            for value in (1.5, 2.5):
                with self.subTest(name=name[:8], value=value):
                    self.assertEqual(self.assign(name, message(dbl(value))), (0, b""))
                    self.assertEqual(self.value(GETVALUE, name.encode()), value)
        cases = [
            # The low byte of the length is y's, the rest is not: no name
            # of y's field.
            ("a longer length", u64(1 + (1 << 8)) + b"y" + message(dbl(1.0)),
             "the name's length 257 runs past the command's end"),
            ("no message", text("y"), "malformed value message at byte 0: 1 more bytes expected, 0 left"),
            ("a broken message", text("y") + message(b"\x12"),
             "malformed value message at byte 1: unknown tag 0x12"),
            ("a reference of no region", text("y") + b"\xff" + u64(3),
             "the shared region's reference is too short"),
            # A length of 2 before y: the name is y and the message's first byte.
            ("a name one byte longer", text("yy")[:9] + message(dbl(1.0)),
             "not a Python identifier: 'y\\x01'"),
        ]
        for label, payload, detail in cases:
            with self.subTest(label):
                self.assertPlainFailure(self.command(ASSIGN, payload), "ValueError", detail)
        self.assertEqual(self.value(GETVALUE, b"y"), 2.5)  # as it was
        # Refused names stay refused, the second time too.
        for name in ("class", "not a name", "__builtins__"):
            for _ in range(2):
                status, _reply = self.assign(name, message(dbl(1.0)))
                self.assertEqual(status, 1, name)
        # A payload read in pieces (a large one) binds the remembered name.
        big = bytes(range(256)) * 1024
        self.assertEqual(self.assign("y", message(raw(big))), (0, b""))
        self.assertExecOk("assert y == bytes(range(256)) * 1024")
        self.assertServing()

    def test_user_errors_carry_their_traceback(self):
        self.assertExecOk("def boom(n):\n    raise KeyError(n)\n"
                          "class Bad:\n    def __str__(self):\n"
                          "        raise RuntimeError('no str')\n")
        cases = [
            (self.command(EVAL, b"\x001 / 0"), "ZeroDivisionError", "division by zero",
             "<string>"),
            (self.command(EVAL, b"\x00x = 1"), "SyntaxError", None, None),
            (self.call("boom", message(lst(chr_("k")))), "KeyError", "'k'", "in boom"),
            (self.call("os.path.nosuch", message(lst())), "AttributeError", None, None),
            (self.command(EVAL, b"\x01Bad()"), "RuntimeError", "no str", "in __str__"),
        ]
        for (status, payload), kind, detail, where in cases:
            with self.subTest(kind=kind):
                self.assertEqual(status, 1)
                shown, _, rest = payload.partition(b"\0")
                name, _, message_text = rest.decode().partition("\n")
                self.assertEqual(name, kind)
                if detail is not None:
                    self.assertEqual(message_text, detail)
                if where is not None:
                    self.assertIn(where, shown.decode())
                self.assertNotIn("/tarnvel/", shown.decode())
        self.assertServing()

    def test_call_resolves_dotted_names_and_passes_arguments(self):
        self.assertExecOk("def f(*args, **kwargs):\n    return [list(args), kwargs]\n"
                          "class Box:\n    class Inner:\n"
                          "        @staticmethod\n        def twice(v):\n"
                          "            return v * 2\n"
                          "max = 'shadowed'\n")
        cases = [
            ("f", lst(int_(1), chr_("a")), [[1, "a"], {}]),
            ("f", named(["", "k", ""], lst(int_(1), dbl(2.5), NULL)), [[1, None], {"k": 2.5}]),
            ("f", NULL, [[], {}]),
            ("Box.Inner.twice", lst(int_(21)), 42),
            ("len", lst(chr_("a", "b", "c")), 3),
            ("os.path.join", lst(chr_("a"), chr_("b")), "a/b"),
            # A submodule that its package does not import by itself.
            ("xml.dom.minidom.parseString.__name__.upper", lst(), "PARSESTRING"),
            ("str.join", lst(chr_("-"), chr_("x", "y")), "x-y"),
        ]
        for dotted, arguments, expected in cases:
            with self.subTest(dotted=dotted):
                self.assertEqual(self.value(CALL, text(dotted) + message(arguments)), expected)
        # The namespace comes before the builtins.
        status, payload = self.call("max", message(lst()))
        self.assertIn(b"TypeError", payload)

    def test_values_from_pandas_and_numpy_through_the_worker(self):
        if pd is None:
            self.skipTest("NumPy and pandas are not installed")
        data = message(frame(["a", "f"], 2, [int_(1, None), factor(["u", "v"], [2, 1])]))
        self.assertEqual(self.assign("df", data), (0, b""))
        self.assertExecOk("assert str(df['a'].dtype) == 'Int32' and "
                          "list(df['f'].cat.categories) == ['u', 'v']")
        self.assertEqual(self.command(GETVALUE, b"df"), (0, data))
        self.assertEqual(self.assign("m", message(array_([2, 2], dbl(1, 2, 3, 4)))),
                         (0, b""))
        self.assertEqual(self.command(EVAL, b"\x00m.T"),
                         (0, message(array_([2, 2], dbl(1, 3, 2, 4)))))
        self.assertEqual(self.command(EVAL, b"\x00(m @ m)[0, 1]"), (0, message(dbl(15.0))))

    def test_interrupt_stops_an_eval_and_a_call(self):
        for code, payload in [
                (EVAL, b"\x00__import__('time').sleep(30)"),
                (CALL, text("time.sleep") + message(lst(int_(30))))]:
            with self.subTest(code=code):
                self.w.send(code, payload)
                time.sleep(0.3)
                os.kill(self.w.proc.pid, signal.SIGINT)
                status, reply = self.w.read_reply()
                self.assertEqual(status, 1)
                self.assertIn(b"\0KeyboardInterrupt\n", reply)
        self.assertServing()

    def test_the_values_module_loads_at_the_first_value_command(self):
        w = Worker(flags=("-v",))
        self.addCleanup(w.stop)
        self.assertEqual(w.read_exact(len(GREETING)), GREETING)
        log = lambda: w.output(w.stderr).decode("utf-8", "replace")
        self.assertEqual(w.exec("x = 1"), (0, b""))
        self.assertNotIn("tarnvel/values", log())
        w.send(GETVALUE, b"x")
        self.assertEqual(w.read_reply(), (0, message(int_(1))))
        self.assertIn("tarnvel/values", log())
        self.assertNotIn("import 'numpy'", log())


class PlainWorkerTests(unittest.TestCase):
    """A worker whose Python has no NumPy or pandas (-S leaves out the
    packages directory where they live)."""

    def test_arrays_and_frames_arrive_as_lists_and_dicts(self):
        w = Worker(flags=("-S",))
        self.addCleanup(w.stop)
        self.assertEqual(w.read_exact(len(GREETING)), GREETING)
        for name, data in [("m", array_([2, 2], int_(1, 2, 3, None))),
                           ("f", frame(["a", "k"], 2, [dbl(1, 2), factor(["u"], [1, None])]))]:
            w.send(ASSIGN, text(name) + message(data))
            self.assertEqual(w.read_reply(), (0, b""))
        self.assertEqual(w.exec("import sys\nok = 'numpy' not in sys.modules"), (0, b""))
        self.assertEqual(w.get("ok"), (0, b"true"))
        self.assertEqual(w.get("m"), (0, b"[[1, 3], [2, null]]"))
        self.assertEqual(w.get("f"), (0, b'{"a": [1.0, 2.0], "k": ["u", null]}'))


# ---- shared regions --------------------------------------------------------------

try:
    import _posixshmem
except ImportError:
    _posixshmem = None

SHM_DIR = "/dev/shm"


def region_ref(name, size):
    return b"\xff" + text(name) + u64(size)


def parse_region_ref(test, reply):
    test.assertEqual(reply[:1], b"\xff")
    size = int.from_bytes(reply[1:9], "little")
    test.assertEqual(len(reply), 17 + size)
    return reply[9:9 + size].decode("ascii"), int.from_bytes(reply[9 + size:], "little")


def read_region(test, reply):
    """The message a reply's region reference names, read as the module
    reads it: opened read-only, its name left to the worker."""
    import mmap
    name, size = parse_region_ref(test, reply)
    fd = _posixshmem.shm_open("/" + name, os.O_RDONLY, mode=0)
    try:
        with mmap.mmap(fd, size, prot=mmap.PROT_READ) as region:
            return bytes(region)
    finally:
        os.close(fd)


# Where the module's regions hold their message: at the offset their first
# 8 bytes give, here right after the header.
MESSAGE_AT = 64


def make_region(name, data, offset=MESSAGE_AT):
    """A region of ours holding data, as the module makes one."""
    import mmap
    fd = _posixshmem.shm_open("/" + name, os.O_CREAT | os.O_EXCL | os.O_RDWR, mode=0o600)
    try:
        os.ftruncate(fd, offset + len(data))
        with mmap.mmap(fd, offset + len(data)) as region:
            region[:8] = u64(offset)
            region[offset:] = data
    finally:
        os.close(fd)


def shm_names(prefix):
    return sorted(n for n in os.listdir(SHM_DIR) if n.startswith(prefix))


def locked(name):
    """Whether a shared lock is held on our region `name`: an exclusive
    one, as the module tries before it fills a region again, is refused."""
    import fcntl
    fd = os.open(os.path.join(SHM_DIR, name), os.O_RDONLY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        return True
    finally:
        os.close(fd)
    return False


def mapping_at(pid, address):
    """(permissions, the file's offset at `address`, the file's name) of
    the mapping of process `pid` that holds `address`; None outside any."""
    with open("/proc/%d/maps" % pid) as maps:
        for line in maps:
            fields = line.split()
            start, end = (int(x, 16) for x in fields[0].split("-"))
            if start <= address < end:
                name = os.path.basename(fields[5]) if len(fields) > 5 else ""
                return fields[1], int(fields[2], 16) + address - start, name
    return None


def region_bytes(name, at, size):
    """`size` bytes of our region `name` from `at`, as they lie in it."""
    with open(os.path.join(SHM_DIR, name), "rb") as region:
        region.seek(at)
        return region.read(size)


@unittest.skipUnless(_posixshmem is not None and os.path.isdir(SHM_DIR),
                     "POSIX shared memory listed in /dev/shm")
class WorkerRegionTests(WorkerTestCase):
    """Large messages through shared regions, both ways; names the worker
    refuses; what is left in /dev/shm."""

    command = WorkerValueTests.command
    assign = WorkerValueTests.assign
    call = WorkerValueTests.call
    value = WorkerValueTests.value

    def setUp(self):
        super().setUp()
        self.mine = "tarnvel-%d-" % os.getpid()
        self.worker_prefix = "tarnvel-%d-" % self.w.proc.pid
        self.addCleanup(self.remove_mine)
        self.counter = 0
        self.set_threshold(1 << 20)

    def set_threshold(self, size):
        """The worker's threshold, set from a command through the frames that
        run it."""
        self.assertExecOk(
            "import sys\nf = sys._getframe()\n"
            "while 'REGION_THRESHOLD' not in f.f_globals: f = f.f_back\n"
            "f.f_globals['REGION_THRESHOLD'] = %d\ndel f" % size)

    def remove_mine(self):
        for name in shm_names(self.mine):
            _posixshmem.shm_unlink("/" + name)

    def new_name(self):
        self.counter += 1
        return "%s%x-%s" % (self.mine, self.counter, os.urandom(4).hex())

    def set_region_setting(self, name, value):
        """A setting of the worker's regions module (KEEP_LIMIT, say), which
        a value command loads."""
        self.assertIsNone(self.value(EVAL, b"\x00None"))
        self.assertExecOk("import sys\n[module] = [m for n, m in sys.modules.items()"
                          " if n.endswith('.regions') and hasattr(m, 'KEEP_LIMIT')]\n"
                          "module.%s = %r\ndel module" % (name, value))

    def mapped_regions(self, prefix):
        """The names of regions starting with prefix the worker has mapped."""
        with open("/proc/%d/maps" % self.w.proc.pid) as maps:
            return sorted({os.path.basename(line.split()[5]) for line in maps
                           if len(line.split()) > 5
                           and os.path.basename(line.split()[5]).startswith(prefix)})

    def test_large_replies_fill_one_kept_region_grown_when_they_do_not_fit(self):
        self.assertExecOk("big = bytes(range(256)) * 8192; less = big[:-1000]")  # 2 MiB
        status, reply = self.command(GETVALUE, b"big")
        self.assertEqual(status, 0)
        name, size = parse_region_ref(self, reply)
        self.assertTrue(name.startswith(self.worker_prefix), name)
        self.assertEqual(shm_names(self.worker_prefix), [name])
        self.assertEqual(oct(os.stat(os.path.join(SHM_DIR, name)).st_mode & 0o777), "0o600")
        self.assertEqual(tv.decode(read_region(self, reply)), bytes(range(256)) * 8192)
        # A smaller large reply fills the same region to its own size.
        status, reply = self.command(GETVALUE, b"less")
        self.assertEqual(parse_region_ref(self, reply), (name, size - 1000))
        self.assertEqual(tv.decode(read_region(self, reply)), (bytes(range(256)) * 8192)[:-1000])
        # Other replies between large ones leave it be.
        self.assertExecOk("pass")
        self.assertEqual(self.value(EVAL, b"\x00len(big)"), 2 << 20)
        status, reply = self.command(GETVALUE, b"less")
        self.assertEqual(parse_region_ref(self, reply)[0], name)
        # A larger one than the region holds gets a new one; the old goes.
        self.assertExecOk("big = big * 2")
        status, reply = self.command(GETVALUE, b"big")
        second, _ = parse_region_ref(self, reply)
        self.assertNotEqual(name, second)
        self.assertEqual(shm_names(self.worker_prefix), [second])
        self.assertEqual(tv.decode(read_region(self, reply)), bytes(range(256)) * 16384)
        # Through the pipe too, the region stays for the next large reply.
        self.set_threshold(1 << 40)
        status, piped = self.command(GETVALUE, b"big")
        self.assertEqual(piped[:1], b"\x01")
        self.assertEqual(tv.decode(piped), bytes(range(256)) * 16384)
        self.assertEqual(shm_names(self.worker_prefix), [second])
        self.assertTrue(self.w.nothing_pending())

    def test_regions_go_above_the_keep_limit_and_when_idle(self):
        self.assertExecOk("big = b'z' * (3 << 20); small = b'z' * (1 << 20)")
        self.set_region_setting("KEEP_LIMIT", 2 << 20)
        # Too large to keep: the worker unmaps it at once and removes its
        # name at the next command, should R not have.
        status, reply = self.command(GETVALUE, b"big")
        name, _ = parse_region_ref(self, reply)
        self.assertEqual(tv.decode(read_region(self, reply)), b"z" * (3 << 20))
        self.assertEqual(self.mapped_regions(self.worker_prefix), [])
        self.assertExecOk("pass")
        self.assertEqual(shm_names(self.worker_prefix), [])
        # Small enough, it stays; with no idle time allowed it goes at the
        # next command, as does the mapping of R's region.
        status, reply = self.command(GETVALUE, b"small")
        kept, _ = parse_region_ref(self, reply)
        ours = self.new_name()
        sent = message(raw(b"y" * 3000))
        make_region(ours, sent)
        self.assertEqual(self.assign("y", region_ref(ours, len(sent))), (0, b""))
        self.assertEqual(shm_names(self.worker_prefix), [kept])
        self.assertEqual(self.mapped_regions(self.mine), [ours])
        self.set_region_setting("IDLE_SECONDS", 0)
        self.assertExecOk("pass")
        self.assertEqual(shm_names(self.worker_prefix), [])
        self.assertEqual(self.mapped_regions(self.mine), [])

    def test_mapping_of_our_region_is_kept_until_another_comes(self):
        first = self.new_name()
        sent = message(raw(b"a" * 3000))
        make_region(first, sent)
        self.assertEqual(self.assign("a", region_ref(first, len(sent))), (0, b""))
        self.assertExecOk("assert a == b'a' * 3000")
        self.assertEqual(self.mapped_regions(self.mine), [first])
        second = self.new_name()
        make_region(second, message(raw(b"b" * 5000)))
        _posixshmem.shm_unlink("/" + first)  # as the module does, having replaced it
        self.assertEqual(self.assign("b", region_ref(second, len(message(raw(b"b" * 5000))))),
                         (0, b""))
        self.assertExecOk("assert b == b'b' * 5000")
        # The replaced one is unmapped: its memory is not held on.
        self.assertEqual(self.mapped_regions(self.mine), [second])

    def test_mappings_of_as_many_regions_as_we_keep_are_kept_while_we_switch(self):
        kept = 4  # the module keeps up to four regions
        sent = []
        for i in range(kept + 1):
            name = self.new_name()
            data = message(raw(bytes([97 + i]) * 3000))
            make_region(name, data)
            sent.append((name, data))

        def send(i):
            name, data = sent[i]
            self.assertEqual(self.assign("v", region_ref(name, len(data))), (0, b""))
            self.assertExecOk("assert v == %r" % (bytes([97 + i]) * 3000))

        def mappings():
            with open("/proc/%d/maps" % self.w.proc.pid) as maps:
                return sorted(line.split()[0] + " " + os.path.basename(line.split()[5])
                              for line in maps if self.mine in line)

        for i in range(kept):
            send(i)
        first = mappings()
        self.assertEqual(len(first), kept)
        # Going back and forth among them maps none again.
        for i in (0, 2, 1, 3, 0, 2):
            send(i)
        self.assertEqual(mappings(), first)
        # One more: the one used longest ago (all still named) goes.
        send(kept)
        self.assertEqual(self.mapped_regions(self.mine),
                         sorted(name for name, _ in (sent[0], sent[2], sent[3], sent[4])))

    def test_replies_below_the_threshold_and_text_replies_use_the_pipe(self):
        self.set_threshold(4096)
        self.assertExecOk("s = 'x' * 4000; t = '\\udcff' * 5000")
        status, reply = self.command(GETVALUE, b"s")
        self.assertEqual((status, reply[:1]), (0, b"\x01"))
        self.assertEqual(tv.decode(reply), "x" * 4000)
        # Eval's text form is never a message, even when it starts with 0xFF.
        self.assertEqual(self.command(EVAL, b"\x01t"), (0, b"\xff" * 5000))
        self.assertEqual(self.value(EVAL, b"\x00s * 2"), "x" * 8000)
        self.assertExecOk("pass")
        # Only that last reply went in a region (kept for the next).
        self.assertEqual(len(shm_names(self.worker_prefix)), 1)

    def test_assign_and_call_read_regions_and_leave_their_names_to_us(self):
        data = bytes(range(251)) * 10000
        name = self.new_name()
        make_region(name, message(raw(data)))
        self.assertEqual(self.assign("r", region_ref(name, len(message(raw(data))))),
                         (0, b""))
        self.assertExecOk("assert r == bytes(range(251)) * 10000 and type(r) is bytes")
        # Filled again with a shorter message, the same region is read to
        # that message's end.
        shorter = message(raw(data[:5000]))
        with open(os.path.join(SHM_DIR, name), "r+b") as region:
            region.seek(MESSAGE_AT)
            region.write(shorter)
        self.assertEqual(self.assign("r", region_ref(name, len(shorter))), (0, b""))
        self.assertExecOk("assert r == (bytes(range(251)) * 10000)[:5000], len(r)")
        self.assertEqual(shm_names(self.mine), [name])
        name = self.new_name()
        args = message(lst(raw(data)))
        make_region(name, args)
        self.assertEqual(self.value(CALL, text("len") + region_ref(name, len(args))), len(data))

    @unittest.skipUnless(np is not None, "NumPy")
    def test_numpy_arrays_lie_in_our_region_and_hold_it_while_they_live(self):
        import array
        n = 1 << 18  # 2 MiB of doubles
        data = array.array("d", range(n)).tobytes()
        sent = message(array_([n // 2, 2], b"\x03" + u64(n) + data + u64(0)))
        data_at = sent.index(data)

        # The doubles on an 8-byte boundary: the array is made over them.
        aligned = self.new_name()
        offset = 64 + (-(64 + data_at)) % 8
        make_region(aligned, sent, offset)
        self.assertEqual(self.assign("a", region_ref(aligned, len(sent))), (0, b""))
        self.assertTrue(locked(aligned))
        self.assertExecOk("assert a.shape == (%d, 2) and a.flags.writeable and a.flags.aligned\n"
                          "assert a.flags.f_contiguous and not a.base.flags.owndata\n"
                          "a[0, 0] = -1.0" % (n // 2))
        # The worker's writes are its own: our region is as we wrote it.
        with open(os.path.join(SHM_DIR, aligned), "rb") as region:
            region.seek(offset + data_at)
            self.assertEqual(region.read(16), data[:16])
        # Later commands, other regions of ours, and the array stays whole.
        other = self.new_name()
        make_region(other, message(raw(b"o" * 5000)))
        self.assertEqual(self.assign("o", region_ref(other, len(message(raw(b"o" * 5000))))),
                         (0, b""))
        self.assertEqual(self.value(EVAL, b"\x00float(a.sum()) + 1.0"),
                         float(sum(range(n))) + 1.0 - 1.0)
        self.assertEqual(self.value(EVAL, b"\x00a[1:, 0].tolist() == [float(i) for i in range(1, %d)]"
                                    % (n // 2)), True)
        # A view outlives the array; the last of them lets go of the region.
        self.assertExecOk("v = a[5:, 1]\ndel a")
        self.assertTrue(locked(aligned))
        self.assertExecOk("del v")
        self.assertFalse(locked(aligned))

        # Not on a boundary the doubles are copied, and nothing holds the region.
        unaligned = self.new_name()
        make_region(unaligned, sent, 64 + (-(64 + data_at)) % 8 + 1)
        self.assertEqual(self.assign("u", region_ref(unaligned, len(sent))), (0, b""))
        self.assertFalse(locked(unaligned))
        self.assertEqual(self.value(EVAL, b"\x00float(u.sum())"), float(sum(range(n))))

    def frame_in_region(self, columns, na=NA_REAL):
        """A region of ours holding a frame of doubles "a", "b", ... (lists,
        None for NA, its data `na`) as the module writes one: its name, the
        message, and where each column's data starts in the region."""
        data = [doubles(values, na) for values in columns]
        sent = padded_frame([chr(97 + i) for i in range(len(columns))], data)
        name = self.new_name()
        make_region(name, sent)
        starts, at = [], 0
        for column, _ in data:
            at = sent.index(column, at)
            starts.append(MESSAGE_AT + at)
        return name, sent, starts

    @unittest.skipUnless(pd is not None, "NumPy and pandas")
    def test_frames_of_padded_doubles_lie_in_our_region_and_hold_it_while_they_live(self):
        n = 1 << 16  # three columns of 512 KiB
        # NA is what the NA list says, whatever the data holds there (R's
        # NA_real_ is a NaN itself).
        seven = struct.pack("<d", 7.0)
        name, sent, starts = self.frame_in_region([
            [float(i) for i in range(n)], [-float(i) for i in range(n)],
            [None if i in (1, n - 1) else i / 2 for i in range(n)]], na=seven)
        stride = starts[1] - starts[0]
        self.assertEqual((starts[0] % 64, starts[2] - starts[1]), (0, stride))
        self.assertEqual(self.assign("f", region_ref(name, len(sent))), (0, b""))
        self.assertTrue(locked(name))
        self.assertExecOk(
            "import numpy, pandas\n"
            "n = %d\n"
            "assert type(f) is pandas.DataFrame and f.shape == (n, 3)\n"
            "assert list(f.columns) == ['a', 'b', 'c'] and list(f.index) == list(range(n))\n"
            "assert [str(t) for t in f.dtypes] == ['float64'] * 3\n"
            "v = f.values\n"
            "assert v.strides == (8, %d) and v.flags.writeable, v.strides\n"
            "assert (v[:, 0] == numpy.arange(n)).all() and (v[:, 1] == -numpy.arange(n)).all()\n"
            "assert numpy.isnan(v[[1, n - 1], 2]).all()\n"
            "assert (numpy.delete(v[:, 2], [1, n - 1])"
            " == numpy.delete(numpy.arange(n) / 2, [1, n - 1])).all()\n"
            "del v" % (n, stride))
        # The block lies over the columns in a private mapping of our region.
        address = self.value(EVAL, b"\x00int(f.values.__array_interface__['data'][0])")
        self.assertEqual(mapping_at(self.w.proc.pid, address), ("rw-p", starts[0], name))
        # The worker's writes, its NaN for NA included, are its own.
        self.assertExecOk("v = f.values\nv[0, 0] = -1.0\nv[2, 1] = 0.5\ndel v\n"
                          "assert f.iloc[0, 0] == -1.0 and f.iloc[2, 1] == 0.5")
        self.assertEqual(region_bytes(name, starts[0], 8), bytes(8))
        self.assertEqual(region_bytes(name, starts[1] + 16, 8), struct.pack("<d", -2.0))
        self.assertEqual(region_bytes(name, starts[2] + 8, 8), seven)
        # A column outlives the frame; the last of them lets go of the region.
        self.assertExecOk("s = f.iloc[10:, 1]\ndel f")
        self.assertTrue(locked(name))
        self.assertEqual(self.value(EVAL, b"\x00float(s.sum())"), -float(sum(range(10, n))))
        self.assertExecOk("del s")
        self.assertFalse(locked(name))

    @unittest.skipUnless(pd is not None, "NumPy and pandas")
    def test_a_frame_whose_columns_are_not_at_one_stride_is_copied(self):
        n = 1 << 16
        # The middle column's NA list moves the last one 8 bytes on.
        name, sent, starts = self.frame_in_region([
            [float(i) for i in range(n)], [None] + [2.0] * (n - 1), [3.0] * n])
        self.assertEqual(starts[2] - starts[1], starts[1] - starts[0] + 8)
        self.assertEqual(self.assign("f", region_ref(name, len(sent))), (0, b""))
        self.assertFalse(locked(name))
        self.assertExecOk(
            "import numpy\n"
            "v = f.values\n"
            "assert (v[:, 0] == numpy.arange(%d)).all() and numpy.isnan(v[0, 1])\n"
            "assert (v[1:, 1] == 2.0).all() and (v[:, 2] == 3.0).all()\n"
            "del v" % n)
        address = self.value(EVAL, b"\x00int(f.values.__array_interface__['data'][0])")
        self.assertNotEqual(mapping_at(self.w.proc.pid, address)[2], name)

    @unittest.skipUnless(pd is not None, "NumPy and pandas")
    def test_a_lent_frame_an_assignment_replaces_goes_before_the_next_command(self):
        n = 1 << 16
        name, sent, _ = self.frame_in_region([[1.0] * n, [2.0] * n, [3.0] * n])
        self.assertEqual(self.assign("f", region_ref(name, len(sent))), (0, b""))
        self.assertExecOk("import weakref\ngone = []\nweakref.finalize(f, gone.append, 1)")
        self.assertTrue(locked(name))
        self.assertEqual(self.assign("f", message(dbl(1.0))), (0, b""))
        self.assertExecOk("assert gone == [1], gone")
        self.assertFalse(locked(name))

    def test_references_that_cannot_be_used_are_refused(self):
        good = self.new_name()
        make_region(good, message(raw(b"abc")))
        broken = self.new_name()
        make_region(broken, b"\x01\x12" + bytes(100))
        far = self.new_name()
        make_region(far, message(raw(b"abc")))
        with open(os.path.join(SHM_DIR, far), "r+b") as region:
            region.write(u64(1 << 40))  # the message's offset, past the end
        cases = [
            ("a message offset past the region", region_ref(far, 8), "cannot read shared region"),
            ("a malformed message", region_ref(broken, 102), "unknown tag 0x12"),
            ("not ours", region_ref("other-1-2", 8), "not a shared region of ours"),
            ("a path", region_ref("tarnvel-1/../../etc", 8), "not a shared region of ours"),
            ("upper case", region_ref("tarnvel-1-ABC", 8), "not a shared region of ours"),
            ("too long", region_ref("tarnvel-" + "1" * 80, 8), "malformed"),
            ("short", b"\xff" + u64(3), "too short"),
            ("trailing bytes", region_ref(good, 8) + b"x", "malformed"),
            ("empty", region_ref(good, 0), "an empty message"),
            ("missing", region_ref(self.new_name(), 8), "cannot read shared region"),
            ("larger than the region", region_ref(good, 1 << 20), "smaller than its message"),
        ]
        for label, ref, why in cases:
            with self.subTest(label):
                status, reply = self.assign("v", ref)
                self.assertEqual(status, 1)
                self.assertIn(why, reply.decode("utf-8", "replace"))
                self.assertExecOk("assert 'v' not in globals()")
        self.assertTrue(self.w.nothing_pending())

    def test_every_region_of_ours_still_there_goes_at_its_end(self):
        """R holds up to four regions, which arrays may hold, and may be gone
        without removing them: the worker removes every name of ours it was
        sent that is still there, not only the last; those we removed are
        forgotten as the next one comes, so what it remembers stays bounded."""
        sent = message(raw(b"y" * 3000))

        def send(name, make=True):
            if make:
                make_region(name, sent)
            self.assertEqual(self.assign("y", region_ref(name, len(sent))), (0, b""))

        first = self.new_name()
        send(first)
        # Regions we let go of in turn, as when a larger one takes the place
        # of the other.
        for _ in range(4):
            gone = self.new_name()
            send(gone)
            _posixshmem.shm_unlink("/" + gone)
        last = self.new_name()
        send(last)
        send(first, make=False)  # our two filled in turn
        send(last, make=False)
        self.assertEqual(self.value(EVAL, (
            "\x00sorted([m for n, m in __import__('sys').modules.items()"
            " if n.endswith('.regions') and hasattr(m, 'KEEP_LIMIT')][0].state.peers)"
            " == sorted(%r)" % [first, last]).encode()), True)
        self.assertEqual(shm_names(self.mine), sorted([first, last]))
        self.assertEqual(self.w.finish(), 0)
        self.assertEqual(shm_names(self.mine), [])

    def test_nothing_left_when_the_worker_ends(self):
        """Its own region, and the last one R sent, should R be gone."""
        sent = message(raw(b"y" * 3000))
        ours = self.new_name()
        make_region(ours, sent)
        self.assertEqual(self.assign("y", region_ref(ours, len(sent))), (0, b""))
        self.assertExecOk("big = b'x' * (3 << 20)")
        status, reply = self.command(GETVALUE, b"big")
        name, _ = parse_region_ref(self, reply)
        self.assertEqual(shm_names(self.worker_prefix), [name])
        self.assertEqual(self.w.finish(), 0)
        self.assertEqual(shm_names(self.worker_prefix), [])
        self.assertEqual(shm_names(self.mine), [])


@unittest.skipUnless(_posixshmem is not None and os.path.isdir(SHM_DIR) and np is not None,
                     "POSIX shared memory listed in /dev/shm, and NumPy")
class LentBlockTests(unittest.TestCase):
    """The block of a frame's columns made over R's region
    (Regions.lend_block): when it is made, what it is, and when the columns
    are copied instead."""

    N = 1 << 16  # doubles in a column: 512 KiB
    STRIDE = 8 * N + 64

    def setUp(self):
        from tarnvel import regions
        self.regions = regions.Regions()
        self.addCleanup(self.regions.drop_mapped)
        self.names = []
        self.addCleanup(lambda: [_posixshmem.shm_unlink("/" + n) for n in self.names])

    def region(self, size):
        """A region of ours whose message is `size` bytes: doubles 0, 1, 2,
        ... from its first byte on. Its name and the worker's view of the
        message."""
        name = "tarnvel-%d-%x-%s" % (os.getpid(), len(self.names) + 1, os.urandom(4).hex())
        make_region(name, np.arange(size // 8, dtype="<f8").tobytes())
        self.names.append(name)
        return name, self.regions.view_of(name, size)

    def test_columns_at_one_stride_are_lent_and_others_are_not(self):
        n, stride = self.N, self.STRIDE
        name, view = self.region(3 * stride + 4096)

        def at(*starts, count=n):
            return [view[start:start + 8 * count] for start in starts]

        cases = [
            ("at one stride with gaps", at(0, stride, 2 * stride), stride),
            ("side by side", at(0, 8 * n, 16 * n), 8 * n),
            ("one column", at(64, count=2 * n), 16 * n),
            ("the first not on a boundary of 8", at(4, 4 + stride, 4 + 2 * stride), None),
            ("a stride not of whole doubles", at(0, stride + 4, 2 * stride + 8), None),
            ("two strides", at(0, stride, 2 * stride + 8), None),
            ("overlapping", at(0, 8 * n - 8, 16 * n - 16), None),
            ("in reverse", at(2 * stride, stride, 0), None),
            ("less than LEND_LEAST", at(0, 8000, 16000, count=1000), None),
            ("of different lengths", at(0, stride) + [view[2 * stride:2 * stride + 8 * n - 8]],
             None),
            ("not in the region", [bytes(c) for c in at(0, stride, 2 * stride)], None),
        ]
        for label, columns, expected in cases:
            with self.subTest(label):
                block = self.regions.lend_block(np, columns)
                if expected is None:
                    self.assertIsNone(block)
                    self.assertFalse(locked(name))
                    continue
                count = len(columns[0]) // 8
                self.assertEqual((block.shape, block.strides, block.dtype.str),
                                 ((len(columns), count), (expected, 8), "<f8"))
                for i, column in enumerate(columns):
                    self.assertTrue((block[i] == np.frombuffer(column, "<f8")).all())
                del block
                self.regions.release_lent()  # as after a reply

    def test_a_block_in_much_less_than_half_of_the_region_is_not_lent(self):
        n, stride = self.N, self.STRIDE
        span = 2 * stride + 8 * n  # about 1.5 MiB
        # A region holds all its bytes while a block lies in it: about half
        # of it (less 2 MiB) is lent, less is not.
        for size, lent in ((2 * span + (2 << 20), True), (2 * span + (3 << 20), False)):
            with self.subTest(size=size):
                _, view = self.region(size)
                columns = [view[i * stride:i * stride + 8 * n] for i in range(3)]
                self.assertIs(self.regions.lend_block(np, columns) is not None, lent)

    def test_a_lent_block_is_private_and_holds_the_region_while_it_lives(self):
        n, stride = self.N, self.STRIDE
        name, view = self.region(3 * stride)
        block = self.regions.lend_block(np, [view[i * stride:i * stride + 8 * n]
                                             for i in range(3)])
        address = block.__array_interface__["data"][0]
        self.assertEqual(mapping_at(os.getpid(), address), ("rw-p", MESSAGE_AT, name))
        self.assertTrue(block.flags.writeable)
        block[0, 0] = -1.0
        block[2, n - 1] = np.nan
        self.assertEqual((block[0, 0], block[1, 0]), (-1.0, stride / 8))
        # R's region, and the worker's view of it, are as R wrote them.
        last = MESSAGE_AT + 2 * stride + 8 * (n - 1)
        self.assertEqual(region_bytes(name, MESSAGE_AT, 8), struct.pack("<d", 0.0))
        self.assertEqual(region_bytes(name, last, 8), struct.pack("<d", (last - MESSAGE_AT) / 8))
        self.assertEqual(bytes(view[:8]), struct.pack("<d", 0.0))
        # Locked while the block or a view of it lives (the lock is let go
        # after a reply).
        self.assertTrue(locked(name))
        column = block[1, 5:]
        del block
        self.regions.release_lent()
        self.assertTrue(locked(name))
        self.assertEqual(column[0], stride / 8 + 5)
        del column
        self.regions.release_lent()
        self.assertFalse(locked(name))

    def test_a_mapping_is_lent_again_only_while_the_worker_has_not_written_in_it(self):
        n, stride = self.N, self.STRIDE
        name, view = self.region(3 * stride)

        def lend():
            return self.regions.lend_block(np, [view[i * stride:i * stride + 8 * n]
                                                for i in range(3)])

        def refill(value):
            # What R does with a region no array holds: new values, same pages.
            with open(os.path.join(SHM_DIR, name), "r+b") as region:
                region.seek(MESSAGE_AT)
                region.write(np.full(3 * stride // 8, value, dtype="<f8").tobytes())

        block = lend()
        first = block.__array_interface__["data"][0]
        self.assertEqual(float(block.sum()), float(np.arange(3 * stride // 8)[
            np.r_[0:n, stride // 8:stride // 8 + n, stride // 4:stride // 4 + n]].sum()))
        del block
        self.regions.release_lent()
        self.assertFalse(locked(name))
        # Read only: the same mapping, showing what R wrote since.
        refill(2.0)
        block = lend()
        self.assertEqual(block.__array_interface__["data"][0], first)
        self.assertTrue((block == 2.0).all())
        # Written: R's next values are never hidden by the worker's pages.
        block[1, 7] = -5.0
        del block
        self.regions.release_lent()
        self.assertFalse(locked(name))
        refill(3.0)
        block = lend()
        self.assertTrue((block == 3.0).all())
        del block
        # A mapping of a region the worker no longer maps goes once free.
        self.regions.drop_mapped()
        self.assertEqual(self.regions.lent, {})
        self.assertFalse(locked(name))
