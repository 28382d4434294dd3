"""Tarnvel Python worker: runs code sent by the R module in a persistent namespace.

Started as ``python -u pythonwrapperscript.py 0x<16 hex digits>``: that
script loads this module and calls main(). The last argument is the result
channel (a file descriptor on POSIX, an OS handle on
Windows). Standard input is the command channel. Standard output and error
are pipes that the module relays to R's console (or R's own descriptors,
when the user asked for that) and never carry protocol data.

On start the worker writes the greeting line ``TARNVEL\\n`` to the result
channel. Then it serves commands until the command channel reaches EOF, and
ends as a program ends (see finish()):

    command: b"<code>,<length>\\n" followed by <length> payload bytes
             code 1 = exec (payload: Python source, UTF-8)
             code 2 = get variable (payload: variable name, UTF-8)
             code 3 = change directory (payload: the path, as the
                      file system spells it): R's working directory
             codes 4 to 7 = assign, eval, get value and call, which carry
                      values in the binary form of doc/value-format.md
                      (tarnvel_values.py, loaded at the first of them)
    reply:   b"<status>,<length>\\n" followed by <length> payload bytes
             status 0 = success (exec: no payload; get: the value's bytes)
             status 1 = failure (payload: error text, UTF-8; for an
                        exception, the traceback, a zero byte, then the
                        exception's type name, a line feed and its message)

Values are sent as UTF-8 for str, raw for bytes-like objects and as JSON
(falling back to str()) for everything else.
"""

import _thread
import atexit
import builtins
import os
import sys
from time import sleep  # loaded with the interpreter already

# The C half of the signal module: the same functions without the enum
# conversions, whose import alone costs milliseconds at every start.
try:
    import _signal as signal
except ImportError:
    import signal

# json and traceback are imported where they are needed: most instances
# never report an error or send a value that is not text, and the import
# would be paid on every start.

GREETING_WORD = "TARNVEL"

CMD_EXEC = 1
CMD_GETVAR = 2
CMD_CHDIR = 3
CMD_ASSIGN = 4
CMD_EVAL = 5
CMD_GETVALUE = 6
CMD_CALL = 7
STATUS_OK = 0
STATUS_ERROR = 1

# Replies below this size are sent together with their header in one write.
SMALL_REPLY = 64 * 1024
# A plain ASCII str of at least this size is sent from its own storage
# instead of an encoded copy (see str_view).
STR_VIEW_MIN = SMALL_REPLY
# A command header is two decimal numbers; anything longer is garbage.
MAX_HEADER = 64
# Each read of the command channel asks for this many bytes; a payload
# larger than this is read into a buffer of its own.
READ_SIZE = 64 * 1024


class ProtocolError(Exception):
    """The command stream does not follow the framing."""


if hasattr(os, "readv"):
    def _readinto(fd, view):
        return os.readv(fd, [view])
else:  # Windows has no readv
    def _readinto(fd, view):
        data = os.read(fd, len(view))
        view[:len(data)] = data
        return len(data)


class CommandReader:
    """Reads framed commands from a descriptor.

    Only this process reads the descriptor, so reading ahead is safe: bytes
    past the current command are kept for the next one.
    """

    def __init__(self, fd):
        self.fd = fd
        self.pending = b""

    def read_command(self):
        """Return (code, payload), or None when the stream ends."""
        data = self.pending
        newline = data.find(b"\n")
        while newline < 0:
            if len(data) > MAX_HEADER:
                raise ProtocolError("header too long")
            more = os.read(self.fd, READ_SIZE)
            if not more:
                return None  # the module closed the stream: no more work
            data += more
            newline = data.find(b"\n")
        header = data[:newline]
        code, comma, length = header.partition(b",")
        if not (comma and code.isdigit() and length.isdigit()):
            raise ProtocolError("bad header %r" % header)
        length = int(length)
        start = newline + 1
        end = start + length
        if end <= len(data):
            # The usual case for small commands: one read brought it all.
            self.pending = data[end:]
            return int(code), data[start:end]
        self.pending = b""
        payload = self._read_rest(data[start:], length)
        return None if payload is None else (int(code), payload)

    def _read_rest(self, have, length):
        """The payload whose first bytes are `have`, read to its end."""
        if length <= READ_SIZE:
            while len(have) < length:
                more = os.read(self.fd, length - len(have))
                if not more:
                    return None
                have += more
            return have
        # A large payload is read straight into a buffer of its own, never
        # past its end, without the copies of growing a bytes object.
        payload = bytearray(length)
        got = len(have)
        payload[:got] = have
        view = memoryview(payload)
        while got < length:
            count = _readinto(self.fd, view[got:])
            if count == 0:
                return None
            got += count
        view.release()
        return payload


def write_all(fd, data):
    """Write every byte of data, looping over partial writes."""
    view = memoryview(data).cast("B")
    while len(view):
        view = view[os.write(fd, view):]


# The reply of every successful exec, formatted once.
EMPTY_OK_REPLY = b"%d,0\n" % STATUS_OK


# At most this many buffers go to one writev() (POSIX allows no fewer).
IOV_MAX = 1024


