"""The worker's life around the command loop: its channels, the copies that
user code forks, the end, the watch on the command channel and, on
Windows, the interrupt event and the standard streams.

The end. When the command stream ends (R closed the channel, or R is gone)
the worker ends as a program ends under python3: the interpreter waits for
threads that are not daemon threads, runs atexit handlers, flushes and
closes files and finalises objects. Two bounds keep that from lasting for
ever, where python3 would wait: the wait for threads goes on without them
after THREAD_WAIT seconds, and the process leaves with os._exit after
END_LIMIT seconds, whatever still runs (an atexit handler that hangs, say).
R gives a child a grace period after it closes the channel, so these stay
short.
"""

import _thread
import atexit
import gc
import os
import sys
from time import sleep  # loaded with the interpreter already

from . import signals
from .constants import STATUS_OK

THREAD_WAIT = 0.5
END_LIMIT = 2.0
# A request that runs when the channel hangs up is interrupted as by Ctrl-C;
# if it has not let the worker reach the end HANGUP_LIMIT seconds later, the
# process leaves with os._exit.
HANGUP_LIMIT = 2.0
PAUSE = 0.02  # how often the watch looks at the main thread after a hang-up
PEEK_PAUSE = 0.1  # how often the watch on Windows looks at the channel

# The process that owns the channels; a process forked by user code (with
# os.fork or multiprocessing, say) is a copy and has another id.
OWNER_PID = os.getpid()

_ending = False  # the main thread has left the command loop
_threads_joined = False  # the interpreter's wait for threads is over
_end_lock = _thread.allocate_lock()
_end_hooks = []  # what finish() runs first (dropping shared regions)
# One lock per thread the worker started, held until the thread has begun.
_beginnings = []


def start_thread(function, args, began):
    """Start a thread of the worker's. began is a held lock that the thread
    releases as its first step; finish() waits for that (see
    wait_for_threads_to_begin). Raises RuntimeError if no thread starts."""
    _beginnings.append(began)
    try:
        _thread.start_new_thread(function, args)
    except BaseException:
        _beginnings.remove(began)
        raise


def held_lock():
    lock = _thread.allocate_lock()
    lock.acquire()
    return lock


def wait_for_threads_to_begin():
    """Waits until every thread the worker started has begun to run.

    CPython gives a new thread its thread state in the thread that starts
    it, and the new thread takes it up only once the system first runs it.
    An interpreter that ends before then has already freed that state, and
    the new thread dies on it, taking the process with it (a SIGSEGV in
    CPython 3.11). On a loaded machine a thread may wait that long: the end
    guard, started a moment before the end, and even the watches, started
    before the greeting, when the end comes soon after it. Once a thread
    runs, the interpreter ends it safely: it leaves at its next attempt to
    take the interpreter lock."""
    for began in _beginnings:
        began.acquire()
        began.release()


def is_forked_copy():
    return os.getpid() != OWNER_PID


def at_end(hook):
    """Run hook() when the worker ends: at finish(), and as an atexit
    handler should the interpreter end some other way."""
    _end_hooks.append(hook)
    atexit.register(hook)


def run_end_hooks():
    for hook in _end_hooks:
        hook()


# ---- channels -------------------------------------------------------------

def open_result_channel(arg):
    handle = int(arg, 16)
    if os.name == "nt":
        import msvcrt
        # Binary mode: the C runtime would turn each line feed into CR LF.
        return msvcrt.open_osfhandle(handle, os.O_WRONLY | os.O_BINARY)
    return handle


def take_command_channel():
    """Move the command stream off fd 0 so user code cannot read commands.

    os.dup() returns a non-inheritable descriptor; fd 0 becomes the null
    device, so input() gets EOF and child processes inherit nothing useful.
    sys.stdin wraps fd 0 and has read nothing yet, so it now reads devnull.
    """
    command_fd = os.dup(0)
    null_fd = os.open(os.devnull, os.O_RDONLY)
    os.dup2(null_fd, 0)
    os.close(null_fd)
    return command_fd


def complain(message):
    try:
        os.write(2, ("tarnvel worker: %s\n" % message).encode("utf-8", "replace"))
    except OSError:
        pass


# ---- forks ----------------------------------------------------------------

