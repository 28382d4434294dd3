"""The harness of the Python suite (run.py runs it): the worker script
started as the R module starts it, and the runner that counts the tests.

Each test starts the real worker script the way the R module does: a pipe
as its standard input for commands and a second pipe whose write end is
passed by number as the last argument for replies. Replies are read the
way the module reads them: the line byte by byte, then the payload by its
announced length. Every read is bounded by a timeout.

Run from the repository root:  /usr/bin/python3 tests/python/run.py
"""

import base64
import os
import re
import select
import signal
import subprocess
import sys
import tempfile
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

    def __init__(self, script=SCRIPT, flags=(), cwd=None, env=None, new_session=False,
                 spin_us=100):
        self.stdout = tempfile.TemporaryFile()
        self.stderr = tempfile.TemporaryFile()
        cmd_r, self.cmd_w = os.pipe()
        self.res_r, res_w = os.pipe()
        self.result_fd_number = res_w
        try:
            self.proc = subprocess.Popen(
                [PYTHON, *flags, "-u", script, "--spin-us=%d" % spin_us,
                 "0x%016X" % res_w],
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
        """Ends the worker (killed if it outlives the end of its commands)
        and frees what it held; once only, however often it is called."""
        if self.res_r is None:
            return
        self.close_commands()
        try:
            self.proc.wait(timeout=IDLE_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        os.close(self.res_r)
        self.res_r = None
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


def hang_up_while_running(test, w, code):
    """Has worker w run code and closes its command channel once the code
    has started; the worker must then end. Returns what it printed."""
    w.send(EXEC, "import os, time\nos.write(1, b'started\\n')\n" + code)
    wait_for(lambda: b"started\n" in w.output(w.stdout), "the code to start")
    w.close_commands()
    try:
        w.proc.wait(timeout=IDLE_TIMEOUT)
    except subprocess.TimeoutExpired:
        test.fail("the worker outlived its command channel")
    return w.output(w.stdout)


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
    """Run the tests of `modules`: by default every test_*.py beside this
    file."""
    if modules is None:
        if HERE not in sys.path:
            sys.path.insert(0, HERE)
        names = sorted(name[:-3] for name in os.listdir(HERE)
                       if name.startswith("test_") and name.endswith(".py"))
        modules = [__import__(name) for name in names]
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
