"""SIGINT in the worker: what interrupts user code, and what user code sees.

The handler Python runs for SIGINT is on_sigint from start to end (or
SIG_IGN, when user code asks for that, which an idle worker may keep). To
user code, signal.signal() and signal.getsignal() show the handler it set
instead, Python's own to begin with, and on_sigint runs that one while user
code runs: asyncio, pdb and the like find and keep what they would find
under python3, and no request pays for switching handlers.
"""

import _thread

# The C half of the signal module: the same functions without the enum
# conversions, whose import alone costs milliseconds at every start.
try:
    import _signal as signal
except ImportError:
    import signal

SIGINT = signal.SIGINT
_install = signal.signal  # the functions themselves, before ours replace
_installed = signal.getsignal  # them in the signal module
_default_int_handler = signal.default_int_handler
_SIG_DFL = signal.SIG_DFL
_SIG_IGN = signal.SIG_IGN

# True only while user code runs: SIGINT interrupts user code, never the
# protocol.
user_code_running = False
# What signal.getsignal(SIGINT) shows user code while on_sigint is in
# place: Python's own handler, a callable of user code's or SIG_DFL.
sigint_handler = _default_int_handler
# Set by the end guard (lifecycle.guard_end): on_sigint raises once, to end
# the interpreter's wait for threads.
stop_waiting = False
# Requests of R that user code waits on now (rcalls): a SIGINT meanwhile,
# outside user code, is kept for the user code that waits, and taken when
# R's answer has come (take_pending).
waiting_for_r = 0
interrupt_pending = False
# The worker's main thread, the only one that may change handlers.
MAIN_THREAD = _thread.get_ident()


def on_sigint(signum, frame):
    """The handler Python runs for SIGINT, installed at start.

    While user code runs it does what user code's handler would do; at any
    other time it returns, and a read or write the signal interrupted is
    resumed by Python. Switching a flag instead of the handler spares two
    system calls per request.
    """
    global stop_waiting, interrupt_pending
    if user_code_running:
        handler = sigint_handler
        if handler is _default_int_handler:
            raise KeyboardInterrupt
        if handler is _SIG_DFL:
            end_by_sigint()
        return handler(signum, frame)
    if waiting_for_r:
        interrupt_pending = True
        return None
    if stop_waiting:  # the end guard: stop waiting for threads
        stop_waiting = False
        raise KeyboardInterrupt


def take_pending():
    """In user code again after a request of R: a SIGINT kept meanwhile
    does now what it would have done in user code."""
    global interrupt_pending
    if interrupt_pending and user_code_running:
        interrupt_pending = False
        on_sigint(SIGINT, None)


def end_by_sigint():
    """Die of the signal, as a process whose SIGINT action is the default."""
    _install(SIGINT, _SIG_DFL)
    signal.raise_signal(SIGINT)


def is_int(value, number):
    # A handler given as a number counts only as a plain int, as in the
    # signal module itself.
    return type(value) is int and value == number


def user_getsignal(signalnum):
    handler = _installed(signalnum)
    return sigint_handler if handler is on_sigint else handler


def user_signal(signalnum, handler):
    """signal.signal() as user code calls it. For SIGINT, in the main
    thread, a callable or SIG_DFL becomes what on_sigint runs for user code,
    with no system call; SIG_IGN is installed, so processes that user code
    starts inherit it. Everything else goes to the signal module as given,
    which also raises the errors that python3 raises."""
    global sigint_handler
    if (isinstance(signalnum, int) and signalnum == SIGINT
            and _thread.get_ident() == MAIN_THREAD):
        if callable(handler) or is_int(handler, _SIG_DFL):
            previous = user_getsignal(signalnum)
            if _installed(signalnum) is not on_sigint:
                _install(signalnum, on_sigint)
            sigint_handler = handler if callable(handler) else _SIG_DFL
            return previous
        if is_int(handler, _SIG_IGN):
            previous = user_getsignal(signalnum)
            _install(signalnum, _SIG_IGN)
            return previous
    return _install(signalnum, handler)