def keep_forks_off_channels(fds):
    """Close the channels in every process forked by user code.

    A copy holding them could read commands meant for this process, and one
    that outlives it would keep R from seeing the end of the result channel
    and let R's writes fill the command channel. They are closed once, in
    the first copy: a copy's own forks find them closed, and by then their
    numbers may belong to files of the copy's.
    """
    if not hasattr(os, "register_at_fork"):
        return  # no fork() on this platform
    still_open = [True]

    def close_in_child():
        if still_open[0]:
            still_open[0] = False
            for fd in fds:
                try:
                    os.close(fd)
                except OSError:
                    pass

    os.register_at_fork(after_in_child=close_in_child)


def end_forked_copy(status, payload):
    """A copy came back from user code: end it as a script would end."""
    if status != STATUS_OK:
        try:
            # The text as a script would print it, without what follows
            # its zero byte.
            os.write(2, payload.split(b"\0", 1)[0] + b"\n")
        except OSError:
            pass
    leave(0 if status == STATUS_OK else 1)


def leave(status):
    """Exit now, even if user code left non-daemon threads running: a copy
    forked by user code, or a worker that could not open its channels."""
    try:
        atexit._run_exitfuncs()
        for stream in (sys.stdout, sys.stderr):
            if stream is not None:
                stream.flush()
    except BaseException:
        pass
    os._exit(status)


# ---- the watch on the command channel -------------------------------------

def watch_command_channel(fd):
    """Start the watch on the command channel, a thread of its own that ends
    a worker whose request runs on after R is gone.

    The channel hangs up when its last writer is gone: R closed it, or R
    ended, however it ended. poll() with no events asked for reports that
    alone, and does not wake when a command comes; the watch never reads,
    so every command stays for the main thread. Until the hang-up the
    thread runs no Python code: any() pulls poll()'s answer through map()
    into after_hangup(), so its start holds the interpreter lock for a
    moment only. It is started with every signal blocked, and keeps them
    blocked. A copy forked by user code has no watch: threads do not
    survive fork, and the copy closes its channels. Windows has no poll()
    for pipes: see watch_by_peeking.
    """
    if os.name == "nt":
        try:
            import _winapi  # both built into the interpreter on Windows
            import msvcrt
            watch_by_peeking(msvcrt.get_osfhandle(fd), _winapi.PeekNamedPipe)
        except (ImportError, AttributeError, OSError):
            pass  # the worker runs unwatched
        return
    try:
        import itertools  # both built into the interpreter: nothing
        import select  # shadows them
        poller = select.poll()
        poller.register(fd, 0)
        began = held_lock()
        # Its first step releases began (a call that returns None, the end
        # of that iterator), then it waits in poll().
        hangups = map(after_hangup, itertools.chain(iter(began.release, None),
                                                    iter(poller.poll, None)))
        mask = signals.block_all()
        if mask is None:
            return
        try:
            start_thread(any, (hangups,), began)
        finally:
            signals.set_mask(mask)
    except (ImportError, AttributeError, OSError, RuntimeError):
        pass  # no poll() or no thread to spare: the worker runs unwatched


def watch_by_peeking(handle, peek):
    """The watch on Windows: a thread that asks every PEEK_PAUSE seconds
    how much the command channel holds (peek(handle), PeekNamedPipe), which
    fails with a broken pipe once the channel has hung up. A peek reads
    nothing. Windows lets one call at a time at a pipe end that is not
    overlapped, as the channel is: while the main thread waits in a read for
    the next command, a peek waits behind it, which costs nothing, as an
    idle worker reads the end of the commands itself; while a request runs
    nobody reads, and a peek answers at once. A zero-byte read in place of
    the peek would hold the main thread's next read up the same way, and
    would return at once, over and over, while a command waits. The thread
    ends at the hang-up, or when a peek fails otherwise."""
    began = held_lock()

    def serve():
        began.release()
        try:
            while True:
                try:
                    peek(handle)
                except BrokenPipeError:
                    break
                except OSError:
                    return  # not a pipe, say: the worker runs unwatched
                sleep(PEEK_PAUSE)
            after_hangup(None)
        except BaseException:  # the interpreter is ending
            pass

    try:
        start_thread(serve, (), began)
    except RuntimeError:
        pass  # no thread to spare: the worker runs unwatched


