"""Commands and replies over real pipes: exec, get variable, errors, the
namespace, text values, helpers, framing and the streams."""

import ast
import json
import os
import sys
import threading
import time

from harness import EXEC, GETVAR, GREETING, IDLE_TIMEOUT, Worker, WorkerTestCase, helper_statement, write_all


class GreetingTests(WorkerTestCase):
    def test_greeting_is_the_only_unsolicited_output(self):
        self.assertEqual(self.greeting, GREETING)
        self.assertTrue(self.w.nothing_pending(), "bytes after the greeting")
        self.assertServing()


class ExecTests(WorkerTestCase):
    def test_success_reply_is_empty(self):
        self.assertEqual(self.w.exec("a = 1\nb = a + 1\n"), (0, b""))
        self.assertTrue(self.w.nothing_pending())

    def test_failures_report_user_traceback_and_keep_serving(self):
        cases = [
            # (code, last line of the error text, is a runtime traceback)
            ("1/0", "ZeroDivisionError: division by zero", True),
            ("def inner():\n    raise ValueError('deep')\ninner()\n",
             "ValueError: deep", True),
            ("x = = 1", "SyntaxError: invalid syntax", False),
            ("raise SystemExit(3)", "SystemExit: 3", True),
            ("import sys\nsys.exit('bye')", "SystemExit: bye", True),
            ("raise KeyboardInterrupt", "KeyboardInterrupt", True),
            ("raise ValueError('\\udcff')", "ValueError: \\udcff", True),
            ("try:\n    1/0\nexcept ZeroDivisionError:\n    raise KeyError('k')",
             "KeyError: 'k'", True),
        ]
        for code, last_line, runtime in cases:
            with self.subTest(code=code):
                text = self.assertFailure(self.w.exec(code), last_line)
                self.assertIn('File "<string>", line', text)
                if runtime:
                    self.assertTrue(text.startswith("Traceback (most recent call last):"), text)
                self.assertServing()
        # the chained case shows both exceptions
        self.assertIn("ZeroDivisionError", text)

    def test_a_command_sent_again_behaves_as_the_first_time(self):
        # The worker compiles a repeated text once; every send must still
        # run it, fail it or report it exactly as the first send did.
        self.assertExecOk("n = 0")
        for i in range(4):
            self.assertExecOk("n += 1")
        self.assertValue("n", b"4")
        for code in ("1/0", "x = = 1", "def f():\n    raise KeyError('k')\nf()",
                     "import warnings\nwarnings.warn('w')\nraise ValueError(b'\\xff')"):
            with self.subTest(code=code):
                replies = [self.w.exec(code) for _ in range(4)]
                self.assertEqual(replies[0][0], 1, replies[0])
                self.assertEqual(replies, [replies[0]] * 4)
        # Texts that differ never share a compiled form.
        for value in (1, 2, 1, 2, 10, 1):
            self.assertExecOk("x = %d" % value)
            self.assertValue("x", b"%d" % value)
        raw = "y = '".encode() + b"\xe9\xff" + "'".encode()  # not UTF-8
        for _ in range(3):
            self.assertEqual(self.w.exec(raw), (0, b""))
            self.assertValue("y", b"\xe9\xff")

    def test_traceback_names_the_user_function(self):
        text = self.assertFailure(
            self.w.exec("def broken():\n    return {}['missing']\nbroken()"),
            "KeyError: 'missing'")
        self.assertIn("in broken", text)