def write_pieces(fd, pieces):
    """Write the buffers in order, gathered (writev) where the platform
    can, looping over partial writes."""
    views = [memoryview(piece).cast("B") for piece in pieces if len(piece)]
    if not hasattr(os, "writev"):  # Windows
        for view in views:
            write_all(fd, view)
        return
    first = 0
    while first < len(views):
        written = os.writev(fd, views[first:first + IOV_MAX])
        while first < len(views) and written >= len(views[first]):
            written -= len(views[first])
            first += 1
        if written:
            views[first] = views[first][written:]


def send_reply(fd, status, payload):
    if isinstance(payload, tuple):  # a value message: (pieces, length)
        pieces, length = payload
        write_pieces(fd, [b"%d,%d\n" % (status, length)] + pieces)
        return
    if status == STATUS_OK and not payload:
        os.write(fd, EMPTY_OK_REPLY)  # below PIPE_BUF: written whole
        return
    header = b"%d,%d\n" % (status, len(payload))
    if len(payload) < SMALL_REPLY:
        reply = header + payload
        written = os.write(fd, reply)
        if written != len(reply):
            write_all(fd, memoryview(reply)[written:])
    else:
        # Large values: no concatenated copy, write header then payload.
        write_all(fd, header)
        write_all(fd, payload)


# True only while user code runs: SIGINT interrupts user code, never the
# protocol.
_user_code_running = False

# SIGINT. The handler Python runs for it is on_sigint from start to end (or
# SIG_IGN, when user code asks for that, which an idle worker may keep). To
# user code, signal.signal() and signal.getsignal() show the handler it set
# instead, Python's own to begin with, and on_sigint runs that one while user
# code runs: asyncio, pdb and the like find and keep what they would find
# under python3, and no request pays for switching handlers.
_install = signal.signal  # the functions themselves, before ours replace
_installed = signal.getsignal  # them in the signal module
_default_int_handler = signal.default_int_handler
_SIG_DFL = signal.SIG_DFL
_SIG_IGN = signal.SIG_IGN
# What signal.getsignal(SIGINT) shows user code while on_sigint is in
# place: Python's own handler, a callable of user code's or SIG_DFL.
_sigint_handler = _default_int_handler
# The worker's main thread, the only one that may change handlers.
MAIN_THREAD = _thread.get_ident()


def on_sigint(signum, frame):
    """The handler Python runs for SIGINT, installed at start.

    While user code runs it does what user code's handler would do; at any
    other time it returns, and a read or write the signal interrupted is
    resumed by Python. Switching a flag instead of the handler spares two
    system calls per request.
    """
    global _stop_waiting
    if _user_code_running:
        handler = _sigint_handler
        if handler is _default_int_handler:
            raise KeyboardInterrupt
        if handler is _SIG_DFL:
            end_by_sigint()
        return handler(signum, frame)
    if _stop_waiting:  # the end guard: stop waiting for threads
        _stop_waiting = False
        raise KeyboardInterrupt


def wire_text(text):
    """An error text as it travels: UTF-8, a lone surrogate (from bytes that
    were not UTF-8) spelt as its \\udcXX escape, and a zero character, which
    would end the text R reads, spelt \\x00."""
    return text.replace("\0", "\\x00").encode("utf-8", "backslashreplace")


def exception_parts(exc):
    """The type name and the message of exc as Python's traceback spells
    them: the class's qualified name, after its module unless that is
    __main__ or builtins, and str(exc), which for a SyntaxError names the
    file and line."""
    kind = type(exc)
    name = kind.__qualname__
    module = kind.__module__
    if module not in ("__main__", "builtins"):
        name = "%s.%s" % (module if isinstance(module, str) else "<unknown>",
                          name)
    try:
        message = str(exc)
    except Exception:
        message = "<exception str() failed>"
    return name, message


def error_payload(text, name, message):
    """A failure's payload: the text R shows in full, then, after a zero
    byte, the type name and message R builds the condition's message from."""
    return wire_text(text) + b"\0" + wire_text(name + "\n" + message)


def end_by_sigint():
    """Die of the signal, as a process whose SIGINT action is the default."""
    _install(signal.SIGINT, _SIG_DFL)
    signal.raise_signal(signal.SIGINT)


def is_int(value, number):
    # A handler given as a number counts only as a plain int, as in the
    # signal module itself.
    return type(value) is int and value == number


def user_getsignal(signalnum):
    handler = _installed(signalnum)
    return _sigint_handler if handler is on_sigint else handler


def user_signal(signalnum, handler):
    """signal.signal() as user code calls it. For SIGINT, in the main
    thread, a callable or SIG_DFL becomes what on_sigint runs for user code,
    with no system call; SIG_IGN is installed, so processes that user code
    starts inherit it. Everything else goes to the signal module as given,
    which also raises the errors that python3 raises."""
    global _sigint_handler
    if (isinstance(signalnum, int) and signalnum == signal.SIGINT
            and _thread.get_ident() == MAIN_THREAD):
        if callable(handler) or is_int(handler, _SIG_DFL):
            previous = user_getsignal(signalnum)
            if _installed(signalnum) is not on_sigint:
                _install(signalnum, on_sigint)
            _sigint_handler = handler if callable(handler) else _SIG_DFL
            return previous
        if is_int(handler, _SIG_IGN):
            previous = user_getsignal(signalnum)
            _install(signalnum, _SIG_IGN)
            return previous
    return _install(signalnum, handler)


