"""R, reached from Python code while one of R's requests runs: the `r`
object user code finds among the builtins (and in the module `tarnvel`).

    r.x, r["a.b"]        the value of an R variable
    r.x = v, r["a.b"] = v  assigns it
    r.f(1, key=2)        calls an R function; its value

The variables are R's global environment's, or, while a knitr chunk runs,
the knit environment's (R chooses). Each use is one request of R: the
worker writes a RESULT_R_REQUEST line and its payload on the result
channel, in the midst of its own request,

    u8 R_OP_GET / R_OP_SET / R_OP_CALL, a TEXT name, a value message
    (NULL for a read, the value for an assignment, for a call the
    arguments: a LIST, a NAMED of a LIST when there are keywords)

and reads commands until R's answer, CMD_R_REPLY, comes: u8 R_ANSWER_*,
then a value message or R's message. The commands that come before it
are R's requests of this worker (R code that calls py_eval, say); each is
served and answered as at the top of the command loop.

An R error is raised here as RError with R's message. An interrupt of the
R code (Ctrl-C) is raised as KeyboardInterrupt, so an outer request that
does not catch it ends as an interrupted request does. An R value with no
Python form (an environment, a closure inside a list, ...) cannot be sent:
that too is an RError, saying what could not be sent; an R function read
as a whole (r.f) is an RFunction, called by name. Python objects with no R
form reach R as references, as everywhere else.

Only the worker's main thread, inside a request, reaches R: a thread of
user code's, a forked copy or code at exit gets an RError. Requests of R
nest at most MAX_R_DEPTH deep.
"""

import _thread

from . import signals
from .constants import (CMD_R_REPLY, LIST, MAX_R_DEPTH, NAMED, R_ANSWER_ERROR,
                        R_ANSWER_FUNCTION, R_ANSWER_INTERRUPTED,
                        R_ANSWER_VALUE, R_OP_CALL, R_OP_GET, R_OP_SET,
                        RESULT_R_REQUEST, VERSION)


class RError(Exception):
    """An error R signalled in code Python asked it to run, or a request of
    R that could not be made; the text is R's message (or why)."""


# As user code imports it (`from tarnvel import RError`), and as
# tracebacks name it.
RError.__module__ = "tarnvel"


# The command loop's channels, set by connect(); None in a process that
# has not started the loop (a test importing the module) and in forks.
_reader = None
_result_fd = None
_namespace = None
_owner = None  # the process that may use them
_depth = 0  # requests of R open now, one inside another


def connect(reader, result_fd, namespace):
    """Called by the command loop before its first command."""
    global _reader, _result_fd, _namespace, _owner
    import os
    _reader, _result_fd, _namespace, _owner = reader, result_fd, namespace, os.getpid()


def _refusal():
    """Why R cannot be reached from here, or None when it can."""
    import os
    if _reader is None or os.getpid() != _owner:
        return "R cannot be reached from this process"
    if _thread.get_ident() != signals.MAIN_THREAD:
        return "R can be reached only from the worker's main thread"
    if not signals.user_code_running:
        return "R can be reached only while R waits for a request"
    if _depth >= MAX_R_DEPTH:
        return "requests of R nested more than %d deep" % MAX_R_DEPTH
    return None


def _values():
    from . import commands
    return commands.values()


def _request(operation, name, message):
    """Asks R; the Python value of its answer. `message` is (pieces,
    length) of the value message sent."""
    global _depth
    if not isinstance(name, str) or not name:
        raise TypeError("an R name must be a non-empty str, not %r" % (name,))
    refusal = _refusal()
    if refusal is not None:
        raise RError(refusal)
    from . import commands, lifecycle, protocol
    from .values.wire import U64, utf8
    data = utf8(name)
    pieces, length = message
    head = bytes((operation,)) + U64.pack(len(data)) + data
    # While R works for this request, a SIGINT (from the module, meant for
    # this request or a nested one that has ended) must not break into the
    # reading of commands: it is kept, and taken once R has answered.
    _depth += 1
    running = signals.user_code_running
    signals.user_code_running = False
    signals.waiting_for_r += 1
    try:
        protocol.send_reply(_result_fd, RESULT_R_REQUEST,
                            ([head] + list(pieces), len(head) + length))
        while True:
            command = _reader.read_command()
            if command is None:
                raise RError("R has gone: the command channel ended")
            if command[0] == CMD_R_REPLY:
                answer = command[1]
                break
            status, payload = commands.serve_keeping_region(_namespace, command)
            if lifecycle.is_forked_copy():  # user code forked, as in the loop
                lifecycle.end_forked_copy(status, payload)
            protocol.send_reply(_result_fd, status, payload)
    except BaseException:
        signals.interrupt_pending = False  # user code gets an exception anyway
        raise
    finally:
        _depth -= 1
        signals.waiting_for_r -= 1
        signals.user_code_running = running
    # A SIGINT that came while R worked interrupts the user code now.
    signals.take_pending()
    return _answer(answer, name)