class ErrorDetailTests(WorkerTestCase):
    """The type name and message after the traceback's zero byte, from
    which R builds a condition's message."""

    def test_type_and_message_of_each_kind_of_exception(self):
        cases = [
            # (code, type name, message)
            ("1/0", "ZeroDivisionError", "division by zero"),
            ("raise ValueError('line one\\nline two')", "ValueError",
             "line one\nline two"),
            ("raise ValueError()", "ValueError", ""),
            ("raise KeyboardInterrupt", "KeyboardInterrupt", ""),
            ("raise SystemExit(3)", "SystemExit", "3"),
            ("x = = 1", "SyntaxError", "invalid syntax (<string>, line 1)"),
            ("def f():\n  return 1\n    return 2", "IndentationError",
             "unexpected indent (<string>, line 3)"),
            ("raise ValueError('caf\u00e9')", "ValueError", "caf\u00e9"),
            ("class Oops(Exception):\n    pass\n"
             "Oops.__module__ = 'pkg.errors'\nraise Oops('bad thing')",
             "pkg.errors.Oops", "bad thing"),
            ("class Outer:\n    class Inner(Exception):\n        pass\n"
             "raise Outer.Inner(42)", "Outer.Inner", "42"),
            ("class Mute(Exception):\n    def __str__(self):\n"
             "        raise RuntimeError('no')\nraise Mute()",
             "Mute", "<exception str() failed>"),
            # Bytes that were not UTF-8 show as the traceback shows them,
            # and a zero character cannot end the text early.
            ("raise ValueError(b'c\\xe9'.decode('utf-8', 'surrogateescape'))",
             "ValueError", b"c\\udce9"),
            ("raise ValueError('a\\x00b')", "ValueError", b"a\\x00b"),
        ]
        if sys.version_info >= (3, 11):
            cases.append((
                "raise ExceptionGroup('two problems', [ValueError('a'), TypeError('b')])",
                "ExceptionGroup", "two problems (2 sub-exceptions)"))
        for code, kind, message in cases:
            with self.subTest(code=code):
                text = self.assertDetail(self.w.exec(code), kind, message)
                self.assertIn('File "<string>", line', text)
        self.assertServing()

    def test_fetch_failures_carry_type_and_message(self):
        self.assertEqual(self.w.get("nope"),
                         (1, b"NameError: name 'nope' is not defined\0NameError\n"
                             b"name 'nope' is not defined"))
        self.assertExecOk("class Bad:\n    def __str__(self):\n"
                          "        raise RuntimeError('no str')\nbad = Bad()")
        text = self.assertDetail(self.w.get("bad"), "RuntimeError", "no str")
        self.assertIn("in __str__", text)
        self.assertServing()

    def test_a_forked_copy_that_raises_writes_its_traceback_alone(self):
        self.assertExecOk("import os\npid = os.fork()\n"
                          "if pid == 0:\n    raise ValueError('in the copy')")
        self.assertExecOk("status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])")
        self.assertValue("status", b"1")
        written = self.w.output(self.w.stderr)
        self.assertTrue(written.endswith(b"\nValueError: in the copy\n"), written)
        self.assertNotIn(b"\0", written)


class NamespaceTests(WorkerTestCase):
    def test_definitions_persist_between_requests(self):
        self.assertExecOk("def square(n):\n    return n * n\n")
        self.assertExecOk("import math\nresult = square(7)")
        self.assertExecOk("result = result + int(math.sqrt(16))")
        self.assertValue("result", b"53")

    def test_namespace_is_a_clean_main_module(self):
        self.assertExecOk(
            "own = sorted(k for k in globals() if not k.startswith('__'))\n"
            "name = __name__\n"
            "import __main__\n"
            "is_main = __main__.__dict__ is globals()\n"
            "has_builtins = '__builtins__' in globals() and len('ab') == 2\n")
        # nothing of the worker's own shows up before user definitions
        self.assertValue("own", b"[]")
        self.assertValue("name", b"__main__")
        self.assertValue("is_main", b"true")
        self.assertValue("has_builtins", b"true")

    def test_functions_defined_in_user_code_pickle(self):
        self.assertExecOk("import pickle\ndef f(): return 1\n"
                          "same = pickle.loads(pickle.dumps(f)) is f")
        self.assertValue("same", b"true")