def show_user_handlers():
    """Put user_signal and user_getsignal in the signal module's place; the
    signal module that user code imports calls them by these names."""
    for ours, theirs in ((user_signal, _install), (user_getsignal, _installed)):
        ours.__name__ = ours.__qualname__ = theirs.__name__
        ours.__doc__ = theirs.__doc__
        ours.__module__ = signal.__name__
        setattr(signal, theirs.__name__, ours)


def format_error(exc):
    """Traceback text for exc without this module's own frames (or those of
    tarnvel_values): those that run user code, and those inside it (the
    SIGINT handler that raises a KeyboardInterrupt or calls user code's
    handler, the signal functions), then its type name and message (see
    error_payload)."""
    import traceback
    own = (globals(), _values.__dict__ if _values is not None else None)

    def ours(entry):
        if entry is None:
            return False
        namespace = entry.tb_frame.f_globals
        return namespace is own[0] or namespace is own[1]

    tb = exc.__traceback__
    while ours(tb):
        tb = tb.tb_next
    entry = tb
    while entry is not None:
        following = entry.tb_next
        while ours(following):
            following = following.tb_next
        entry.tb_next = following
        entry = following
    text = "".join(traceback.format_exception(type(exc), exc, tb))
    if text.endswith("\n"):
        text = text[:-1]
    return error_payload(text, *exception_parts(exc))


def source_text(payload):
    """The code of an exec command as text for exec()."""
    try:
        return payload.decode("utf-8")
    except UnicodeDecodeError:
        # Bytes that are not UTF-8 would become lone surrogates, which the
        # compiler rejects. Spelled as \udcXX escapes they become the same
        # surrogates inside string literals, so they round-trip back to the
        # raw bytes.
        return (payload.decode("utf-8", "surrogateescape")
                .encode("utf-8", "backslashreplace").decode("utf-8"))


# Compiled forms of short code texts that came more than once, so that a
# command sent again and again (R calling the same code in a loop, say) is
# compiled once, not at every request. A text seen once is only noted: the
# first compile() of a process builds the classes of the ast module, a
# millisecond that a one-off command need not pay. Oldest entries go first.
CODE_CACHE_ENTRIES = 256
CODE_CACHE_MAX_TEXT = 4096
# One cache for each compile mode: "exec" for exec, "eval" for eval.
_code_caches = {"exec": {}, "eval": {}}  # payload bytes -> code, or None when seen once
_UNSEEN = object()


def code_for(payload, mode="exec"):
    """What exec() (or eval(), by `mode`) runs for a payload: its text, or
    its compiled form when the same text came before. A syntax error raises
    here, as exec() would raise it."""
    if len(payload) > CODE_CACHE_MAX_TEXT:
        return source_text(payload)
    cache = _code_caches[mode]
    key = bytes(payload)
    code = cache.get(key, _UNSEEN)
    if code is _UNSEEN:
        if len(cache) >= CODE_CACHE_ENTRIES:
            del cache[next(iter(cache))]
        cache[key] = None
        return source_text(payload)
    if code is None:  # seen once: compile it now, for this time and later
        code = compile(source_text(payload), "<string>", mode)
        cache[key] = code
    return code


def failure(exc):
    """The reply for an exception of user code's."""
    if isinstance(exc, SystemExit) and is_forked_copy():
        raise exc  # a forked copy ends with its own status (see main)
    return STATUS_ERROR, format_error(exc)


def run_user(function):
    """Run function(), user code, as exec runs it: (True, its result), or
    (False, the failure reply for what it raised)."""
    global _user_code_running
    try:
        # Ctrl-C from R interrupts user code only, never the protocol. A
        # SIGINT after the call returns but before the flag is down raises
        # here, inside the try, so the request still gets one reply.
        _user_code_running = True
        try:
            result = function()
        finally:
            _user_code_running = False
    except BaseException as exc:  # SystemExit and KeyboardInterrupt included
        return False, failure(exc)
    return True, result


def run_code(namespace, payload):
    # A syntax error has no frames of its own, so it reads as
    # format_exception_only would write it.
    done, result = run_user(lambda: exec(code_for(payload), namespace))
    return (STATUS_OK, b"") if done else result


_str_storage = None  # PyUnicode_AsUTF8AndSize through ctypes, or False


def str_view(value):
    """The bytes of a plain ASCII str as a view of the str's own storage.

    The UTF-8 form of an ASCII str is the str's storage itself, so sending
    it from there saves encoding a copy of a large value into fresh memory.
    The view keeps the str alive. None where the interpreter offers no such
    access (not CPython, no ctypes); the caller encodes then.
    """
    global _str_storage
    if _str_storage is None:
        _str_storage = False
        try:
            import ctypes
            if sys.implementation.name == "cpython":
                function = ctypes.pythonapi.PyUnicode_AsUTF8AndSize
                function.restype = ctypes.c_void_p
                function.argtypes = [ctypes.py_object,
                                     ctypes.POINTER(ctypes.c_ssize_t)]
                _str_storage = (ctypes, function)
        except Exception:  # no ctypes, or no such function
            pass
    if not _str_storage:
        return None
    ctypes, function = _str_storage
    size = ctypes.c_ssize_t()
    address = function(value, ctypes.byref(size))
    if not address or size.value != len(value):
        return None
    storage = (ctypes.c_char * size.value).from_address(address)
    storage.owner = value  # the str outlives every view of its bytes
    return memoryview(storage).cast("B").toreadonly()


