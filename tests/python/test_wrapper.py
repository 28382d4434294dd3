"""Tests for inst/python/pythonwrapperscript.py.

Each test starts the real worker script the way the R module does: a pipe
as its standard input for commands and a second pipe whose write end is
passed by number as the last argument for replies. Replies are read the
way the module reads them: the line byte by byte, then the payload by its
announced length. Every read is bounded by a timeout.

Run from the repository root:  /usr/bin/python3 tests/python/test_wrapper.py
"""

import ast
import base64
import json
import os
import re
import select
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, os.pardir, os.pardir, "inst", "python",
                      "pythonwrapperscript.py")
PYTHON = sys.executable  # the worker runs on the interpreter running the tests
GREETING = b"TARNVEL\n"
EXEC, GETVAR, CHDIR = 1, 2, 3
IDLE_TIMEOUT = 10.0  # seconds without progress before a read gives up


def write_all(fd, data):
    view = memoryview(data)
    while len(view):
        view = view[os.write(fd, view):]


def helper_statement(function, *args):
    """The exec statement R sends to run a helper (R/helpers.R): its
    arguments, bytes, as base64 literals."""
    literals = ", ".join("'%s'" % base64.b64encode(arg).decode("ascii") for arg in args)
    return ("import __tarnvel__\ntry:\n    __tarnvel__.%s(%s)\nfinally:\n"
            "    del __tarnvel__\n" % (function, literals))


