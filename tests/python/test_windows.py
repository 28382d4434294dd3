"""The worker as it runs on Windows CPython, on Linux: the Windows calls it
makes are played by stand-ins, and everything else is the worker's own code.
No Python for Windows runs here.

The launcher below loads the worker as the wrapper script does, after
making the interpreter look as Windows CPython does to the worker:

- the signal module has no pthread_kill or pthread_sigmask, and its
  raise_signal does what it does on Windows in one of three ways (see
  RAISE_MODES);
- standard output and error encode as Windows CPython's do for pipes (the
  ANSI code page, or what PYTHONUTF8 or PYTHONIOENCODING ask for) and end
  lines with "\\r\\n";
- the interrupt event is a FIFO: OpenEventW and CreateEventW record their
  arguments and open it, WaitForSingleObject returns once a byte arrives;
- PeekNamedPipe on the command channel fails with a broken pipe once the
  channel has hung up (poll() tells).
"""

import ast
import os
import tempfile
import unittest

from harness import (EXEC, GETVAR, GREETING, IDLE_TIMEOUT, SCRIPT, Worker, hang_up_while_running,
                     wait_for, write_all)
from test_lifetime import HANGUP_LOOPS

LAUNCHER = r"""
import _signal, _thread, os, select, sys
from importlib.util import module_from_spec, spec_from_file_location

env = os.environ
MAIN = _thread.get_ident()

def record(*entry):
    with open(env["TARNVEL_TEST_RECORD"], "a") as f:
        f.write(repr(entry) + "\n")

encoding, errors = env["TARNVEL_TEST_STDOUT"].split(":")
sys.stdout.reconfigure(encoding=encoding, errors=errors, newline="\r\n")
sys.stderr.reconfigure(encoding=encoding, errors="backslashreplace", newline="\r\n")

kill, raise_ = _signal.pthread_kill, _signal.raise_signal
del _signal.pthread_kill, _signal.pthread_sigmask
mode = env["TARNVEL_TEST_RAISE"]
if mode == "absent":
    del _signal.raise_signal
elif mode == "failing":
    def raise_signal(signum):
        raise OSError(22, "Invalid argument")
    _signal.raise_signal = raise_signal
else:
    def raise_signal(signum):
        if mode == "event":
            kill(MAIN, signum)
        else:
            raise_(signum)
        if _thread.get_ident() != MAIN:
            record("raise_signal", signum)  # once it has been raised
    _signal.raise_signal = raise_signal

folder = env["TARNVEL_TEST_PACKAGE"]
spec = spec_from_file_location("_tarnvel", os.path.join(folder, "__init__.py"),
                               submodule_search_locations=[folder])
package = module_from_spec(spec)
sys.modules["_tarnvel"] = package
spec.loader.exec_module(package)
package.load()
from _tarnvel import lifecycle

def open_event(access, inherit, name):
    record("OpenEventW", access, inherit, name)
    return os.open(env["TARNVEL_TEST_EVENT"], os.O_RDWR)

def create_event(attributes, manual_reset, initially_set, name):
    record("CreateEventW", attributes, manual_reset, initially_set, name)
    return os.open(env["TARNVEL_TEST_EVENT"], os.O_RDWR)

def wait(event, timeout):
    if timeout != lifecycle.INFINITE:
        return 0xFFFFFFFF  # WAIT_FAILED: the watch ends, and the test fails
    os.read(event, 1)
    return lifecycle.WAIT_OBJECT_0

def peek(handle):
    poller = select.poll()
    poller.register(handle, 0)
    if poller.poll(0):
        raise BrokenPipeError(32, "The pipe has been ended")
    return 0, 0

lifecycle.watch_interrupt_event = lambda: lifecycle.start_interrupt_watch(
    open_event, create_event, wait)
lifecycle.watch_command_channel = lambda fd: lifecycle.watch_by_peeking(fd, peek)
if env["TARNVEL_TEST_RECONFIGURE"] == "yes":
    lifecycle.use_utf8_output = lambda: lifecycle.reconfigure_output((sys.stdout, sys.stderr))
else:
    lifecycle.use_utf8_output = lambda: None
package.main()
"""

# What raise_signal(SIGINT) from a thread of the worker does:
RAISE_MODES = {
    # as on Windows: the handler runs and sets the SIGINT event, which wakes
    # the main thread from time.sleep and the other waits that watch it
    # (here: the signal goes to the main thread and cuts its system call
    # short)
    "event",
    # the handler runs and flags SIGINT for the main thread, whose wait goes
    # on: what _thread.interrupt_main() does, and what a lock wait that does
    # not watch the event sees (here: the signal lands in the calling thread)
    "handler",
    # no raise_signal at all: the worker falls back on interrupt_main()
    "absent",
    # a raise_signal that fails (as pthread_kill did, by its absence, before
    # the worker raised SIGINT on Windows)
    "failing",
}
ANSI = "cp1252:surrogateescape"  # Windows CPython's standard output on a pipe