def encode_value(value):
    """The reply bytes for a variable's value."""
    if isinstance(value, str):
        if (type(value) is str and len(value) >= STR_VIEW_MIN
                and value.isascii()):
            view = str_view(value)
            if view is not None:
                return view
        return value.encode("utf-8", "surrogateescape")
    if isinstance(value, (bytes, bytearray)):
        return value
    if isinstance(value, memoryview):
        try:
            return value.cast("B")  # its bytes without a copy
        except (TypeError, ValueError):  # strided or non-native formats
            return value.tobytes()
    try:
        plain = value
        tolist = getattr(value, "tolist", None)
        if callable(tolist):  # array types such as NumPy's
            plain = tolist()
        import json
        return json.dumps(plain).encode("utf-8", "surrogateescape")
    except Exception:  # not representable in JSON (TypeError, ValueError, ...)
        pass
    # Outside the handler, so an error from str() is not chained to the
    # JSON one and its traceback shows only the user's __str__.
    return str(value).encode("utf-8", "surrogateescape")


def plain_failure(exc):
    """The reply for an error that has no traceback worth showing (a name
    or a message refused): its type and message alone."""
    name, message = exception_parts(exc)
    return STATUS_ERROR, error_payload("%s: %s" % (name, message), name, message)


def get_variable(namespace, payload):
    name = payload.decode("utf-8", "surrogateescape")
    try:
        value = namespace[name]
    except KeyError:
        return plain_failure(NameError("name '%s' is not defined" % name))
    return text_reply(value)


def text_reply(value):
    """The reply get variable sends for a value: its bytes (see
    encode_value), or the failure of a __str__ or tolist() that raised."""
    try:
        return STATUS_OK, encode_value(value)
    except BaseException as exc:
        return STATUS_ERROR, format_error(exc)


def change_directory(payload):
    """Follow R's working directory, so relative paths and imports from it
    (sys.path[0] is the current directory, as under ``python -c``) resolve
    as in R."""
    try:
        os.chdir(os.fsdecode(bytes(payload)))
    except OSError as exc:
        return STATUS_ERROR, format_error(exc)
    return STATUS_OK, b""


# ---- commands that carry values (doc/value-format.md) ---------------------

VALUES = "tarnvel_values"
_values = None  # tarnvel_values, loaded at the first value command


def values():
    global _values
    if _values is None:
        _values = load_sibling(VALUES)
    return _values


# ---- shared regions (doc/value-format.md, "Shared regions") ----------------
#
# A message of REGION_THRESHOLD bytes or more lies in a shared-memory region;
# the pipe carries REGION_MARKER, the region's name as a TEXT and the
# message's size (a u64). The worker reads R's regions and leaves their names
# to R (removing the last one when it ends, should R be gone). Its own, the
# one of its last reply, it keeps for the next command: a large reply that
# fits fills it again (its pages exist, where a new region's would first be
# zeroed by the kernel, at about the cost of the copy itself); any other
# reply drops it and removes its name, as the worker's end does.

REGION_MARKER = 0xFF
REGION_PREFIX = "tarnvel-"
MAX_REGION_NAME = 64
REGION_THRESHOLD = 1 << 20  # as the module's (PyControllerRequests.cpp)
_REGION_NAME_CHARS = frozenset("0123456789abcdef-")
_region_counter = 0
_sent_region = None  # (name, mmap, process id) of the last reply's region
_sent_region_used = False  # the reply being made fills it again
_peer_region = None  # the name of the last region R sent

try:
    import _posixshmem
except ImportError:  # Windows: named mappings of the paging file
    _posixshmem = None


def is_region_name(name):
    """True for a name of the form both sides make: REGION_PREFIX, then
    lower-case hexadecimal digits and '-' only."""
    return (len(REGION_PREFIX) < len(name) <= MAX_REGION_NAME
            and name.startswith(REGION_PREFIX)
            and _REGION_NAME_CHARS.issuperset(name[len(REGION_PREFIX):]))


def new_region_name():
    """The process id, a counter and 32 random bits: unique, and hard to
    guess ahead of time."""
    global _region_counter
    _region_counter += 1
    return "%s%d-%x-%s" % (REGION_PREFIX, os.getpid(), _region_counter,
                           os.urandom(4).hex())


def _map_flags():
    import mmap
    # Linux fills the page table in one pass instead of a fault per page.
    return mmap.MAP_SHARED | getattr(mmap, "MAP_POPULATE", 0)


def create_region(name, size):
    """A new region, mapped read-write; OSError when the system refuses
    (a name that exists is refused too)."""
    import mmap
    if _posixshmem is None:
        return mmap.mmap(-1, size, tagname="Local\\" + name)
    path = "/" + name
    fd = _posixshmem.shm_open(path, os.O_CREAT | os.O_EXCL | os.O_RDWR, mode=0o600)
    try:
        os.ftruncate(fd, size)
        if hasattr(os, "posix_fallocate") and sys.platform.startswith("linux"):
            # tmpfs gives pages only when they are touched: the space is
            # taken now, or a /dev/shm too small for the message (64 MiB
            # in a container) would end the worker with SIGBUS mid-copy.
            os.posix_fallocate(fd, 0, size)
        return mmap.mmap(fd, size, flags=_map_flags(),
                         prot=mmap.PROT_READ | mmap.PROT_WRITE)
    except BaseException:
        _posixshmem.shm_unlink(path)
        raise
    finally:
        os.close(fd)


