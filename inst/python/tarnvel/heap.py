"""Heap memory that large blocks leave behind, and when it is given back.

On glibc the module starts the worker with large blocks taken from the heap
instead of a mapping each (glibc.malloc.mmap_max=0) and up to 128 MiB free
at the heap's top left there (glibc.malloc.trim_threshold; both added in
PlatformPosix.cpp's childEnvironment). The bytes object or NumPy array made
for the next large value then reuses pages a freed one left: a mapping of
its own is fresh pages each time, zeroed by the kernel first (and on a
virtual machine whose host takes freed pages back, provided by the host
again, page by page: 250-300 ms for 100 MB where reused pages take 10).

Free memory the top does not hold stays in the heap too, until it is given
back here: a thread of the worker's looks every CHECK_SECONDS and calls
malloc_trim, which gives every free page of the heap back to the system,

- when the heap holds KEPT_BYTES more free memory than after the last trim
  (glibc counts the free memory it gave back as free still), or
- once, when no command has begun for IDLE_SECONDS (the regions' idle time).

So a worker keeps at most about KEPT_BYTES + 128 MiB of freed heap memory
for CHECK_SECONDS, and none once it has been idle for IDLE_SECONDS. Without
glibc's mallinfo2 and malloc_trim (another C library, Windows) the thread
ends at its first look and nothing more is done.
"""

import os
import sys

from . import lifecycle, signals

CHECK_SECONDS = 5
KEPT_BYTES = 256 << 20
# The regions' idle time (regions.IDLE_SECONDS, loaded with the value code
# only; the Python suite compares the two).
IDLE_SECONDS = 30.0


def _standard_ctypes():
    """The standard library's ctypes, or None. This runs in the heap's
    thread while user code may run, so it neither changes sys.path (as
    stdlib.guarded does) nor looks at "" or the working directory: ctypes
    and _ctypes are taken from the entries of sys.path inside the
    interpreter's own library, unless they are loaded already (NumPy loads
    ctypes). A ctypes of user code's, loaded before, is not used."""
    from . import stdlib
    loaded = sys.modules.get("ctypes")
    if loaded is not None:
        return loaded if stdlib.is_standard(loaded) else None
    from importlib import machinery, util
    standard = stdlib.standard_dir()
    where = [entry for entry in list(sys.path) if isinstance(entry, str) and entry
             and (os.path.realpath(entry) + os.sep).startswith(standard)]
    for name in ("_ctypes", "ctypes"):
        if name in sys.modules:
            continue
        spec = machinery.PathFinder.find_spec(name, where)
        if spec is None:
            return None
        module = util.module_from_spec(spec)
        sys.modules[name] = module
        try:
            spec.loader.exec_module(module)
        except BaseException:
            sys.modules.pop(name, None)
            raise
    return sys.modules["ctypes"]


def _glibc():
    """(mallinfo2, malloc_trim) of the process's C library, or None."""
    try:
        ctypes = _standard_ctypes()
        if ctypes is None:
            return None
        libc = ctypes.CDLL(None)
        info, trim = libc.mallinfo2, libc.malloc_trim
    except (ImportError, OSError, AttributeError):
        return None

    class Info(ctypes.Structure):
        _fields_ = [(name, ctypes.c_size_t) for name in (
            "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks",
            "fsmblks", "uordblks", "fordblks", "keepcost")]

    info.restype = Info
    info.argtypes = []
    trim.restype = ctypes.c_int
    trim.argtypes = [ctypes.c_size_t]
    return (lambda: info().fordblks), (lambda: trim(0))


class Heap:
    """When to give free heap memory back; check() is one look.

    free() says how many bytes the heap holds free, trim() gives them back.
    commands counts the commands begun (commands.serve_keeping_region adds
    one for each): a look that finds it unchanged for IDLE_SECONDS finds the
    worker idle."""

    def __init__(self, free=None, trim=None, kept_bytes=KEPT_BYTES,
                 idle_seconds=IDLE_SECONDS):
        self.free = free
        self.trim = trim
        self.kept_bytes = kept_bytes
        self.idle_seconds = idle_seconds
        self.commands = 0
        self._seen = None
        self._since = None
        self._trimmed = 0  # the free bytes left after the last trim
        self._idle_trimmed = False

    def check(self, now):
        """One look at time now (seconds); True if it trimmed."""
        if self._seen != self.commands:
            self._seen, self._since = self.commands, now
            self._idle_trimmed = False
        free = self.free()
        # Free memory given back that a block took again is counted once.
        self._trimmed = min(self._trimmed, free)
        idle = not self._idle_trimmed and now - self._since >= self.idle_seconds
        if free - self._trimmed <= self.kept_bytes and not idle:
            return False
        self.trim()
        self._trimmed = self.free()
        self._idle_trimmed = self._idle_trimmed or idle
        return True


state = Heap()


def _watch(began, pause, clock):
    began.release()
    pause(CHECK_SECONDS)
    calls = _glibc()
    if calls is None:
        return
    state.free, state.trim = calls
    while True:
        state.check(clock())
        pause(CHECK_SECONDS)


def start():
    """Start the thread that gives heap memory back (signals blocked in it,
    as in the watches: they are the main thread's). A worker without a
    thread to spare keeps what the heap keeps."""
    from time import monotonic, sleep
    try:
        began = lifecycle.held_lock()
        mask = signals.block_all()
        if mask is None:
            return
        try:
            lifecycle.start_thread(_watch, (began, sleep, monotonic), began)
        finally:
            signals.set_mask(mask)
    except RuntimeError:
        pass