def _answer(payload, name):
    view = memoryview(payload).cast("B")
    if len(view) < 1:
        raise RError("malformed answer from R: it is empty")
    status = view[0]
    body = view[1:]
    if status == R_ANSWER_VALUE:
        try:
            return _values().decode(body)
        except ValueError as exc:
            raise RError("malformed answer from R: %s" % exc) from None
    if status == R_ANSWER_FUNCTION:
        return RFunction(name)
    text = bytes(body).decode("utf-8", "replace")
    if status == R_ANSWER_ERROR:
        raise RError(text)
    if status == R_ANSWER_INTERRUPTED:
        raise KeyboardInterrupt(text)
    raise RError("malformed answer from R: status %d" % status)


def _null_message():
    return _values().encode(None)


def _arguments(args, kwargs):
    """The message of a call's arguments: a LIST, or a NAMED of a LIST
    whose positional elements have the name ""."""
    module = _values()
    from .values.wire import TAG_U64
    keys = list(range(len(args))) + list(kwargs)
    items = list(args) + list(kwargs.values())
    writer = module.Writer("args")
    writer.head.append(VERSION)
    if kwargs:
        writer.head.append(NAMED)
        writer.strings([""] * len(args) + list(kwargs))
    writer.head += TAG_U64.pack(LIST, len(items))
    for key, item in zip(keys, items):
        writer.path.append(key)
        writer.value(item, 2)
        writer.path.pop()
    return writer.finish()


def get(name):
    """The value of R's variable `name` (an RFunction for a function)."""
    return _request(R_OP_GET, name, _null_message())


def assign(name, value):
    """Binds R's variable `name` to `value`."""
    from . import commands
    _request(R_OP_SET, name, _values().encode(value, "value", commands.str_view))


def call(name, *args, **kwargs):
    """The value of R's call name(*args, **kwargs): keywords are R's named
    arguments."""
    return _request(R_OP_CALL, name, _arguments(args, kwargs))


class RFunction:
    """An R function, by its name: calling it calls R's function of that
    name (looked up at each call)."""

    __slots__ = ("name",)

    def __init__(self, name):
        self.name = name

    def __call__(self, *args, **kwargs):
        return call(self.name, *args, **kwargs)

    def __repr__(self):
        return "<R function %s>" % self.name


RFunction.__module__ = "tarnvel"


class R:
    """R's variables as attributes and items: see the module's text."""

    __slots__ = ()

    def __getattr__(self, name):
        if name.startswith("__") and name.endswith("__"):
            raise AttributeError(name)  # what tools look for in any object
        return get(name)

    def __setattr__(self, name, value):
        assign(name, value)

    def __getitem__(self, name):
        return get(name)

    def __setitem__(self, name, value):
        assign(name, value)

    def __repr__(self):
        return "<R session>"


r = R()


def public_module():
    """The module `import tarnvel` gives user code, unless a module of that
    name is found on sys.path first: r, RError and RFunction."""
    module = type(_thread)("tarnvel")
    module.__doc__ = "R, reached from Python: r.x, r.x = v, r.f(...), r['a.b']."
    module.r, module.RError, module.RFunction = r, RError, RFunction
    return module


class PublicFinder:
    """The last finder of sys.meta_path: finds `tarnvel` (the public
    module) when no other finder has."""

    @staticmethod
    def find_spec(name, path=None, target=None):
        if name != "tarnvel" or path is not None:
            return None
        try:
            from _frozen_importlib import ModuleSpec
        except ImportError:  # not CPython
            from importlib.machinery import ModuleSpec
        return ModuleSpec("tarnvel", PublicFinder)

    @staticmethod
    def create_module(spec):
        return public_module()

    @staticmethod
    def exec_module(module):
        pass


def install(namespace):
    """At start: `r` among the builtins (a name user code binds hides it,
    as with any builtin) and `tarnvel` importable."""
    import builtins
    import sys
    builtins.r = r
    sys.meta_path.append(PublicFinder)