def open_region(name, size):
    """R's region `name`, its first `size` bytes mapped read-only. OSError
    when it cannot be used."""
    import mmap
    if _posixshmem is None:
        region = mmap.mmap(-1, size, tagname="Local\\" + name,
                           access=mmap.ACCESS_READ)
        # Opening a name that does not exist makes a new zeroed mapping;
        # a message never starts with a zero byte.
        if region[0] == 0:
            region.close()
            raise FileNotFoundError("no region %s" % name)
        return region
    fd = _posixshmem.shm_open("/" + name, os.O_RDONLY, mode=0)
    try:
        if os.fstat(fd).st_size < size:
            raise OSError("region %s is smaller than its message" % name)
        return mmap.mmap(fd, size, flags=_map_flags(), prot=mmap.PROT_READ)
    finally:
        os.close(fd)


def serve_keeping_region(namespace, command):
    """serve(), after which the kept region goes unless the reply filled it
    again (R is done with the last reply once a command comes)."""
    global _sent_region_used
    _sent_region_used = False
    result = serve(namespace, *command)
    if not _sent_region_used:
        drop_sent_region()
    return result


def drop_peer_region():
    """At the end: remove the name of the last region R sent, which R
    removes itself unless it is gone."""
    if _peer_region is not None and _posixshmem is not None and not is_forked_copy():
        try:
            _posixshmem.shm_unlink("/" + _peer_region)
        except OSError:
            pass


def drop_sent_region():
    """Unmap the region of the last reply and remove its name (only in the
    process that made it, never in a forked copy)."""
    global _sent_region
    if _sent_region is None:
        return
    name, region, pid = _sent_region
    _sent_region = None
    if pid != os.getpid():
        return
    try:
        region.close()
    except BufferError:
        pass  # views of it still live; it is unmapped with the last one
    if _posixshmem is not None:
        try:
            _posixshmem.shm_unlink("/" + name)
        except OSError:
            pass  # R removed it when it opened it


def region_reference(pieces, length):
    """The message (pieces, length) placed in the kept region when it fits,
    else in a new one; its reference, or None when no region can be made
    (the message then goes through the pipe)."""
    global _sent_region, _sent_region_used
    if (_sent_region is not None and _sent_region[2] == os.getpid()
            and len(_sent_region[1]) >= length):
        name, region, _ = _sent_region
    else:
        drop_sent_region()
        name = new_region_name()
        try:
            region = create_region(name, length)
        except (OSError, ValueError, OverflowError):
            return None
    at = 0
    for piece in pieces:
        view = memoryview(piece).cast("B")
        region[at:at + len(view)] = view
        at += len(view)
    _sent_region = (name, region, os.getpid())
    _sent_region_used = True
    encoded = name.encode("ascii")
    return (bytes((REGION_MARKER,)) + len(encoded).to_bytes(8, "little")
            + encoded + length.to_bytes(8, "little"))


class RegionMessage:
    """The message that starts at `view`: the view itself, or, for a region
    reference, a view of the region, mapped for as long as the with block
    lasts. ValueError for a reference that cannot be used."""

    def __init__(self, view):
        self.view = view
        self.region = None

    def __enter__(self):
        view = self.view
        if not len(view) or view[0] != REGION_MARKER:
            return view
        if len(view) < 17:
            raise ValueError("the shared region's reference is too short")
        size = int.from_bytes(view[1:9], "little")
        if size > MAX_REGION_NAME or len(view) != 17 + size:
            raise ValueError("the shared region's reference is malformed")
        name = bytes(view[9:9 + size]).decode("ascii", "replace")
        if not is_region_name(name):
            raise ValueError("not a shared region of ours: %r" % name)
        length = int.from_bytes(view[9 + size:], "little")
        if length == 0:
            raise ValueError("an empty message in shared region %s" % name)
        global _peer_region
        try:
            self.region = open_region(name, length)
        except (OSError, ValueError, OverflowError) as exc:
            raise ValueError("cannot read shared region %s: %s" % (name, exc)) from None
        _peer_region = name
        self.mapped = memoryview(self.region)
        return self.mapped

    def __exit__(self, *exc):
        if self.region is not None:
            try:
                self.mapped.release()
                self.region.close()
            except BufferError:
                pass  # views of it live on; it is unmapped with the last
            self.region = None
            self.mapped = None
        return False


def check_name(raw):
    """The variable name `raw` (bytes) as a str; ValueError unless it is an
    ASCII Python identifier that is not a keyword (the rule the R side
    checks first)."""
    import keyword
    name = raw.decode("utf-8", "surrogateescape")
    if not (name.isascii() and name.isidentifier()) or keyword.iskeyword(name):
        raise ValueError("not a Python identifier: %r" % name)
    return name


def split_text(payload):
    """A payload that starts with a TEXT: (its bytes, the rest as a view)."""
    view = memoryview(payload)
    if len(view) < 8:
        raise ValueError("the command is too short for its name")
    size = int.from_bytes(view[:8], "little")
    if size > len(view) - 8:
        raise ValueError("the name's length %d runs past the command's end" % size)
    return bytes(view[8:8 + size]), view[8 + size:]


# Value messages shorter than this are copied behind their header.
SMALL_MESSAGE = 4096


