"""The end of an instance: end of commands, forks, the end guard, the
hang-up watch and the terminal."""

import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from harness import (EXEC, GETVAR, GREETING, IDLE_TIMEOUT, PYTHON, TransparencyCase, Worker,
                     WorkerTestCase, hang_up_while_running, run_plain, wait_for, write_all)
from messages import PYTHON_DIR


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


# Requests that run when the command channel hangs up:
# (label, code, whether it is interrupted and unwinds).
HANGUP_LOOPS = [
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
        return hang_up_while_running(self, w, code)

    def test_a_busy_worker_ends_when_its_command_channel_hangs_up(self):
        for label, code, unwinds in HANGUP_LOOPS:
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


class HeapTests(unittest.TestCase):
    """Freed heap memory, which a worker with the module's allocator
    settings keeps, is given back past the bound and once the worker is
    idle (heap.Heap), measured by what the process holds resident."""

    TUNABLES = "glibc.malloc.mmap_max=0:glibc.malloc.trim_threshold=134217728"
    PROGRAM = r"""
import os
from tarnvel import heap, regions
assert heap.IDLE_SECONDS == regions.IDLE_SECONDS
def resident():
    with open('/proc/self/statm') as f:
        return int(f.read().split()[1]) * os.sysconf('SC_PAGE_SIZE')
calls = heap._glibc()
assert calls is not None, 'glibc without mallinfo2 or malloc_trim'
MiB = 1 << 20
h = heap.Heap(*calls, kept_bytes=64 * MiB, idle_seconds=30)
seen = []
def freed(size):
    # A block with a live one above it: freed, it stays in the heap.
    global above
    block = bytearray(size)
    above = bytearray(64 << 10)
    before = resident()
    del block
    return before
def look(now):
    before = resident()
    trimmed = h.check(now)
    seen.append((trimmed, (before - resident()) // MiB))

before = freed(100 * MiB)
kept = (before - resident()) // MiB
look(0)      # more than the bound is free: all of it goes
freed(40 * MiB)
look(1)      # within the bound, and not idle yet
look(30.5)   # no command since the first look, 30 s ago: idle
h.commands += 1
freed(40 * MiB)
look(31)     # a command began: idle again from here
look(61.5)   # idle for 30 s: what is free goes
look(100)    # once per idle time
print(repr((kept, seen)))
"""

    def test_freed_memory_is_kept_within_the_bound_and_given_back_past_it_or_when_idle(self):
        if not sys.platform.startswith("linux"):
            self.skipTest("glibc only")
        # A process with the settings the module starts workers with.
        env = dict(os.environ, GLIBC_TUNABLES=self.TUNABLES)
        program = "import sys; sys.path.insert(0, %r)\n" % PYTHON_DIR + self.PROGRAM
        done = subprocess.run([PYTHON, "-c", program], env=env, capture_output=True,
                              timeout=IDLE_TIMEOUT * 6)
        self.assertEqual(done.returncode, 0, done.stderr)
        kept, seen = eval(done.stdout.decode().splitlines()[-1])
        # Freed, the block stayed resident: the settings took effect.
        self.assertLess(kept, 5, seen)
        self.assertEqual([trimmed for trimmed, _ in seen],
                         [True, False, True, False, True, False], seen)
        given = [mib for _, mib in seen]
        self.assertGreaterEqual(given[0], 90, seen)    # the 100 MiB block
        self.assertGreaterEqual(given[2], 35, seen)    # the first 40 MiB one
        self.assertLess(max(given[1], given[3], given[5]), 5, seen)
        self.assertGreaterEqual(given[4], 35, seen)    # the second


    def test_the_thread_loads_the_standard_ctypes_whatever_the_working_directory_holds(self):
        if not sys.platform.startswith("linux"):
            self.skipTest("glibc only")
        with tempfile.TemporaryDirectory() as folder:
            for name in ("ctypes.py", "_ctypes.py"):
                with open(os.path.join(folder, name), "w") as f:
                    f.write('raise SystemExit("the user\'s %s ran")\n' % name)
            # As the worker has it: "" first on sys.path, the working
            # directory the user's.
            program = ("import sys; sys.path.insert(0, %r); sys.path.insert(0, '')\n"
                       "from tarnvel import heap\n"
                       "calls = heap._glibc()\n"
                       "import ctypes\n"
                       "print(calls is not None, ctypes.__file__.startswith(%r))"
                       % (PYTHON_DIR, os.path.dirname(os.__file__)))
            done = subprocess.run([PYTHON, "-c", program], cwd=folder, capture_output=True,
                                  timeout=IDLE_TIMEOUT * 6)
        self.assertEqual((done.returncode, done.stdout), (0, b"True True\n"), done.stderr)


class EnvironmentTests(unittest.TestCase):
    """The allocator settings the module adds to GLIBC_TUNABLES (and names in
    TARNVEL_ADDED_TUNABLE) are taken out again before user code runs; those
    the user set stay."""

    def test_user_code_sees_the_environment_without_what_the_module_added(self):
        huge = "glibc.malloc.hugetlb=1"
        heap = "glibc.malloc.mmap_max=0:glibc.malloc.trim_threshold=134217728"
        cases = [
            ("added alone", {"GLIBC_TUNABLES": huge, "TARNVEL_ADDED_TUNABLE": huge}, None),
            ("added to the user's",
             {"GLIBC_TUNABLES": "glibc.malloc.check=3:" + huge, "TARNVEL_ADDED_TUNABLE": huge},
             "glibc.malloc.check=3"),
            ("the user's own", {"GLIBC_TUNABLES": huge}, huge),
            ("several added, one the user's between them",
             {"GLIBC_TUNABLES": "glibc.malloc.hugetlb=0:" + heap,
              "TARNVEL_ADDED_TUNABLE": heap},
             "glibc.malloc.hugetlb=0"),
        ]
        for label, extra, seen in cases:
            with self.subTest(label):
                env = {k: v for k, v in os.environ.items()
                       if k not in ("GLIBC_TUNABLES", "TARNVEL_ADDED_TUNABLE")}
                env.update(extra)
                worker = Worker(env=env)
                try:
                    self.assertEqual(worker.read_exact(len(GREETING)), GREETING)
                    self.assertEqual(worker.exec(
                        "import os\nassert 'TARNVEL_ADDED_TUNABLE' not in os.environ\n"
                        "assert os.environ.get('GLIBC_TUNABLES') == %r, "
                        "os.environ.get('GLIBC_TUNABLES')" % seen), (0, b""))
                finally:
                    worker.finish()