class ValueTests(WorkerTestCase):
    def test_value_encoding_rules(self):
        setup = (
            "import array\n"
            "s_text = 'h\\u00e9llo \\u4e16\\u754c'\n"
            "s_escaped = b'\\x80z'.decode('utf-8', 'surrogateescape')\n"
            "s_empty = ''\n"
            "v_bytes = b'\\x00\\x01\\xff'\n"
            "v_bytearray = bytearray(b'ab\\x00')\n"
            "v_memoryview = memoryview(b'hello')[1:4]\n"
            "v_strided = memoryview(b'abcdef')[::2]\n"
            "v_wide = memoryview(array.array('H', [1, 2, 513]))\n"
            "import ctypes\n"
            "v_ctypes = memoryview((ctypes.c_int32 * 2)(1, -2))\n"
            "v_true, v_false, v_none = True, False, None\n"
            "v_int, v_neg, v_huge = 42, -7, 2 ** 70\n"
            "v_float, v_tenth = 1.5, 0.1\n"
            "v_list = [1, 'a', None, 2.5]\n"
            "v_dict = {'a': 1, 'b': [True, {'c': None}]}\n"
            "v_tuple = (1, 2)\n"
            "v_empty_list = []\n"
            "class WithToList:\n"
            "    def tolist(self):\n"
            "        return [[1, 2], [3, 4]]\n"
            "    def __str__(self):\n"
            "        return 'not this'\n"
            "v_tolist = WithToList()\n"
            "class Plain:\n"
            "    def __str__(self):\n"
            "        return '<plain \\u00e9>'\n"
            "v_object = Plain()\n"
            "class ToListAttr:\n"
            "    tolist = 5\n"
            "    def __str__(self):\n"
            "        return 'attr only'\n"
            "v_tolist_attr = ToListAttr()\n"
            "v_set = {3}\n"
            "v_tuple_keys = {(1, 2): 3}\n"
            "v_cycle = []\n"
            "v_cycle.append(v_cycle)\n"
        )
        self.assertExecOk(setup)
        import array
        import ctypes
        cases = [
            ("s_text", "h\u00e9llo \u4e16\u754c".encode("utf-8")),
            ("s_escaped", b"\x80z"),
            ("s_empty", b""),
            ("v_bytes", b"\x00\x01\xff"),
            ("v_bytearray", b"ab\x00"),
            ("v_memoryview", b"ell"),
            ("v_strided", b"ace"),
            ("v_wide", array.array("H", [1, 2, 513]).tobytes()),
            ("v_ctypes", bytes((ctypes.c_int32 * 2)(1, -2))),
            ("v_true", b"true"),
            ("v_false", b"false"),
            ("v_none", b"null"),
            ("v_int", b"42"),
            ("v_neg", b"-7"),
            ("v_huge", str(2 ** 70).encode()),
            ("v_float", json.dumps(1.5).encode()),
            ("v_tenth", json.dumps(0.1).encode()),
            ("v_list", b'[1, "a", null, 2.5]'),
            ("v_dict", b'{"a": 1, "b": [true, {"c": null}]}'),
            ("v_tuple", b"[1, 2]"),
            ("v_empty_list", b"[]"),
            ("v_tolist", b"[[1, 2], [3, 4]]"),
            ("v_object", "<plain \u00e9>".encode("utf-8")),
            ("v_tolist_attr", b"attr only"),
            ("v_set", b"{3}"),
            ("v_tuple_keys", b"{(1, 2): 3}"),
            ("v_cycle", b"[[...]]"),
        ]
        for name, expected in cases:
            with self.subTest(name=name):
                self.assertValue(name, expected)

    def test_code_with_undecodable_bytes_round_trips(self):
        # R may send text in a non-UTF-8 encoding; its bytes must come back as sent.
        raw = b"\xff\xfeA\xe9"
        self.assertEqual(self.w.exec(b"latin = '" + raw + b"'\nn = len(latin)"), (0, b""))
        self.assertValue("latin", raw)
        self.assertValue("n", b"4")

    def test_get_failures(self):
        cases = [
            ("nope", "NameError: name 'nope' is not defined"),
            ("len", "NameError: name 'len' is not defined"),   # no builtins lookup
            ("1 + 1", "NameError: name '1 + 1' is not defined"),  # no eval
            ("", "NameError: name '' is not defined"),
        ]
        for name, message in cases:
            with self.subTest(name=name):
                self.assertDetail(self.w.get(name), "NameError",
                                  message[len("NameError: "):])
                self.assertFailure(self.w.get(name), message)
        self.assertServing()

    def test_unprintable_value_reports_traceback(self):
        self.assertExecOk("class Bad:\n    def __str__(self):\n"
                          "        raise RuntimeError('no str')\nbad = Bad()")
        text = self.assertFailure(self.w.get("bad"), "RuntimeError: no str")
        self.assertIn("in __str__", text)
        self.assertNotIn("JSON", text)  # no chained encoder error
        self.assertServing()

    def test_large_values_arrive_whole(self):
        for name, code, expected in [
            ("big_str", "big_str = 'ab' * (16 << 20)", b"ab" * (16 << 20)),
            ("big_bytes", "big_bytes = bytes(range(256)) * 8192", bytes(range(256)) * 8192),
            # A signal handler in user code makes blocked writes return early.
            ("big_interrupted",
             "import signal\n"
             "signal.signal(signal.SIGALRM, lambda *args: None)\n"
             "signal.setitimer(signal.ITIMER_REAL, 0.0005, 0.0005)\n"
             "big_interrupted = bytes(range(256)) * (64 << 10)",
             bytes(range(256)) * (64 << 10)),
        ]:
            with self.subTest(name=name):
                self.assertExecOk(code)
                status, payload = self.w.get(name)
                self.assertEqual(status, 0)
                self.assertEqual(len(payload), len(expected))
                self.assertTrue(payload == expected, "payload differs")
        self.assertTrue(self.w.nothing_pending())
        self.assertServing()