def after_hangup(events):
    """The watch once the channel has hung up. An idle main thread reads the
    end of the commands itself; a request that runs is interrupted as by a
    SIGINT, and once the main thread has left the command loop, finish()
    bounds the rest. A request that goes on regardless ends with the process
    after HANGUP_LIMIT. True ends the watch."""
    try:
        interrupted = False
        for _ in range(int(HANGUP_LIMIT / PAUSE)):
            if _ending:
                return True
            if signals.user_code_running and not interrupted:
                interrupted = True
                signals.interrupt_main()
            sleep(PAUSE)
        os._exit(1)
    except BaseException:  # the interpreter is ending
        pass
    return True


# ---- the Windows interrupt event ------------------------------------------
#
# The module adds allocator settings to the worker's GLIBC_TUNABLES (huge
# pages and heap memory kept for large blocks, see heap.py; glibc reads them
# once, at the start) and names them, joined by ':', in the variable below;
# user code and the processes it starts see the environment without either.
ADDED_TUNABLE_VARIABLE = "TARNVEL_ADDED_TUNABLE"


def restore_environment(environ=os.environ):
    added = environ.pop(ADDED_TUNABLE_VARIABLE, None)
    if not added:
        return
    added = set(added.split(":"))
    kept = [part for part in environ.get("GLIBC_TUNABLES", "").split(":")
            if part and part not in added]
    if kept:
        environ["GLIBC_TUNABLES"] = ":".join(kept)
    else:
        environ.pop("GLIBC_TUNABLES", None)


# Windows has no SIGINT for the module to send: it sets an auto-reset event
# instead (ChildProcess::interrupt in PlatformWindows.cpp). The module makes
# the event itself and gives its name in the environment variable below,
# which reaches the worker even through a launcher that starts the real
# interpreter as a child of its own (a venv's Scripts\python.exe does);
# the worker opens it before its greeting. A module that gives no name sets
# the event named after the process id of its child, which the worker then
# creates under its own id, before its greeting, so no interrupt finds it
# missing.
INTERRUPT_EVENT_VARIABLE = "TARNVEL_INTERRUPT_EVENT"
INTERRUPT_EVENT = "Local\\tarnvel-interrupt-%d"
# The right to wait on an object: waiting on an auto-reset event resets it,
# so the worker needs no other.
SYNCHRONIZE = 0x00100000
INFINITE = 0xFFFFFFFF
WAIT_OBJECT_0 = 0


def watch_interrupt_event():
    """On Windows only: open (or create) the interrupt event and start the
    thread that waits on it. Without ctypes or an event the worker runs
    unwatched, and only the module's second interrupt, which ends the
    process, has an effect."""
    if os.name != "nt":
        return
    try:
        from . import stdlib
        ctypes = stdlib.module("ctypes")
        kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
        open_event = kernel32.OpenEventW
        open_event.restype = ctypes.c_void_p
        open_event.argtypes = (ctypes.c_uint32, ctypes.c_int, ctypes.c_wchar_p)
        create = kernel32.CreateEventW
        create.restype = ctypes.c_void_p
        create.argtypes = (ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                           ctypes.c_wchar_p)
        wait = kernel32.WaitForSingleObject
        wait.restype = ctypes.c_uint32
        wait.argtypes = (ctypes.c_void_p, ctypes.c_uint32)
    except (ImportError, AttributeError, OSError):
        return
    start_interrupt_watch(open_event, create, wait)


def start_interrupt_watch(open_event, create, wait):
    """The event, and a thread that, each time it is set, raises SIGINT for
    the main thread (signals.interrupt_main): on_sigint then interrupts user
    code, or ignores it between requests, and a sleep or wait of user code's
    returns early. The event is the one named in INTERRUPT_EVENT_VARIABLE,
    opened (not inheritable), else the one for this process id, created
    (auto-reset, not set, not inheritable). The variable is taken out of the
    environment: user code sees the environment R gave, and processes it
    starts have no name that is not theirs. The thread ends when a wait
    fails, or with the interpreter."""
    began = held_lock()

    def serve():
        began.release()
        try:
            while wait(event, INFINITE) == WAIT_OBJECT_0:
                signals.interrupt_main()
        except BaseException:  # the interpreter is ending
            pass

    name = os.environ.pop(INTERRUPT_EVENT_VARIABLE, None)
    try:
        if name:
            event = open_event(SYNCHRONIZE, False, name)
        else:
            event = create(None, False, False, INTERRUPT_EVENT % os.getpid())
        if event:
            start_thread(serve, (), began)
    except (OSError, RuntimeError):
        pass