def value_reply(value, root="value"):
    """The success reply with the message for value, or the failure that
    says which part of it R cannot hold."""
    module = values()
    try:
        pieces, length = module.encode(value, root, str_view)
    except module.EncodeError as exc:
        return plain_failure(ValueError(str(exc)))
    if len(pieces) == 1 and length < SMALL_MESSAGE:
        # A short message goes out with its header in one write, as the
        # replies of exec and get variable do, rather than gathered.
        return STATUS_OK, bytes(pieces[0])
    if length >= REGION_THRESHOLD:
        reference = region_reference(pieces, length)
        if reference is not None:
            return STATUS_OK, reference
    return STATUS_OK, (pieces, length)


def assign_value(namespace, payload):
    module = values()
    try:
        name, message = split_text(payload)
        name = check_name(name)
        with RegionMessage(message) as message:
            value = module.decode(message)
    except ValueError as exc:
        return plain_failure(exc)
    namespace[name] = value
    return STATUS_OK, b""


def eval_value(namespace, payload):
    if len(payload) < 1 or payload[0] > 1:
        return plain_failure(ValueError(
            "eval form %s is neither 0 nor 1" % (payload[0] if payload else "missing")))
    form = payload[0]
    expression = bytes(payload[1:])
    done, result = run_user(lambda: eval(code_for(expression, "eval"), namespace))
    if not done:
        return result
    return text_reply(result) if form == 1 else value_reply(result)


def get_value(namespace, payload):
    name = bytes(payload).decode("utf-8", "surrogateescape")
    try:
        value = namespace[name]
    except KeyError:
        return plain_failure(NameError("name '%s' is not defined" % name))
    return value_reply(value, name)


def resolve(namespace, dotted):
    """The object a dotted name names: its first part in the namespace,
    then among the builtins, then as a module to import; each further part
    an attribute (or a submodule not imported yet)."""
    parts = dotted.split(".")
    if not all(part.isidentifier() for part in parts):
        raise ValueError("not a dotted Python name: %r" % dotted)
    head = parts[0]
    if head in namespace:
        return attributes(namespace[head], head, parts[1:])
    if hasattr(builtins, head):
        return attributes(getattr(builtins, head), head, parts[1:])
    return attributes(import_module(head, NameError("name '%s' is not defined" % head)),
                      head, parts[1:])


def import_module(name, missing):
    """The module `name`, imported; `missing` is raised when there is none
    of that name (an import error inside the module is its own)."""
    try:
        __import__(name)
    except ModuleNotFoundError as exc:
        if exc.name != name:
            raise
        raise missing from None
    return sys.modules[name]


def attributes(target, prefix, parts):
    """target.<parts>, a submodule of a module imported where it is not an
    attribute yet."""
    for part in parts:
        prefix += "." + part
        try:
            target = getattr(target, part)
        except AttributeError:
            if not isinstance(target, type(sys)):
                raise
            target = import_module(prefix, AttributeError(
                "module '%s' has no attribute '%s'" % (target.__name__, part)))
    return target


def call_value(namespace, payload):
    try:
        dotted, message = split_text(payload)
        dotted = dotted.decode("utf-8", "surrogateescape")
        with RegionMessage(message) as message:
            args, kwargs = values().decode_arguments(message)
    except (ValueError, TypeError) as exc:
        return plain_failure(exc)
    done, result = run_user(lambda: resolve(namespace, dotted)(*args, **kwargs))
    if not done:
        return result
    return value_reply(result)


VALUE_COMMANDS = {CMD_ASSIGN: assign_value, CMD_EVAL: eval_value,
                  CMD_GETVALUE: get_value, CMD_CALL: call_value}


def serve(namespace, code, payload):
    """Run one command; always returns exactly one (status, payload).

    User code sets its SIGINT handler through user_signal, which keeps ours
    in place; only a handler installed some other way (a C extension's, or a
    signal number that is no plain int) replaces it. This is the one place
    that puts ours back, before the reply goes out, and keeps the replaced
    handler as the one user code sees. Until then that handler may run at
    any point, here too, and whatever it raises becomes this request's reply.
    """
    try:
        if code == CMD_EXEC:
            result = run_code(namespace, payload)
        elif code == CMD_GETVAR:
            result = get_variable(namespace, payload)
        elif code == CMD_CHDIR:
            result = change_directory(payload)
        elif CMD_ASSIGN <= code <= CMD_CALL:
            result = VALUE_COMMANDS[code](namespace, payload)
        else:
            result = STATUS_ERROR, b"unknown command code %d" % code
    except KeyboardInterrupt:
        # A handler of user code's caught SIGINT after the user code.
        result = STATUS_ERROR, b"KeyboardInterrupt"
    except BaseException as exc:
        result = failure(exc)
    if _installed(signal.SIGINT) is not on_sigint:
        result = put_our_handler_back(result)
    return result


def put_our_handler_back(result):
    """After a request that left a SIGINT handler other than ours: SIG_IGN
    stays (an idle worker ignores SIGINT anyway); a handler that Python can
    call, or SIG_DFL, becomes the one user code sees, and ours goes back."""
    global _sigint_handler
    while True:
        handler = _installed(signal.SIGINT)
        if handler is on_sigint or is_int(handler, _SIG_IGN):
            return result
        if callable(handler):
            _sigint_handler = handler
        elif is_int(handler, _SIG_DFL):
            _sigint_handler = _SIG_DFL
        # signal.signal() first runs the handler of a pending SIGINT, which
        # is the user's still: retry until ours sticks. A KeyboardInterrupt
        # from it comes too late to interrupt anything and is dropped, as
        # our own handler would drop it; anything else is reported.
        try:
            _install(signal.SIGINT, on_sigint)
        except KeyboardInterrupt:
            pass
        except BaseException as exc:
            result = failure(exc)