class HelperTests(WorkerTestCase):
    """The helper py_config runs, reached by the statement R sends."""

    def config(self):
        """What store_config leaves for R to fetch, deleted after the fetch
        as R deletes it."""
        self.assertExecOk(helper_statement("store_config"))
        status, payload = self.w.get("__tarnvel_result__")
        self.assertEqual(status, 0, payload)
        self.assertExecOk("del __tarnvel_result__")
        return ast.literal_eval(payload.decode("utf-8"))

    def test_user_names_do_not_disturb_the_helpers(self):
        # Builtins the statement or the helper uses, and the helper's own
        # module names and globals, all bound to something else.
        shadowed = ["__import__", "globals", "list", "dict", "str", "len",
                    "getattr", "isinstance", "sorted", "os", "sys",
                    "traceback", "namespace", "check_name", "store_config",
                    "RESULT", "main"]
        self.assertExecOk("%s = range(%d)\n" % (", ".join(shadowed), len(shadowed))
                          + "shadow_before = set(__builtins__.globals())")
        info = self.config()["value"]
        self.assertEqual(info["pid"], self.w.proc.pid)
        self.assertEqual(info["executable"], sys.executable)
        self.assertExecOk(
            "import builtins as _b\n"
            "assert _b.set(_b.globals()) == shadow_before | {'_b', 'shadow_before'}, _b.globals()\n"
            "assert (os, main) == (%d, %d)\n" % (shadowed.index("os"),
                                                shadowed.index("main")))
        self.assertExecOk("import builtins\nleft = [k for k in builtins.globals()"
                          " if k.startswith('__tarnvel')]")
        self.assertValue("left", b"[]")