def install():
    """At start: on_sigint for SIGINT, and user_signal and user_getsignal in
    the signal module's place (the signal module that user code imports
    calls them by these names). A Python-level handler, unlike SIG_IGN, is
    not inherited across exec: processes that user code starts get the
    default SIGINT action."""
    _install(SIGINT, on_sigint)
    for ours, theirs in ((user_signal, _install), (user_getsignal, _installed)):
        ours.__name__ = ours.__qualname__ = theirs.__name__
        ours.__doc__ = theirs.__doc__
        ours.__module__ = signal.__name__
        setattr(signal, theirs.__name__, ours)


def ours_installed():
    return _installed(SIGINT) is on_sigint


def reinstall_for_end():
    """At the end: the end guard's signal needs on_sigint; user code still
    sees its own handler."""
    global sigint_handler
    if _installed(SIGINT) is not on_sigint:
        sigint_handler = user_getsignal(SIGINT)
        _install(SIGINT, on_sigint)


def run_user(function):
    """Run function(), user code: (True, its result), or (False, the
    exception it raised, SystemExit and KeyboardInterrupt included)."""
    global user_code_running
    try:
        # Ctrl-C from R interrupts user code only, never the protocol. A
        # SIGINT after the call returns but before the flag is down raises
        # here, inside the try, so the request still gets one reply.
        user_code_running = True
        try:
            result = function()
        finally:
            user_code_running = False
    except BaseException as exc:
        return False, exc
    return True, result


def put_our_handler_back(result, failure):
    """After a request that left a SIGINT handler other than ours: SIG_IGN
    stays (an idle worker ignores SIGINT anyway); a handler that Python can
    call, or SIG_DFL, becomes the one user code sees, and ours goes back.
    failure(exc) is the reply for an error of the handler's."""
    global sigint_handler
    while True:
        handler = _installed(SIGINT)
        if handler is on_sigint or is_int(handler, _SIG_IGN):
            return result
        if callable(handler):
            sigint_handler = handler
        elif is_int(handler, _SIG_DFL):
            sigint_handler = _SIG_DFL
        # signal.signal() first runs the handler of a pending SIGINT, which
        # is the user's still: retry until ours sticks. A KeyboardInterrupt
        # from it comes too late to interrupt anything and is dropped, as
        # our own handler would drop it; anything else is reported.
        try:
            _install(SIGINT, on_sigint)
        except KeyboardInterrupt:
            pass
        except BaseException as exc:
            result = failure(exc)


def block_all():
    """Block every signal in the calling thread; the mask it had before, or
    None where threads have no masks of their own."""
    try:
        return signal.pthread_sigmask(signal.SIG_BLOCK, signal.valid_signals())
    except (AttributeError, OSError, ValueError):
        return None


def set_mask(mask):
    signal.pthread_sigmask(signal.SIG_SETMASK, mask)


# How another thread of the worker interrupts the main thread as a SIGINT
# from outside would (the watches and the end guard, in lifecycle.py).
if hasattr(signal, "pthread_kill"):
    def interrupt_main():
        """SIGINT to the main thread: Python handles it there, and a system
        call it is blocked in (a sleep, a lock, a read) returns early."""
        signal.pthread_kill(MAIN_THREAD, SIGINT)
elif hasattr(signal, "raise_signal"):
    # Windows. raise() runs, in the calling thread, the handler Python gave
    # the C runtime for SIGINT: it flags SIGINT for the main thread and
    # sets the event that the main thread's waits (time.sleep among them)
    # watch, so those return early as on POSIX; _thread.interrupt_main()
    # only flags it. The C runtime puts SIGINT's action back to SIG_DFL
    # before it calls the handler, which reinstalls itself: a second raise()
    # in that moment would end the process, so the worker's raises take
    # turns.
    _raise_lock = _thread.allocate_lock()

    def interrupt_main():
        """SIGINT for the main thread, as Ctrl-C sends it on Windows."""
        with _raise_lock:
            signal.raise_signal(SIGINT)
else:
    def interrupt_main():
        """SIGINT for the main thread at its next step; a wait it is blocked
        in goes on until it returns."""
        _thread.interrupt_main()