class WindowsCase(unittest.TestCase):
    def start(self, raise_mode="event", stdout=ANSI, reconfigure=True, event_name=None):
        """A worker as on Windows (see the notes above), past its greeting;
        self.record is the file the stand-ins write their calls to."""
        assert raise_mode in RAISE_MODES
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.event = os.path.join(tmp.name, "event")
        os.mkfifo(self.event)
        self.record = os.path.join(tmp.name, "record")
        open(self.record, "w").close()
        launcher = os.path.join(tmp.name, "launcher.py")
        with open(launcher, "w") as f:
            f.write(LAUNCHER)
        env = dict(os.environ, TARNVEL_TEST_PACKAGE=os.path.join(os.path.dirname(SCRIPT), "tarnvel"),
                   TARNVEL_TEST_EVENT=self.event, TARNVEL_TEST_RECORD=self.record,
                   TARNVEL_TEST_RAISE=raise_mode, TARNVEL_TEST_STDOUT=stdout,
                   TARNVEL_TEST_RECONFIGURE="yes" if reconfigure else "no")
        env.pop("TARNVEL_INTERRUPT_EVENT", None)
        if event_name is not None:
            env["TARNVEL_INTERRUPT_EVENT"] = event_name
        w = Worker(launcher, env=env)
        self.addCleanup(w.stop)
        self.assertEqual(w.read_exact(len(GREETING)), GREETING)
        self.setter = os.open(self.event, os.O_WRONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, self.setter)
        return w

    def calls(self, name=None):
        with open(self.record) as f:
            entries = [ast.literal_eval(line) for line in f]
        return [entry for entry in entries if name is None or entry[0] == name]

    def set_event(self):
        os.write(self.setter, b"s")

    def raised(self, count):
        """Waits until raise_signal has been called count times."""
        wait_for(lambda: len(self.calls("raise_signal")) >= count, "%d raises" % count)
        self.assertEqual(self.calls("raise_signal"), [("raise_signal", 2)] * count)

    def wait_for_output(self, w, marker):
        wait_for(lambda: marker in w.output(w.stdout), "user code to print %r" % marker)


class InterruptEventTests(WindowsCase):
    """The event the module sets on Windows in place of SIGINT."""

    def test_the_event_is_the_one_the_module_names_else_the_one_for_the_pid(self):
        named = "Local\\tarnvel-interrupt-7f3a-2"
        for given in [named, None]:
            with self.subTest(given=given):
                w = self.start(event_name=given)
                # Recorded before the greeting, which start() has read.
                expected = ([("OpenEventW", 0x00100000, False, named)] if given else
                            [("CreateEventW", None, False, False,
                              "Local\\tarnvel-interrupt-%d" % w.proc.pid)])
                self.assertEqual(self.calls(), expected)
                # User code sees the environment without the module's name.
                self.assertEqual(w.exec("import os\nseen = os.environ.get("
                                        "'TARNVEL_INTERRUPT_EVENT')"), (0, b""))
                self.assertEqual(w.get("seen"), (0, b"null"))
                w.stop()

    def test_each_setting_interrupts_the_running_code(self):
        cases = [
            # (raise_signal as, label, code): every case is interrupted
            ("event", "sleeps", "while True: time.sleep(0.05)"),
            ("event", "computes", "while True: pass"),
            # only a SIGINT that wakes the main thread cuts this short
            ("event", "sleeps an hour", "time.sleep(3600)"),
            ("handler", "computes", "while True: pass"),
            ("absent", "computes", "while True: pass"),
        ]
        for raise_mode, label, code in cases:
            with self.subTest(raise_mode=raise_mode, code=label):
                w = self.start(raise_mode=raise_mode)
                for attempt in range(2):
                    marker = b"running %d\n" % attempt
                    w.send(EXEC, "import os, time\nos.write(1, %r)\n%s" % (marker, code))
                    self.wait_for_output(w, marker)
                    self.set_event()
                    status, payload = w.read_reply()
                    self.assertEqual(status, 1, payload)
                    self.assertEqual(payload.split(b"\0")[0].splitlines()[-1],
                                     b"KeyboardInterrupt")
                if raise_mode == "absent":
                    self.assertEqual(self.calls("raise_signal"), [])
                else:
                    self.raised(2)
                self.assertEqual(w.exec("x = 1"), (0, b""))
                w.stop()

    def test_a_setting_between_requests_is_ignored_and_not_kept(self):
        w = self.start()
        for number, code in enumerate(["", "1/0"], 1):
            w.exec(code)
            self.set_event()
            self.raised(number)
            # The next request runs to its end.
            self.assertEqual(w.exec("import time\ntime.sleep(0.2)\nafter = %d" % number),
                             (0, b""))
        self.assertIsNone(w.proc.poll())
        self.assertTrue(w.nothing_pending())
        self.assertEqual(w.get("after"), (0, b"2"))