class FramingTests(WorkerTestCase):
    def test_command_split_across_writes(self):
        # Polling for the next command: never, briefly (the pieces come
        # after it gave up), and for longer than the pauses between pieces.
        for spin_us in (0, 100, 200000):
            with self.subTest(spin_us=spin_us):
                w = self.w
                if spin_us != 100:
                    w = Worker(spin_us=spin_us)
                    self.addCleanup(w.stop)
                    self.assertEqual(w.read_exact(len(GREETING)), GREETING)
                self.split_across_writes(w)

    def split_across_writes(self, w):
        data = (Worker.frame(EXEC, "split_var = 'abc' + 'def'")
                + Worker.frame(GETVAR, "split_var"))
        cuts = [1, 2, 4, 10, len(data) - 12, len(data) - 3, len(data)]
        start = 0
        for cut in cuts:
            write_all(w.cmd_w, data[start:cut])
            start = cut
            time.sleep(0.05)
        self.assertEqual(w.read_reply(), (0, b""))
        self.assertEqual(w.read_reply(), (0, b"abcdef"))

    def test_polling_budget_from_the_arguments(self):
        from tarnvel.protocol import spin_budget
        one = (os.cpu_count() or 1) <= 1
        for arguments, expected in [([], 0), (["--spin-us=250"], 250),
                                    (["--spin-us=0"], 0), (["--spin-us=-5"], 0),
                                    (["--spin-us=x"], 0), (["other", "--spin-us=7"], 7)]:
            with self.subTest(arguments=arguments):
                self.assertEqual(spin_budget(arguments), 0 if one else expected)

    def pipeline(self, commands):
        """Send all commands in one stream, return their replies."""
        data = b"".join(Worker.frame(code, payload) for code, payload in commands)
        writer = threading.Thread(target=write_all, args=(self.w.cmd_w, data))
        writer.start()
        replies = [self.w.read_reply() for _ in commands]
        writer.join(IDLE_TIMEOUT)
        self.assertTrue(self.w.nothing_pending())
        return replies

    def test_pipelined_commands_of_many_sizes(self):
        # Payload sizes on both sides of any plausible read-buffer size.
        sizes = [0, 1, 1000, 65000, 65535, 65536, 65537, 100000, 200000,
                 1 << 20, 3 << 20]
        commands = []
        for size in sizes:
            commands.append((EXEC, "v%d = '%s'" % (size, "y" * size)))
            commands.append((GETVAR, "v%d" % size))
        commands += [(EXEC, "1/0"), (EXEC, ""), (GETVAR, "v1")]
        replies = self.pipeline(commands)
        for index, size in enumerate(sizes):
            with self.subTest(size=size):
                self.assertEqual(replies[2 * index], (0, b""))
                status, payload = replies[2 * index + 1]
                self.assertEqual((status, len(payload)), (0, size))
                self.assertTrue(payload == b"y" * size, "payload differs")
        self.assertFailure(replies[-3], "ZeroDivisionError: division by zero")
        self.assertEqual(replies[-2:], [(0, b""), (0, b"y")])

    def test_many_small_pipelined_commands(self):
        # Headers and payloads end up straddling read-buffer boundaries.
        commands = []
        for i in range(3000):
            commands.append((EXEC, "n%d = %d%s" % (i % 7, i, " " * (i % 13))))
        commands.append((GETVAR, "n%d" % (2999 % 7)))
        replies = self.pipeline(commands)
        self.assertEqual(replies[:-1], [(0, b"")] * 3000)
        self.assertEqual(replies[-1], (0, b"2999"))

    def test_headers_read_again_are_read_as_the_first_time(self):
        # The reader keeps the parsed headers it has seen; each command reads
        # the same whether its header is new, seen before, or seen before the
        # kept ones were emptied, and a bad header is refused every time.
        from tarnvel import protocol
        r, w = os.pipe()
        self.addCleanup(os.close, r)
        self.addCleanup(os.close, w)
        reader = protocol.CommandReader(r)
        lengths = list(range(protocol.HEADER_CACHE_ENTRIES + 10)) + [0, 3, 7]
        for length in lengths:
            with self.subTest(length=length):
                os.write(w, b"%d,%d\n" % (length % 9, length) + b"x" * length)
                self.assertEqual(reader.read_command(), (length % 9, b"x" * length))
        for header in (b"1,x", b"1,4", b"-1,0", b"1 ,2", b"1,+2"):
            with self.subTest(header=header):
                os.write(w, header + b"\n" + b"abcd")
                if header == b"1,4":
                    self.assertEqual(reader.read_command(), (1, b"abcd"))
                    continue
                with self.assertRaises(protocol.ProtocolError):
                    reader.read_command()
                reader.pending = b""  # what the refused header left read ahead

    def test_unknown_command_code_gets_a_failure(self):
        self.w.send(7, "whatever")
        status, payload = self.w.read_reply()
        self.assertEqual(status, 1)
        self.assertIn(b"7", payload)
        self.assertServing()