def new_namespace():
    """A fresh __main__ module for user code, like a script's globals.

    It replaces this script in sys.modules so `import __main__` and pickle
    see user definitions, not the worker's.
    """
    module = type(sys)("__main__")
    module.__builtins__ = builtins
    sys.modules["__main__"] = module
    return module.__dict__


# py_config runs a function of tarnvel_helpers.py,
# which sits beside this module. The statements R sends for them reach it
# through `import __tarnvel__` (see that file); the module of that name is a
# stand-in until first used, so an instance that never needs the helpers
# never loads them, and it is neither on sys.path nor found through it.
HELPERS = "tarnvel_helpers"
HELPER_ENTRY = "__tarnvel__"


def load_sibling(name):
    """The module `name` from this module's own directory, loaded as the
    wrapper script loads this one: its compiled form is used while it
    matches the source, and sys.path is never consulted."""
    try:
        from _frozen_importlib_external import SourceFileLoader
    except ImportError:  # not CPython
        from importlib.machinery import SourceFileLoader
    path = os.path.join(os.path.dirname(__file__), name + ".py")
    module = type(sys)(name)
    module.__file__ = path
    SourceFileLoader(name, path).exec_module(module)
    return module


def load_helpers(namespace):
    """The helpers module for `namespace`, with what it shares of ours."""
    module = load_sibling(HELPERS)
    module.namespace = namespace
    module.exception_parts = exception_parts
    module.wire_text = wire_text
    module.check_name = check_name
    return module


def helper_entry(namespace):
    """The module `import __tarnvel__` finds: a stand-in whose first use
    loads the helpers and puts them in its place in sys.modules."""
    entry = type(sys)(HELPER_ENTRY)
    loaded = []

    def __getattr__(name):
        if name.startswith("__"):  # what tools look for in any module
            raise AttributeError(name)
        if not loaded:
            loaded.append(load_helpers(namespace))
            sys.modules[HELPER_ENTRY] = loaded[0]
        return getattr(loaded[0], name)

    entry.__getattr__ = __getattr__
    return entry


# The process that owns the channels; a process forked by user code (with
# os.fork or multiprocessing, say) is a copy and has another id.
OWNER_PID = os.getpid()


def is_forked_copy():
    return os.getpid() != OWNER_PID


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


# The end. When the command stream ends (R closed the channel, or R is gone)
# the worker ends as a program ends under python3: the interpreter waits for
# threads that are not daemon threads, runs atexit handlers, flushes and
# closes files and finalises objects. Two bounds keep that from lasting for
# ever, where python3 would wait: the wait for threads goes on without them
# after THREAD_WAIT seconds, and the process leaves with os._exit after
# END_LIMIT seconds, whatever still runs (an atexit handler that hangs, say).
# R gives a child a grace period after it closes the channel, so these stay
# short.
THREAD_WAIT = 0.5
END_LIMIT = 2.0
# A request that runs when the channel hangs up is interrupted as by Ctrl-C;
# if it has not let the worker reach the end HANGUP_LIMIT seconds later, the
# process leaves with os._exit.
HANGUP_LIMIT = 2.0
PAUSE = 0.02  # how often the watch looks at the main thread after a hang-up

_ending = False  # the main thread has left the command loop
_stop_waiting = False  # on_sigint raises once, to end the wait for threads
_threads_joined = False  # the interpreter's wait for threads is over
_end_lock = _thread.allocate_lock()


