"""SIGINT; handlers and argv as under python3 (the Windows interrupt event
is in test_windows.py)."""

import signal
import sys
import threading
import time
import unittest

from harness import EXEC, IDLE_TIMEOUT, TransparencyCase, WorkerTestCase, run_plain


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