class StreamTests(WorkerTestCase):
    def test_user_code_cannot_read_commands_from_stdin(self):
        # The next command is already waiting when user code reads stdin.
        reads = [
            ("try:\n    got = input()\nexcept EOFError:\n    got = 'eof'", "got", b"eof"),
            ("import sys\ngot = sys.stdin.read()", "got", b""),
            ("import os\ngot = os.read(0, 100)", "got", b""),
        ]
        for code, name, expected in reads:
            with self.subTest(code=code):
                write_all(self.w.cmd_w, Worker.frame(EXEC, code) + Worker.frame(GETVAR, name))
                self.assertEqual(self.w.read_reply(), (0, b""))
                self.assertEqual(self.w.read_reply(), (0, expected))

    def test_user_output_stays_off_the_result_channel(self):
        self.assertExecOk(
            "import os, sys\n"
            "print('printed line')\n"
            "sys.stderr.write('stderr line\\n')\n"
            "os.write(1, b'raw fd1 line\\n')\n"
            "os.write(2, b'raw fd2 line\\n')\n")
        self.assertTrue(self.w.nothing_pending())
        self.assertServing()
        out = self.w.output(self.w.stdout)
        err = self.w.output(self.w.stderr)
        self.assertIn(b"printed line", out)
        self.assertIn(b"raw fd1 line", out)
        self.assertIn(b"stderr line", err)
        self.assertIn(b"raw fd2 line", err)

    def test_rebinding_or_closing_stdout_does_not_break_replies(self):
        steps = [
            ("import io, sys\nsys.stdout = io.StringIO()\nprint('hidden')", None),
            ("sys.stdout.close()", None),
            ("print('to closed')", "ValueError: I/O operation on closed file"),
            ("sys.stdout = None", None),
            ("sys.__stdout__.close()\nsys.__stderr__.close()", None),
        ]
        for code, error in steps:
            with self.subTest(code=code):
                reply = self.w.exec(code)
                if error is None:
                    self.assertEqual(reply, (0, b""))
                else:
                    self.assertFailure(reply, error)
                self.assertServing()

    def test_result_channel_is_not_inherited(self):
        if not os.path.isdir("/proc/self/fd"):
            self.skipTest("needs /proc/self/fd")
        child = (
            "import json, os\n"
            "links = {}\n"
            "for fd in os.listdir('/proc/self/fd'):\n"
            "    try:\n"
            "        links[fd] = os.readlink('/proc/self/fd/' + fd)\n"
            "    except OSError:\n"
            "        pass\n"
            "print(json.dumps(links))\n")
        self.assertExecOk(
            "import os, subprocess, sys\n"
            "inheritable = os.get_inheritable(%d)\n"
            "child_links = subprocess.run([sys.executable, '-c', %r], close_fds=False,\n"
            "    stdout=subprocess.PIPE, check=True).stdout.decode()\n"
            % (self.w.result_fd_number, child))
        self.assertValue("inheritable", b"false")
        status, payload = self.w.get("child_links")
        self.assertEqual(status, 0, payload)
        links = json.loads(payload.decode())
        for label, fd in [("result", self.w.res_r), ("command", self.w.cmd_w)]:
            pipe = "pipe:[%d]" % os.fstat(fd).st_ino
            self.assertNotIn(pipe, links.values(), "%s pipe reached the child" % label)
        self.assertEqual(links.get("0"), os.devnull)