# ---- the standard streams on Windows ----------------------------------------

def use_utf8_output():
    """On Windows only: standard output and error as on POSIX in a UTF-8
    locale (see reconfigure_output)."""
    if os.name == "nt":
        reconfigure_output((sys.stdout, sys.stderr))


def reconfigure_output(streams):
    r"""Text for R in UTF-8 with bare line feeds. Windows CPython encodes a
    pipe's text in the ANSI code page (print("\u2192") fails, and "\xe9"
    reaches R's UTF-8 console as a byte of another code page) and writes
    each "\n" as "\r\n", which R keeps (capture.output() would give "1\r").
    Neither PYTHONUTF8 nor PYTHONIOENCODING changes the line ends, so the
    worker does not depend on them being set. The error handlers stay what
    the interpreter chose: for standard output surrogateescape (Windows'
    default, and POSIX's in UTF-8 mode and in the C.UTF-8 locale) or the
    one PYTHONIOENCODING names, for standard error backslashreplace
    (always). No user code has run yet, so nothing has been written."""
    for stream in streams:
        try:
            stream.reconfigure(encoding="utf-8", errors=stream.errors, newline="\n")
        except (AttributeError, ValueError, OSError):
            pass  # none, or not a text stream (pythonw, or replaced): as it is


# ---- the end ----------------------------------------------------------------

def mark_threads_joined():
    """The first atexit handler: the interpreter has stopped waiting for
    threads. From here on the end guard sends no signal."""
    global _threads_joined
    with _end_lock:
        _threads_joined = True


def guard_end(status, began):
    """Bounds the end (see THREAD_WAIT and END_LIMIT), in a thread of its
    own. The interpreter waits for threads in the main thread, in a lock
    that a signal cuts short: on_sigint then raises a KeyboardInterrupt
    there, once, and the interpreter reports it as an exception it ignores;
    that report is not shown. After that the threads still running are
    treated as daemon threads: stopped, not waited for. Where the signal
    cannot cut the wait short (a Windows CPython whose lock waits do not
    watch its SIGINT event), or cannot be sent, the wait goes on, and the
    exit after END_LIMIT ends it. Once the interpreter is far enough in its
    end that no other thread runs Python code, this one stops too, at its
    next step."""
    began.release()
    try:
        signals.block_all()
        sleep(THREAD_WAIT)
        with _end_lock:
            if not _threads_joined:
                stop_the_wait_for_threads()
    except Exception:
        pass
    sleep(END_LIMIT - THREAD_WAIT)
    os._exit(status)


def stop_the_wait_for_threads():
    """Interrupts the interpreter's wait for threads (see guard_end); if
    the interrupt cannot be sent, leaves everything as it was and raises."""
    shown = sys.unraisablehook

    def hide_interrupt(unraisable):
        if unraisable.exc_type is not KeyboardInterrupt:
            shown(unraisable)

    sys.unraisablehook = hide_interrupt
    signals.stop_waiting = True
    try:
        signals.interrupt_main()
    except BaseException:
        signals.stop_waiting = False
        sys.unraisablehook = shown
        raise


def finish(status):
    """The command stream is over, or a channel failed: leave the command
    loop and the wrapper script, and let the interpreter end as it ends a
    program, with the end guard running (see THREAD_WAIT), once every
    thread of the worker's has begun (see wait_for_threads_to_begin)."""
    global _ending
    if is_forked_copy():
        leave(status)
    run_end_hooks()
    _ending = True
    # The objects of the start, left out of collections since the greeting
    # (gc.freeze in main), are the interpreter's to collect at its end again,
    # as a program's are: the namespace among them, whose objects' __del__
    # run then.
    gc.unfreeze()
    # The watches first, so the end guard, which may interrupt the main
    # thread, starts only once nothing is left to wait for but itself.
    wait_for_threads_to_begin()
    try:
        signals.reinstall_for_end()
        atexit.register(mark_threads_joined)
        began = held_lock()
        start_thread(guard_end, (status, began), began)
    except BaseException:
        pass
    wait_for_threads_to_begin()
    raise SystemExit(status)