class Worker:
    """One worker process wired up exactly as the R module wires it."""

    def __init__(self, script=SCRIPT, flags=(), cwd=None, env=None, new_session=False):
        self.stdout = tempfile.TemporaryFile()
        self.stderr = tempfile.TemporaryFile()
        cmd_r, self.cmd_w = os.pipe()
        self.res_r, res_w = os.pipe()
        self.result_fd_number = res_w
        try:
            self.proc = subprocess.Popen(
                [PYTHON, *flags, "-u", script, "0x%016X" % res_w],
                stdin=cmd_r, stdout=self.stdout, stderr=self.stderr,
                pass_fds=(res_w,), cwd=cwd, env=env, start_new_session=new_session)
        finally:
            os.close(cmd_r)
            os.close(res_w)

    # -- reading the result channel -------------------------------------
    def _wait_readable(self, timeout):
        ready, _, _ = select.select([self.res_r], [], [], timeout)
        return bool(ready)

    def read_exact(self, count):
        data = bytearray()
        while len(data) < count:
            if not self._wait_readable(IDLE_TIMEOUT):
                raise AssertionError("timed out after %d of %d bytes" % (len(data), count))
            chunk = os.read(self.res_r, min(count - len(data), 1 << 20))
            if not chunk:
                raise AssertionError("result channel closed after %d of %d bytes"
                                     % (len(data), count))
            data += chunk
        return bytes(data)

    def read_reply(self):
        line = b""
        while not line.endswith(b"\n"):
            if len(line) > 64:
                raise AssertionError("reply line too long: %r" % line)
            line += self.read_exact(1)
        match = re.fullmatch(rb"(\d+),(\d+)\n", line)
        if match is None:
            raise AssertionError("malformed reply line %r" % line)
        return int(match.group(1)), self.read_exact(int(match.group(2)))

    def nothing_pending(self, wait=0.2):
        return not self._wait_readable(wait)

    # -- sending commands -------------------------------------------------
    @staticmethod
    def frame(code, payload):
        if isinstance(payload, str):
            payload = payload.encode("utf-8")
        return b"%d,%d\n" % (code, len(payload)) + payload

    def send(self, code, payload):
        write_all(self.cmd_w, self.frame(code, payload))

    def exec(self, code):
        self.send(EXEC, code)
        return self.read_reply()

    def get(self, name):
        self.send(GETVAR, name)
        return self.read_reply()

    # -- lifetime ---------------------------------------------------------
    def close_commands(self):
        if self.cmd_w is not None:
            os.close(self.cmd_w)
            self.cmd_w = None

    def output(self, stream):
        stream.seek(0)
        return stream.read()

    def finish(self):
        """Ends the command stream and returns the worker's exit status."""
        self.close_commands()
        return self.proc.wait(timeout=IDLE_TIMEOUT)

    def stop(self):
        self.close_commands()
        try:
            self.proc.wait(timeout=IDLE_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        os.close(self.res_r)
        self.stdout.close()
        self.stderr.close()


class WorkerTestCase(unittest.TestCase):
    def setUp(self):
        self.w = Worker()
        self.addCleanup(self.w.stop)
        self.greeting = self.w.read_exact(len(GREETING))

    def assertExecOk(self, code):
        self.assertEqual(self.w.exec(code), (0, b""), "exec of %r" % code)

    def assertValue(self, name, expected):
        self.assertEqual(self.w.get(name), (0, expected), "value of %r" % name)

    def assertFailure(self, reply, last_line):
        """The error text of a failure reply, the part before its zero byte,
        whose last line is last_line."""
        status, payload = reply
        self.assertEqual(status, 1, payload)
        text = payload.partition(b"\0")[0].decode("utf-8")
        self.assertEqual(text.rstrip("\n").splitlines()[-1], last_line, text)
        self.assertNotIn("pythonwrapperscript", text)
        return text

    def assertDetail(self, reply, kind, message):
        """A failure reply whose text is followed by a zero byte, the type
        name, a line feed and the message (bytes or text); returns the
        text."""
        status, payload = reply
        self.assertEqual(status, 1, payload)
        self.assertEqual(payload.count(b"\0"), 1, payload)
        text, _, detail = payload.partition(b"\0")
        if isinstance(message, str):
            message = message.encode("utf-8")
        self.assertEqual(detail, kind.encode("utf-8") + b"\n" + message, text)
        return text.decode("utf-8")

    def assertServing(self):
        """The worker still runs and answers a fresh round trip."""
        self.assertExecOk("probe_value = 6 * 7")
        self.assertValue("probe_value", b"42")

    def wait_for_output(self, marker):
        deadline = time.monotonic() + IDLE_TIMEOUT
        while marker not in self.w.output(self.w.stdout):
            if time.monotonic() > deadline:
                self.fail("user code never printed %r" % marker)
            time.sleep(0.01)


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
        data = (Worker.frame(EXEC, "split_var = 'abc' + 'def'")
                + Worker.frame(GETVAR, "split_var"))
        cuts = [1, 2, 4, 10, len(data) - 12, len(data) - 3, len(data)]
        start = 0
        for cut in cuts:
            write_all(self.w.cmd_w, data[start:cut])
            start = cut
            time.sleep(0.05)
        self.assertEqual(self.w.read_reply(), (0, b""))
        self.assertEqual(self.w.read_reply(), (0, b"abcdef"))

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


class DirectoryTests(unittest.TestCase):
    """Imports and relative paths resolve against R's working directory."""

    def test_imports_come_from_the_working_directory_not_the_package(self):
        with tempfile.TemporaryDirectory() as start, \
                tempfile.TemporaryDirectory() as later:
            for folder, word in ((start, "start"), (later, "later")):
                with open(os.path.join(folder, "usermod_%s.py" % word), "w") as f:
                    f.write("WHERE = %r\n" % word)
            w = Worker(cwd=start)
            self.addCleanup(w.stop)
            w.read_exact(len(GREETING))
            self.assertEqual(w.exec("import sys; first = sys.path[0]"), (0, b""))
            self.assertEqual(w.get("first"), (0, b""))
            self.assertEqual(w.exec("import usermod_start"), (0, b""))
            # The package's own folder is not importable.
            status, payload = w.exec("import tarnvel_helpers")
            self.assertEqual(status, 1)
            self.assertIn(b"ModuleNotFoundError", payload)

            # R moved: the worker follows, imports and open() with it.
            w.send(CHDIR, os.fsencode(later))
            self.assertEqual(w.read_reply(), (0, b""))
            self.assertEqual(w.exec("import os, usermod_later; here = os.getcwd()"),
                             (0, b""))
            self.assertEqual(w.get("here"), (0, os.fsencode(os.path.realpath(later))))

    def test_a_directory_that_is_gone_is_refused_and_the_worker_serves_on(self):
        w = Worker()
        self.addCleanup(w.stop)
        w.read_exact(len(GREETING))
        w.send(CHDIR, b"/nonexistent/tarnvel/dir")
        status, payload = w.read_reply()
        self.assertEqual(status, 1)
        self.assertIn(b"FileNotFoundError", payload)
        self.assertEqual(w.exec("x = 1"), (0, b""))


class LifetimeTests(WorkerTestCase):
    def test_end_of_commands_exits_with_status_zero(self):
        cases = [
            ("idle", None),
            ("non-daemon thread left running",
             "import threading, time\n"
             "threading.Thread(target=time.sleep, args=(1000,)).start()"),
            ("atexit handler", "import atexit, os\n"
                               "atexit.register(os.write, 1, b'atexit ran\\n')"),
        ]
        for label, code in cases:
            with self.subTest(label):
                worker = Worker()
                try:
                    self.assertEqual(worker.read_exact(len(GREETING)), GREETING)
                    if code is not None:
                        self.assertEqual(worker.exec(code), (0, b""))
                    worker.close_commands()
                    self.assertEqual(worker.proc.wait(timeout=IDLE_TIMEOUT), 0)
                    if label == "atexit handler":
                        self.assertIn(b"atexit ran", worker.output(worker.stdout))
                finally:
                    worker.stop()

    def test_malformed_header_exits_nonzero(self):
        for header in [b"abc\n", b"1,-5\n", b"1;5\n", b"1,5,6\n", b"-1,0\n", b"1" * 100]:
            with self.subTest(header=header):
                worker = Worker()
                try:
                    self.assertEqual(worker.read_exact(len(GREETING)), GREETING)
                    write_all(worker.cmd_w, header)
                    self.assertEqual(worker.proc.wait(timeout=IDLE_TIMEOUT), 2)
                    self.assertNotEqual(worker.output(worker.stderr).strip(), b"")
                    self.assertNotIn(b"Traceback", worker.output(worker.stderr))
                finally:
                    worker.stop()

    def test_vanished_reader_exits_quietly(self):
        os.close(self.w.res_r)
        self.w.res_r = os.open(os.devnull, os.O_RDONLY)  # keep stop() simple
        self.w.send(EXEC, "x = 1")
        self.assertIn(self.w.proc.wait(timeout=IDLE_TIMEOUT), (0, 1))
        self.assertNotIn(b"Traceback", self.w.output(self.w.stderr))


class InterruptTests(WorkerTestCase):
    def test_sigint_while_idle_is_ignored(self):
        # after a request too: the handler used for user code must be gone
        for code in ["", "x = 1", "1/0"]:
            self.w.exec(code)
            self.w.proc.send_signal(signal.SIGINT)
            time.sleep(0.1)
        self.assertIsNone(self.w.proc.poll())
        self.assertTrue(self.w.nothing_pending())
        self.assertServing()

    def test_sigint_interrupts_running_code(self):
        loops = [
            ("sleep", "import time\nwhile True: time.sleep(0.05)"),
            ("busy", "while True: pass"),
        ]
        for label, loop in loops:
            with self.subTest(label):
                marker = ("running %s\n" % label).encode()
                self.w.send(EXEC, "import os\nos.write(1, %r)\n%s" % (marker, loop))
                self.wait_for_output(marker)
                self.w.proc.send_signal(signal.SIGINT)
                self.assertFailure(self.w.read_reply(), "KeyboardInterrupt")
                self.assertServing()

    def test_sigint_storm_never_desynchronises(self):
        # Signals land at random points, including just after user code
        # returns; every request must still get exactly one sane reply.
        stop = threading.Event()

        def pester():
            while not stop.is_set():
                self.w.proc.send_signal(signal.SIGINT)
                time.sleep(0.0005)

        pesterer = threading.Thread(target=pester)
        pesterer.start()
        try:
            for i in range(300):
                status, payload = self.w.exec("counter = %d" % i)
                if status != 0:
                    self.assertFailure((status, payload), "KeyboardInterrupt")
                    continue
                self.assertEqual(self.w.get("counter"), (0, str(i).encode()))
        finally:
            stop.set()
            pesterer.join()
        self.assertIsNone(self.w.proc.poll())
        self.assertServing()


# The worker as it runs on Windows, with the two system calls of its
# interrupt watch played by a FIFO: CreateEventW records its arguments and
# opens the FIFO, WaitForSingleObject returns once a byte arrives in it.
FAKE_EVENT_LAUNCHER = r"""
import os, sys
from importlib.machinery import SourceFileLoader
path = os.environ["TARNVEL_TEST_WORKER"]
worker = type(sys)("tarnvel_worker")
worker.__file__ = path
SourceFileLoader("tarnvel_worker", path).exec_module(worker)

def create(attributes, manual_reset, initially_set, name):
    with open(os.environ["TARNVEL_TEST_RECORD"], "a") as f:
        f.write(repr((attributes, manual_reset, initially_set, name)) + "\n")
    return os.open(os.environ["TARNVEL_TEST_EVENT"], os.O_RDWR)

def wait(event, timeout):
    if timeout != worker.INFINITE:
        return 0xFFFFFFFF  # WAIT_FAILED: the watch ends, and the test fails
    os.read(event, 1)
    return worker.WAIT_OBJECT_0

worker.watch_interrupt_event = lambda: worker.start_interrupt_watch(create, wait)
worker.main()
"""


class WindowsInterruptWatchTests(WorkerTestCase):
    """The event the module sets on Windows in place of SIGINT; no Python
    for Windows runs here."""

    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.event = os.path.join(tmp.name, "event")
        os.mkfifo(self.event)
        self.record = os.path.join(tmp.name, "record")
        launcher = os.path.join(tmp.name, "launcher.py")
        with open(launcher, "w") as f:
            f.write(FAKE_EVENT_LAUNCHER)
        env = dict(os.environ, TARNVEL_TEST_WORKER=os.path.join(
            os.path.dirname(SCRIPT), "tarnvel_worker.py"),
            TARNVEL_TEST_EVENT=self.event, TARNVEL_TEST_RECORD=self.record)
        self.w = Worker(launcher, env=env)
        self.addCleanup(self.w.stop)
        self.assertEqual(self.w.read_exact(len(GREETING)), GREETING)
        self.setter = os.open(self.event, os.O_WRONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, self.setter)

    def set_event(self):
        os.write(self.setter, b"s")

    def test_the_event_exists_before_the_greeting(self):
        with open(self.record) as f:
            self.assertEqual(f.read(), repr(
                (None, False, False, "Local\\tarnvel-interrupt-%d" % self.w.proc.pid)) + "\n")

    def test_each_setting_interrupts_the_running_code(self):
        for label, loop in [("sleep", "import time\nwhile True: time.sleep(0.05)"),
                            ("busy", "while True: pass")]:
            with self.subTest(label):
                marker = ("running %s\n" % label).encode()
                self.w.send(EXEC, "import os\nos.write(1, %r)\n%s" % (marker, loop))
                self.wait_for_output(marker)
                self.set_event()
                self.assertFailure(self.w.read_reply(), "KeyboardInterrupt")
                self.assertServing()

    def test_a_setting_between_requests_is_ignored_and_not_kept(self):
        for code in ["", "1/0"]:
            self.w.exec(code)
            self.set_event()
            time.sleep(0.1)
            # The next request runs to its end.
            self.assertExecOk("import time\ntime.sleep(0.2)\nafter = 1")
        self.assertIsNone(self.w.proc.poll())
        self.assertTrue(self.w.nothing_pending())
        self.assertServing()


class InterruptWatchOnPosixTests(unittest.TestCase):
    def test_nothing_of_the_windows_watch_runs(self):
        worker = Worker()
        self.addCleanup(worker.stop)
        self.assertEqual(worker.read_exact(len(GREETING)), GREETING)
        self.assertEqual(worker.exec("import sys\nloaded = 'ctypes' in sys.modules"),
                         (0, b""))
        self.assertEqual(worker.get("loaded"), (0, b"false"))


class LoadingTests(unittest.TestCase):
    """The wrapper script loads the worker module from its own directory and
    uses the worker's compiled form only while it matches the source."""

    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.dir = os.path.join(tmp.name, "python dir")
        os.mkdir(self.dir)
        source_dir = os.path.dirname(SCRIPT)
        for name in ("pythonwrapperscript.py", "tarnvel_worker.py", "tarnvel_helpers.py"):
            with open(os.path.join(source_dir, name), "rb") as f:
                data = f.read()
            with open(os.path.join(self.dir, name), "wb") as f:
                f.write(data)
        self.script = os.path.join(self.dir, "pythonwrapperscript.py")
        self.worker = os.path.join(self.dir, "tarnvel_worker.py")
        self.helpers = os.path.join(self.dir, "tarnvel_helpers.py")
        self.cache = self.cache_of("tarnvel_worker")
        self.elsewhere = tmp.name  # a working directory without the worker

    def cache_of(self, name):
        return os.path.join(self.dir, "__pycache__", "%s.%s.pyc"
                            % (name, sys.implementation.cache_tag))

    def compile_worker(self, source, name="tarnvel_worker"):
        """Writes the compiled form of `source` where that of the module
        `name` belongs, as the package's configure script does."""
        import py_compile
        staged = os.path.join(self.elsewhere, "staged", name + ".py")
        os.makedirs(os.path.dirname(staged), exist_ok=True)
        with open(staged, "w") as f:
            f.write(source)
        py_compile.compile(staged, cfile=self.cache_of(name), doraise=True,
                           invalidation_mode=py_compile.PycInvalidationMode.CHECKED_HASH)

    def start(self, flags=("-v",), env=None):
        w = Worker(self.script, flags=flags, cwd=self.elsewhere, env=env)
        self.addCleanup(w.stop)
        return w

    def assertServes(self, w):
        self.assertEqual(w.read_exact(len(GREETING)), GREETING)
        self.assertEqual(w.exec("x = 6 * 7"), (0, b""))
        self.assertEqual(w.get("x"), (0, b"42"))

    def test_matching_compiled_form_is_used(self):
        with open(self.worker) as f:
            self.compile_worker(f.read())
        w = self.start()
        self.assertServes(w)
        self.assertEqual(w.finish(), 0)
        log = w.output(w.stderr).decode("utf-8", "replace")
        self.assertIn("code object from %r" % self.cache, log)

    def test_stale_compiled_form_is_ignored(self):
        with open(self.worker) as f:
            source = f.read()
        self.assertIn('GREETING_WORD = "TARNVEL"', source)
        self.compile_worker(source.replace('GREETING_WORD = "TARNVEL"',
                                           'GREETING_WORD = "STALEXX"'))
        w = self.start()
        self.assertServes(w)
        self.assertEqual(w.finish(), 0)
        log = w.output(w.stderr).decode("utf-8", "replace")
        self.assertNotIn("code object from %r" % self.cache, log)

    def test_found_beside_the_script_whatever_the_path_settings(self):
        # -I leaves the script's directory off sys.path.
        for flags in ((), ("-I",)):
            with self.subTest(flags=flags):
                self.assertServes(self.start(flags))

    def test_helpers_are_loaded_at_first_use_only_and_from_their_compiled_form(self):
        with open(self.helpers) as f:
            self.compile_worker(f.read(), "tarnvel_helpers")
        w = self.start()
        self.assertServes(w)
        self.assertEqual(w.exec("import sys\npath, meta_path = list(sys.path), list(sys.meta_path)"),
                         (0, b""))
        log = lambda: w.output(w.stderr).decode("utf-8", "replace")
        self.assertNotIn("tarnvel_helpers", log())
        for _ in range(3):
            self.assertEqual(w.exec(helper_statement("store_config")), (0, b""))
        status, stored = w.get("__tarnvel_result__")
        self.assertEqual(status, 0)
        self.assertEqual(ast.literal_eval(stored.decode())["value"]["pid"], w.proc.pid)
        # Loaded once, from the compiled form, and the import path is as
        # user code left it.
        loads = [line for line in log().splitlines()
                 if line.startswith("# code object from") and "tarnvel_helpers" in line]
        self.assertEqual(loads, ["# code object from %r" % self.cache_of("tarnvel_helpers")])
        self.assertEqual(w.exec("assert (path, meta_path) == (sys.path, sys.meta_path)"),
                         (0, b""))

    def test_helpers_come_from_beside_the_worker_whatever_the_path_settings(self):
        # A module of the same name on the import path and in the working
        # directory is never the one used.
        for where in (self.elsewhere, os.path.join(self.elsewhere, "on_path")):
            os.makedirs(where, exist_ok=True)
            with open(os.path.join(where, "tarnvel_helpers.py"), "w") as f:
                f.write("raise ImportError('the decoy was imported')\n")
        env = dict(os.environ, PYTHONPATH=os.path.join(self.elsewhere, "on_path"))
        for flags in ((), ("-I",)):
            with self.subTest(flags=flags):
                w = self.start(flags, env=env)
                self.assertServes(w)
                self.assertEqual(w.exec(helper_statement("store_config")), (0, b""))
                status, stored = w.get("__tarnvel_result__")
                self.assertEqual(status, 0)
                self.assertIn("value", ast.literal_eval(stored.decode()))

    def test_missing_helpers_fail_the_request_and_leave_the_instance_serving(self):
        os.remove(self.helpers)
        w = self.start(())
        self.assertServes(w)
        for _ in range(2):
            status, payload = w.exec(helper_statement("store_config"))
            self.assertEqual(status, 1)
            self.assertIn(b"tarnvel_helpers.py", payload)
        self.assertEqual(w.exec("y = 2"), (0, b""))
        self.assertEqual(w.get("y"), (0, b"2"))

    def test_missing_worker_ends_the_start_without_a_greeting(self):
        os.remove(self.worker)
        w = self.start(())
        self.assertEqual(w.finish(), 2)
        self.assertEqual(os.read(w.res_r, 100), b"")  # nothing on the channel
        self.assertIn(b"cannot load tarnvel_worker.py", w.output(w.stderr))


def run_plain(program, new_session=False, interrupt_after=None, then=None):
    """Runs program on its own as `python3 -c`, with the null device as its
    standard input as in an instance. With interrupt_after, SIGINT is sent
    once that text has appeared on its standard output, and then() is
    called after it. Returns the exit status and what it wrote on standard
    output and error."""
    proc = subprocess.Popen([PYTHON, "-c", program], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            start_new_session=new_session)
    out = b""
    try:
        if interrupt_after is not None:
            while interrupt_after not in out:
                ready, _, _ = select.select([proc.stdout], [], [], IDLE_TIMEOUT)
                chunk = os.read(proc.stdout.fileno(), 4096) if ready else b""
                if not chunk:
                    raise AssertionError("python3 never printed %r: %r" % (interrupt_after, out))
                out += chunk
            proc.send_signal(signal.SIGINT)
            if then is not None:
                then()
        rest, err = proc.communicate(timeout=IDLE_TIMEOUT)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    return proc.returncode, out + rest, err


def wait_for(condition, what):
    """Polls condition() until it holds; IDLE_TIMEOUT is only a hang guard."""
    deadline = time.monotonic() + IDLE_TIMEOUT
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for %s" % what)
        time.sleep(0.01)


class TransparencyCase(WorkerTestCase):
    """A worker, a scratch directory, and its standard output read from a
    mark on."""

    def setUp(self):
        super().setUp()
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.tmp = tmp.name

    def path(self, name):
        return os.path.join(self.tmp, name)

    def stdout_since_mark(self):
        return self.w.output(self.w.stdout)

    def mark(self):
        self.w.stdout.seek(0)
        self.w.stdout.truncate()

    def wait_for_stdout(self, text):
        wait_for(lambda: text in self.stdout_since_mark(), "user code to print %r" % text)


# Blocking sleeps inside a coroutine: a SIGINT nearly always lands in them,
# not in the event loop, so only asyncio's own SIGINT handler turns it into
# the cancellation of the main task.
ASYNCIO_PROGRAM = """\
import asyncio, os, time
async def main():
    os.write(1, b"running\\n")
    try:
        while True:
            time.sleep(0.05)
            await asyncio.sleep(0)
    except asyncio.CancelledError:
        os.write(1, b"cancelled\\n")
        await asyncio.sleep(0)
        os.write(1, b"cleaned up\\n")
        raise
asyncio.run(main())
"""

# Every way user code sets and reads SIGINT's handler, printed as one list.
HANDLER_PROGRAM = """\
import signal, threading
def record(signum, frame):
    pass
seen = [signal.getsignal(signal.SIGINT) is signal.default_int_handler,
        signal.signal(signal.SIGINT, record) is signal.default_int_handler,
        signal.getsignal(signal.SIGINT) is record,
        signal.signal(signal.SIGINT, signal.SIG_IGN) is record,
        repr(signal.getsignal(signal.SIGINT)),
        repr(signal.signal(signal.SIGINT, signal.SIG_DFL)),
        repr(signal.getsignal(signal.SIGINT)),
        repr(signal.signal(signal.SIGINT, signal.default_int_handler))]
try:
    signal.signal(signal.SIGINT, "not a handler")
except TypeError as exc:
    seen.append(str(exc))
failed = []
def from_a_thread():
    try:
        signal.signal(signal.SIGINT, record)
    except ValueError as exc:
        failed.append(str(exc))
thread = threading.Thread(target=from_a_thread)
thread.start()
thread.join()
seen += failed
seen.append(signal.getsignal(signal.SIGINT) is signal.default_int_handler)
print(seen)
"""


class SignalHandlerTests(TransparencyCase):
    """User code sees and runs under Python's own SIGINT handler, or under
    the one it installed, as under plain python3; an idle worker still
    ignores SIGINT."""

    @unittest.skipIf(sys.version_info < (3, 11), "asyncio.run handles SIGINT from Python 3.11 on")
    def test_asyncio_run_cancels_its_main_task_on_sigint_as_under_python3(self):
        status, expected, err = run_plain(ASYNCIO_PROGRAM, interrupt_after=b"running\n")
        self.assertEqual(status, -signal.SIGINT, err)
        self.assertEqual(expected, b"running\ncancelled\ncleaned up\n")
        # asyncio puts Python's handler back when it ends: a second run
        # finds it in place and behaves the same.
        for attempt in range(2):
            with self.subTest(attempt=attempt):
                self.mark()
                self.w.send(EXEC, ASYNCIO_PROGRAM)
                self.wait_for_stdout(b"running\n")
                self.w.proc.send_signal(signal.SIGINT)
                self.assertFailure(self.w.read_reply(), "KeyboardInterrupt")
                self.assertEqual(self.stdout_since_mark(), expected)
        self.assertServing()

    def test_handlers_are_set_and_read_back_as_under_python3(self):
        status, expected, err = run_plain(HANDLER_PROGRAM)
        self.assertEqual(status, 0, err)
        self.assertTrue(expected.startswith(b"[True, True, True, True, "), expected)
        self.assertExecOk(HANDLER_PROGRAM)
        self.assertEqual(self.stdout_since_mark(), expected)

    def test_a_handler_installed_by_user_code_stays_in_force_for_later_requests(self):
        self.assertExecOk("import os, signal, time\nhits = []\n"
                          "def record(signum, frame):\n    hits.append(signum)\n"
                          "class Ignores:\n    def __str__(self):\n"
                          "        signal.signal(signal.SIGINT, signal.SIG_IGN)\n"
                          "        return 'installed'\n")
        ways = [
            # (label, code that installs it, a value whose fetch installs it,
            #  what getsignal then returns, what a SIGINT does to later code)
            ("ignored", "signal.signal(signal.SIGINT, signal.SIG_IGN)", None,
             "signal.SIG_IGN", "runs on"),
            ("recorded", "signal.signal(signal.SIGINT, record)", None,
             "record", "recorded"),
            ("python's own", "signal.signal(signal.SIGINT, signal.default_int_handler)",
             None, "signal.default_int_handler", "interrupted"),
            ("from __str__", "ignores = Ignores()", "ignores", "signal.SIG_IGN", "runs on"),
            ("recorded again", "signal.signal(signal.SIGINT, record)", None,
             "record", "recorded"),
        ]
        for number, (label, code, fetched, handler, effect) in enumerate(ways):
            with self.subTest(label):
                self.assertExecOk(code)
                if fetched is not None:
                    self.assertValue(fetched, b"installed")
                self.assertExecOk("hits.clear()")
                # Idle: nothing runs, not even the user's handler.
                self.w.proc.send_signal(signal.SIGINT)
                time.sleep(0.1)
                self.assertIsNone(self.w.proc.poll())
                self.assertTrue(self.w.nothing_pending())
                self.assertExecOk("assert signal.getsignal(signal.SIGINT) == %s\n"
                                  "assert hits == [], hits" % handler)
                # Running: the signal is sent before the loop may end, and
                # handled (or ignored by the kernel) before the loop sees
                # the flag file.
                flag = self.path("flag%d" % number)
                self.mark()
                self.w.send(EXEC, "os.write(1, b'looping\\n')\n"
                                  "while not os.path.exists(%r):\n"
                                  "    time.sleep(0.01)\n" % flag)
                self.wait_for_stdout(b"looping\n")
                self.w.proc.send_signal(signal.SIGINT)
                open(flag, "w").close()
                reply = self.w.read_reply()
                if effect == "interrupted":
                    self.assertFailure(reply, "KeyboardInterrupt")
                else:
                    self.assertEqual(reply, (0, b""))
                self.assertValue("hits", b"[2]" if effect == "recorded" else b"[]")
        self.assertServing()

    def test_sig_dfl_lets_sigint_end_running_code_as_python3_ends(self):
        setting = "import os, signal, time\nsignal.signal(signal.SIGINT, signal.SIG_DFL)\n"
        loop = "os.write(1, b'looping\\n')\nwhile True:\n    time.sleep(0.01)\n"
        status, out, err = run_plain(setting + loop, interrupt_after=b"looping\n")
        self.assertEqual((status, out, err), (-signal.SIGINT, b"looping\n", b""))
        self.assertExecOk(setting)
        self.w.proc.send_signal(signal.SIGINT)  # idle: ignored all the same
        time.sleep(0.1)
        self.assertServing()
        self.w.send(EXEC, loop)  # a later request
        self.wait_for_stdout(b"looping\n")
        self.w.proc.send_signal(signal.SIGINT)
        self.assertEqual(self.w.proc.wait(timeout=IDLE_TIMEOUT), -signal.SIGINT)


ARGV_PROGRAM = """\
import argparse, sys, unittest
parser = argparse.ArgumentParser()
parser.add_argument("--count", type=int, default=3)
args = parser.parse_args()
class Checks(unittest.TestCase):
    def test_count(self):
        self.assertEqual(args.count, 3)
run = unittest.main(exit=False, verbosity=0)
print("arguments:", sys.argv[1:], "count:", args.count,
      "ran:", run.result.testsRun, "ok:", run.result.wasSuccessful())
"""


class ArgvTests(TransparencyCase):
    def test_argv_is_what_an_interactive_interpreter_has(self):
        self.assertExecOk("import sys\nargv = sys.argv")
        self.assertValue("argv", b'[""]')

    def test_argparse_and_unittest_main_read_argv_as_under_python3(self):
        status, expected, err = run_plain(ARGV_PROGRAM)
        self.assertEqual(status, 0, err)
        self.assertEqual(expected, b"arguments: [] count: 3 ran: 1 ok: True\n")
        self.assertExecOk(ARGV_PROGRAM)
        self.assertEqual(self.stdout_since_mark(), expected)


# What a program leaves behind when it ends: a file it never closed, an
# object with a finaliser, a thread that ends only once the main program has
# (it waits to join the main thread) and an atexit handler that tells
# whether the thread ended first, as python3 makes it. The handler takes
# longer than the worker waits for threads, and must still run to its end.
EXIT_PROGRAM = """\
import atexit, os, threading, time
left_open = open(%r, "w")
left_open.write("written, never closed\\n")
class Finalised:
    def __del__(self, write=os.write):
        write(1, b"finalised\\n")
kept = Finalised()
ended = []
def after_main():
    threading.main_thread().join()
    ended.append(True)
threading.Thread(target=after_main).start()
def report():
    time.sleep(0.8)
    os.write(1, b"atexit: thread ended first: %%r\\n" %% bool(ended))
atexit.register(report)
"""


class ShutdownTests(TransparencyCase):
    """At the end of the command stream the interpreter shuts down as
    python3 does at the end of a program."""

    def test_the_end_of_commands_ends_the_program_as_python3_ends_it(self):
        status, expected, err = run_plain(EXIT_PROGRAM % self.path("plain.txt"))
        self.assertEqual(status, 0, err)
        self.assertEqual(expected, b"atexit: thread ended first: True\nfinalised\n")
        with open(self.path("plain.txt")) as f:
            self.assertEqual(f.read(), "written, never closed\n")

        self.assertExecOk(EXIT_PROGRAM % self.path("worker.txt"))
        self.assertEqual(self.w.finish(), 0)
        self.assertEqual(self.stdout_since_mark(), expected)
        self.assertEqual(self.w.output(self.w.stderr), b"")
        with open(self.path("worker.txt")) as f:
            self.assertEqual(f.read(), "written, never closed\n")

    def test_threads_that_never_end_delay_the_end_a_little_and_lose_nothing(self):
        # python3 would wait for the thread for ever; the worker waits a
        # bounded time and then shuts down around it.
        self.assertExecOk("import atexit, os, threading, time\n"
                          "threading.Thread(target=time.sleep, args=(3600,)).start()\n"
                          "left_open = open(%r, 'w')\n"
                          "left_open.write('kept')\n"
                          "atexit.register(os.write, 1, b'atexit ran\\n')\n"
                          % self.path("data.txt"))
        self.assertEqual(self.w.finish(), 0)
        self.assertEqual(self.stdout_since_mark(), b"atexit ran\n")
        self.assertEqual(self.w.output(self.w.stderr), b"")
        with open(self.path("data.txt")) as f:
            self.assertEqual(f.read(), "kept")


class HangupTests(unittest.TestCase):
    """A worker busy with a request when its command channel hangs up (R
    closed it or is gone) ends soon, without waiting for the code to end."""

    def start_and_hang_up(self, code, w=None):
        """A worker (a fresh one by default) that runs code and loses its
        command channel while it does; returns what it printed."""
        if w is None:
            w = Worker()
            self.addCleanup(w.stop)
            self.assertEqual(w.read_exact(len(GREETING)), GREETING)
        w.send(EXEC, "import os, time\nos.write(1, b'started\\n')\n" + code)
        wait_for(lambda: b"started\n" in w.output(w.stdout), "the code to start")
        w.close_commands()
        try:
            w.proc.wait(timeout=IDLE_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.fail("the worker outlived its command channel")
        return w.output(w.stdout)

    def test_a_busy_worker_ends_when_its_command_channel_hangs_up(self):
        loops = [
            # (label, code, whether it is interrupted and unwinds)
            ("sleeping", "try:\n    while True:\n        time.sleep(0.05)\n"
                         "finally:\n    os.write(1, b'finally ran\\n')\n", True),
            ("computing", "try:\n    while True:\n        pass\n"
                          "finally:\n    os.write(1, b'finally ran\\n')\n", True),
            ("in one long sleep", "try:\n    time.sleep(3600)\n"
                                  "finally:\n    os.write(1, b'finally ran\\n')\n", True),
            ("swallowing interrupts", "while True:\n    try:\n        time.sleep(0.05)\n"
                                      "    except KeyboardInterrupt:\n"
                                      "        os.write(1, b'finally ran\\n')\n", True),
            ("ignoring SIGINT", "import signal\nsignal.signal(signal.SIGINT, signal.SIG_IGN)\n"
                                "try:\n    while True:\n        time.sleep(0.05)\n"
                                "finally:\n    os.write(1, b'finally ran\\n')\n", False),
        ]
        for label, code, unwinds in loops:
            with self.subTest(label):
                printed = self.start_and_hang_up(code)
                self.assertEqual(b"finally ran\n" in printed, unwinds, printed)
    def test_until_the_hang_up_the_watch_stays_out_of_the_way(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        w = Worker()
        self.addCleanup(w.stop)
        self.assertEqual(w.read_exact(len(GREETING)), GREETING)
        # Commands: a first request that runs a while, the next command
        # already waiting behind it; neither is taken for the channel's end.
        write_all(w.cmd_w, Worker.frame(EXEC, "import time\nfor _ in range(50):\n"
                                              "    time.sleep(0.01)\ndone = True")
                  + Worker.frame(GETVAR, "done"))
        self.assertEqual(w.read_reply(), (0, b""))
        self.assertEqual(w.read_reply(), (0, b"true"))
        # Signals: one that user code blocks in the main thread waits until
        # it unblocks it, as under python3, instead of landing in the
        # watch's thread and running the handler meanwhile.
        program = ("import os, signal, time\n"
                   "signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})\n"
                   "os.write(1, b'blocked\\n')\n"
                   "while not os.path.exists(%r):\n"
                   "    time.sleep(0.01)\n"
                   "os.write(1, b'through\\n')\n"
                   "signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})\n"
                   "os.write(1, b'not reached\\n')\n")

        def flag_after_a_while(name):
            time.sleep(0.2)  # time for a stray handler to run, were there one
            open(os.path.join(tmp.name, name), "w").close()

        status, out, err = run_plain(program % os.path.join(tmp.name, "plain"),
                                     interrupt_after=b"blocked\n",
                                     then=lambda: flag_after_a_while("plain"))
        self.assertEqual((status, out), (-signal.SIGINT, b"blocked\nthrough\n"), err)
        w.send(EXEC, program % os.path.join(tmp.name, "worker"))
        wait_for(lambda: b"blocked\n" in w.output(w.stdout), "the code to block SIGINT")
        w.proc.send_signal(signal.SIGINT)
        flag_after_a_while("worker")
        status, payload = w.read_reply()
        text = payload.split(b"\0")[0]  # the traceback, before the type and message
        self.assertEqual((status, text.splitlines()[-1:]), (1, [b"KeyboardInterrupt"]))
        self.assertEqual(w.output(w.stdout), out)
        # Forks: the watch goes on in the worker that forked, and ends it at
        # the hang-up.
        self.assertEqual(w.exec("import os\npid = os.fork()\nif pid == 0:\n    os._exit(0)\n"
                                "os.waitpid(pid, 0)"), (0, b""))
        self.start_and_hang_up("while True:\n    time.sleep(0.05)\n", w)


class TerminalTests(unittest.TestCase):
    """Started in a session of its own, a worker has no terminal: what
    reaches for one fails at once, as under python3 in the same place."""

    PROGRAM = """\
import errno, getpass, warnings
outcomes = []
with warnings.catch_warnings():
    warnings.simplefilter("ignore", getpass.GetPassWarning)
    try:
        getpass.getpass("secret: ")
    except Exception as exc:
        outcomes.append(type(exc).__name__)
try:
    open("/dev/tty")
except OSError as exc:
    outcomes.append(errno.errorcode[exc.errno])
print(outcomes)
"""

    def test_getpass_and_dev_tty_fail_at_once_without_a_terminal(self):
        status, expected, err = run_plain(self.PROGRAM, new_session=True)
        self.assertEqual((status, expected), (0, b"['EOFError', 'ENXIO']\n"), err)
        w = Worker(new_session=True)
        self.addCleanup(w.stop)
        self.assertEqual(w.read_exact(len(GREETING)), GREETING)
        self.assertEqual(w.exec(self.PROGRAM), (0, b""))
        self.assertEqual(w.output(w.stdout), expected)


class CountingResult(unittest.TestResult):
    """Sorts every test that started into passed, failed or skipped; details
    of failures go to stderr. A test with a failed subtest has failed."""

    def __init__(self):
        super().__init__()
        self.started = []
        self.passed = set()
        self.failed = set()
        self.skipped_tests = set()

    @staticmethod
    def _id(test):
        return getattr(test, "test_case", test).id()  # a subtest counts as its test

    def _report(self, test, err, kind):
        self.failed.add(self._id(test))
        sys.stderr.write("%s: %s\n%s\n" % (kind, test,
                                           "".join(traceback.format_exception(*err))))

    def startTest(self, test):
        super().startTest(test)
        self.started.append(test.id())

    def addSuccess(self, test):
        super().addSuccess(test)
        self.passed.add(self._id(test))

    def addFailure(self, test, err):
        super().addFailure(test, err)
        self._report(test, err, "FAIL")

    def addError(self, test, err):
        super().addError(test, err)
        self._report(test, err, "ERROR")

    def addSubTest(self, test, subtest, err):
        super().addSubTest(test, subtest, err)
        if err is not None:
            kind = "FAIL" if issubclass(err[0], test.failureException) else "ERROR"
            self._report(subtest, err, kind)

    def addSkip(self, test, reason):
        super().addSkip(test, reason)
        self.skipped_tests.add(self._id(test))

    def addExpectedFailure(self, test, err):
        super().addExpectedFailure(test, err)
        self.passed.add(self._id(test))

    def addUnexpectedSuccess(self, test):
        super().addUnexpectedSuccess(test)
        self.failed.add(test.id())

    def counts(self):
        """(passed, failed, skipped) over the tests that started, each
        counted once: a failure anywhere in a test outweighs the rest, and a
        test that ended in none of them (a class set-up error, say) failed."""
        failed = set(self.failed)
        skipped = self.skipped_tests - failed
        passed = self.passed - failed - skipped
        failed |= set(self.started) - passed - skipped
        # Errors outside any test (a module or class set-up) name no test
        # that started.
        failed |= {test.id() for test, _ in self.errors
                   if self._id(test) not in self.started}
        return len(passed), len(failed), len(skipped)


def main(modules=None):
    """Run the tests of `modules`: by default this suite and the value
    tests beside it."""
    if modules is None:
        sys.path.insert(0, HERE)
        import test_values
        modules = [sys.modules[__name__], test_values]
    suite = unittest.TestSuite(unittest.defaultTestLoader.loadTestsFromModule(module)
                               for module in modules)
    result = CountingResult()
    suite.run(result)
    for test, reason in result.skipped:
        print("skipped: %s: %s" % (test.id(), reason))
    passed, failed, skipped = result.counts()
    print("%d passed, %d failed, %d skipped" % (passed, failed, skipped))
    if passed + failed == 0:
        print("no test ran")
        return 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