def block_signals():
    """In a thread of the worker's own: a signal sent to the process goes to
    a thread of user code's, the main one above all, where Python handles it
    and where it cuts a blocking call short."""
    try:
        signal.pthread_sigmask(signal.SIG_BLOCK, signal.valid_signals())
    except (AttributeError, OSError, ValueError):
        pass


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
    survive fork, and the copy closes its channels.
    """
    try:
        import select
        poller = select.poll()
        poller.register(fd, 0)
        hangups = map(after_hangup, iter(poller.poll, None))
        mask = signal.pthread_sigmask(signal.SIG_BLOCK, signal.valid_signals())
        try:
            _thread.start_new_thread(any, (hangups,))
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, mask)
    except (ImportError, AttributeError, OSError, RuntimeError):
        pass  # no poll() or no thread to spare: the worker runs unwatched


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
            if _user_code_running and not interrupted:
                interrupted = True
                signal.pthread_kill(MAIN_THREAD, signal.SIGINT)
            sleep(PAUSE)
        os._exit(1)
    except BaseException:  # the interpreter is ending
        pass
    return True


# Windows has no SIGINT for the module to send: it sets the named auto-reset
# event below instead (ChildProcess::interrupt in PlatformWindows.cpp), which
# the worker creates before its greeting, so no interrupt finds it missing.
INTERRUPT_EVENT = "Local\\tarnvel-interrupt-%d"
INFINITE = 0xFFFFFFFF
WAIT_OBJECT_0 = 0


def watch_interrupt_event():
    """On Windows only: create the interrupt event and start the thread that
    waits on it. Without ctypes or an event the worker runs unwatched, and
    only the module's second interrupt, which ends the process, has an
    effect."""
    if os.name != "nt":
        return
    try:
        import ctypes
        kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
        create = kernel32.CreateEventW
        create.restype = ctypes.c_void_p
        create.argtypes = (ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                           ctypes.c_wchar_p)
        wait = kernel32.WaitForSingleObject
        wait.restype = ctypes.c_uint32
        wait.argtypes = (ctypes.c_void_p, ctypes.c_uint32)
    except (ImportError, AttributeError, OSError):
        return
    start_interrupt_watch(create, wait)


def start_interrupt_watch(create, wait):
    """The event (auto-reset, not set, not inheritable) for this process
    id, and a thread that, each time it is set, runs the SIGINT handler in
    the main thread as a SIGINT would (_thread.interrupt_main): on_sigint
    then interrupts user code, or ignores it between requests. The thread
    ends when a wait fails, or with the interpreter."""
    def serve():
        try:
            while wait(event, INFINITE) == WAIT_OBJECT_0:
                _thread.interrupt_main()
        except BaseException:  # the interpreter is ending
            pass

    try:
        event = create(None, False, False, INTERRUPT_EVENT % os.getpid())
        if event:
            _thread.start_new_thread(serve, ())
    except (OSError, RuntimeError):
        pass


def mark_threads_joined():
    """The first atexit handler: the interpreter has stopped waiting for
    threads. From here on the end guard sends no signal."""
    global _threads_joined
    with _end_lock:
        _threads_joined = True


def guard_end(status):
    """Bounds the end (see THREAD_WAIT and END_LIMIT), in a thread of its
    own. The interpreter waits for threads in the main thread, in a lock
    that a signal cuts short: on_sigint then raises a KeyboardInterrupt
    there, once, and the interpreter reports it as an exception it ignores;
    that report is not shown. After that the threads still running are
    treated as daemon threads: stopped, not waited for. Once the interpreter
    is far enough in its end that no other thread runs Python code, this
    one stops too, at its next step."""
    global _stop_waiting
    try:
        block_signals()
        sleep(THREAD_WAIT)
        with _end_lock:
            if not _threads_joined:
                shown = sys.unraisablehook

                def hide_interrupt(unraisable):
                    if unraisable.exc_type is not KeyboardInterrupt:
                        shown(unraisable)

                sys.unraisablehook = hide_interrupt
                _stop_waiting = True
                signal.pthread_kill(MAIN_THREAD, signal.SIGINT)
        sleep(END_LIMIT - THREAD_WAIT)
        os._exit(status)
    except BaseException:
        pass


def finish(status):
    """The command stream is over, or a channel failed: leave the command
    loop and the wrapper script, and let the interpreter end as it ends a
    program, with the end guard running (see THREAD_WAIT)."""
    global _ending, _sigint_handler
    if is_forked_copy():
        leave(status)
    drop_sent_region()
    drop_peer_region()
    _ending = True
    try:
        if _installed(signal.SIGINT) is not on_sigint:
            # The guard's signal needs ours; user code still sees its own.
            _sigint_handler = user_getsignal(signal.SIGINT)
            _install(signal.SIGINT, on_sigint)
        atexit.register(mark_threads_joined)
        _thread.start_new_thread(guard_end, (status,))
    except BaseException:
        pass
    raise SystemExit(status)


def complain(message):
    try:
        os.write(2, ("tarnvel worker: %s\n" % message).encode("utf-8", "replace"))
    except OSError:
        pass


def use_working_directory_for_imports():
    """sys.path[0] as ``python -c`` has it: "", the current directory, in
    place of the wrapper script's own folder, which stays off the user's
    import path (the worker and its helpers are loaded by file name)."""
    if not sys.path or not sys.argv or not sys.argv[0]:
        return
    script = sys.argv[0]
    own = {os.path.dirname(os.path.abspath(script)),
           os.path.dirname(os.path.realpath(script))}
    if sys.path[0] in own:
        sys.path[0] = ""


def main():
    use_working_directory_for_imports()
    # A Python-level handler, unlike SIG_IGN, is not inherited across exec:
    # processes that user code starts get the default SIGINT action.
    _install(signal.SIGINT, on_sigint)
    show_user_handlers()
    try:
        result_fd = open_result_channel(sys.argv[-1])
        os.set_inheritable(result_fd, False)
        command_fd = take_command_channel()
    except (ValueError, OSError) as exc:
        complain("cannot open channels: %s" % exc)
        leave(2)
    # What an interactive interpreter has: no script, no arguments.
    sys.argv[:] = [""]
    keep_forks_off_channels((command_fd, result_fd))
    watch_command_channel(command_fd)
    watch_interrupt_event()
    reader = CommandReader(command_fd)
    atexit.register(drop_sent_region)
    atexit.register(drop_peer_region)
    namespace = new_namespace()
    sys.modules[HELPER_ENTRY] = helper_entry(namespace)
    try:
        write_all(result_fd, (GREETING_WORD + "\n").encode("ascii"))
        while True:
            command = reader.read_command()
            if command is None:
                break
            status, payload = serve_keeping_region(namespace, command)
            if is_forked_copy():
                end_forked_copy(status, payload)
            send_reply(result_fd, status, payload)
    except ProtocolError as exc:
        complain("malformed command stream: %s" % exc)
        finish(2)
    except OSError:
        finish(1)  # the R side has gone away
    finish(0)


if __name__ == "__main__":
    main()