class EndTests(WindowsCase):
    """Without pthread_kill, the end is bounded as on POSIX."""

    def test_a_thread_left_running_does_not_keep_the_worker_from_ending(self):
        code = ("import atexit, os, threading, time\n"
                "threading.Thread(target=time.sleep, args=(3600,)).start()\n"
                "atexit.register(os.write, 1, b'atexit ran\\n')\n")
        # (raise_signal as, whether the interpreter's wait for threads is
        # cut short and its end runs: if not, the exit after END_LIMIT ends
        # it)
        for raise_mode, wait_cut_short in [("event", True), ("handler", False),
                                           ("failing", False)]:
            with self.subTest(raise_mode=raise_mode):
                w = self.start(raise_mode=raise_mode)
                self.assertEqual(w.exec(code), (0, b""))
                w.close_commands()
                self.assertEqual(w.proc.wait(timeout=IDLE_TIMEOUT), 0)
                if wait_cut_short:
                    self.assertEqual(w.output(w.stdout), b"atexit ran\n")
                    self.assertEqual(w.output(w.stderr), b"")
                if raise_mode != "failing":
                    self.raised(1)
                w.stop()


class HangupTests(WindowsCase):
    """The watch on Windows peeks at the command channel; it ends a busy
    worker at the hang-up as poll() does on POSIX."""

    def test_a_busy_worker_ends_when_its_command_channel_hangs_up(self):
        for label, code, unwinds in HANGUP_LOOPS:
            with self.subTest(label):
                w = self.start()
                printed = hang_up_while_running(self, w, code)
                self.assertEqual(b"finally ran\n" in printed, unwinds, printed)
                w.stop()

    def test_until_the_hang_up_the_watch_stays_out_of_the_way(self):
        w = self.start()
        # A first request that runs a while, the next command already
        # waiting behind it: neither is taken for the channel's end.
        write_all(w.cmd_w, Worker.frame(EXEC, "import time\nfor _ in range(30):\n"
                                              "    time.sleep(0.01)\ndone = True")
                  + Worker.frame(GETVAR, "done"))
        self.assertEqual(w.read_reply(), (0, b""))
        self.assertEqual(w.read_reply(), (0, b"true"))
        self.assertEqual(self.calls("raise_signal"), [])
        # An idle worker reads the end of the commands itself.
        self.assertEqual(w.finish(), 0)


# Text of every kind on both streams; what cannot be encoded is reported on
# the stream itself.
OUTPUT_PROGRAM = """\
import sys
for stream, text in [(sys.stdout, "1"), (sys.stdout, "\\u2192 \\xe9"),
                     (sys.stdout, "\\udce9"), (sys.stderr, "\\u2192 \\udce9")]:
    try:
        print(text, file=stream)
    except UnicodeEncodeError:
        print("unencodable", file=stream)
"""
UTF8_OUT = b"1\n\xe2\x86\x92 \xc3\xa9\n\xe9\n"  # python3 on POSIX in C.UTF-8
UTF8_ERR = b"\xe2\x86\x92 \\udce9\n"


class OutputTests(WindowsCase):
    def test_standard_output_and_error_are_utf8_with_line_feeds(self):
        cases = [
            # (label, the stream as the interpreter made it, whether the
            #  worker reconfigures it, standard output, standard error)
            ("ANSI code page", ANSI, True, UTF8_OUT, UTF8_ERR),
            ("PYTHONUTF8=1", "utf-8:surrogateescape", True, UTF8_OUT, UTF8_ERR),
            # PYTHONIOENCODING=utf-8 asks for strict errors on standard
            # output, and gets them, as on POSIX
            ("PYTHONIOENCODING=utf-8", "utf-8:strict", True,
             b"1\n\xe2\x86\x92 \xc3\xa9\nunencodable\n", UTF8_ERR),
            # the stand-in alone shows what the worker mends
            ("not reconfigured", ANSI, False, b"1\r\nunencodable\r\n\xe9\r\n",
             b"\\u2192 \\udce9\r\n"),
        ]
        for label, stdout, reconfigure, out, err in cases:
            with self.subTest(label):
                w = self.start(stdout=stdout, reconfigure=reconfigure)
                self.assertEqual(w.exec(OUTPUT_PROGRAM), (0, b""))
                self.assertEqual(w.finish(), 0)
                self.assertEqual((w.output(w.stdout), w.output(w.stderr)), (out, err))
                w.stop()


class OnPosixTests(unittest.TestCase):
    def test_nothing_of_the_windows_branches_runs(self):
        worker = Worker(env=dict(os.environ, TARNVEL_INTERRUPT_EVENT="Local\\x"))
        self.addCleanup(worker.stop)
        self.assertEqual(worker.read_exact(len(GREETING)), GREETING)
        self.assertEqual(worker.exec(
            "import os, sys\nloaded = 'ctypes' in sys.modules\n"
            "name = os.environ.get('TARNVEL_INTERRUPT_EVENT')"), (0, b""))
        self.assertEqual(worker.get("loaded"), (0, b"false"))
        self.assertEqual(worker.get("name"), (0, b"Local\\x"))
