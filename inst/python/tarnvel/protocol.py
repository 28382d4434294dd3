"""Framing of commands and replies on the worker's two channels, and the
texts of error replies.

    command: b"<code>,<length>\\n" followed by <length> payload bytes
    reply:   b"<status>,<length>\\n" followed by <length> payload bytes
             status STATUS_OK: success (the command's result)
             status STATUS_ERROR: failure (payload: error text, UTF-8; for
                 an exception, the traceback, a zero byte, then the
                 exception's type name, a line feed and its message)

The command codes and the rest of the shared numbers are in constants.py.
"""

import os
import sys
import time

from .constants import STATUS_ERROR, STATUS_OK

# Replies below this size are sent together with their header in one write.
SMALL_REPLY = 64 * 1024
# A command header is two decimal numbers; anything longer is garbage.
MAX_HEADER = 64
# Each read of the command channel asks for this many bytes; a payload
# larger than this is read into a buffer of its own.
READ_SIZE = 64 * 1024
# At most this many buffers go to one writev() (POSIX allows no fewer).
IOV_MAX = 1024

# The reply of every successful exec, formatted once.
EMPTY_OK_REPLY = b"%d,0\n" % STATUS_OK

# The name this package is loaded under (the wrapper script chooses it).
PACKAGE = __name__.rpartition(".")[0]


def select_module():
    from . import stdlib
    return stdlib.module("select")


def spin_budget(arguments):
    """The polling budget in microseconds the module passed
    ("--spin-us=N"); none on a machine with one processor."""
    budget = 0
    for argument in arguments:
        if argument.startswith("--spin-us="):
            try:
                budget = int(argument[len("--spin-us="):])
            except ValueError:
                budget = 0
    if (os.cpu_count() or 1) <= 1:
        return 0
    return max(budget, 0)


# Command headers seen before, parsed: a loop that sends the same small
# command again and again (most sessions do) skips the parsing, which costs
# more than the rest of reading a command. Emptied when full.
HEADER_CACHE_ENTRIES = 256
_parsed_headers = {}  # header bytes, without the line feed -> (code, length)

# The headers of successful replies of up to SMALL_MESSAGE_HEADERS bytes,
# formatted once each.
SMALL_MESSAGE_HEADERS = 4096
_ok_headers = {}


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

    def __init__(self, fd, spin_us=0):
        self.fd = fd
        self.pending = b""
        # After each reply the next command is polled for this long before
        # the read blocks: waking a blocked process on another processor
        # costs more than a small request. 0: never polled.
        self.spin_ns = spin_us * 1000 if spin_us > 0 else 0
        self.poller = None
        if self.spin_ns:
            select = select_module()
            if hasattr(select, "poll"):  # not on Windows: no polling there
                self.poller = select.poll()
                self.poller.register(fd, select.POLLIN)

    def _await_command(self):
        """Poll for the next command for the budget; the read that follows
        blocks if none came within it. A signal meanwhile is handled as in a
        blocking read (Python runs the handler between two polls)."""
        poll = self.poller.poll
        now = time.perf_counter_ns
        until = now() + self.spin_ns
        while not poll(0) and now() < until:
            pass

    def read_command(self):
        """Return (code, payload), or None when the stream ends."""
        data = self.pending
        if not data:
            # The usual case: nothing read ahead, and one read brings the
            # whole command.
            if self.poller is not None:
                self._await_command()
            data = os.read(self.fd, READ_SIZE)
            if not data:
                return None  # the module closed the stream: no more work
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
        parsed = _parsed_headers.get(header)
        if parsed is None:
            code, comma, length = header.partition(b",")
            if not (comma and code.isdigit() and length.isdigit()):
                raise ProtocolError("bad header %r" % header)
            parsed = int(code), int(length)
            if len(header) <= MAX_HEADER:
                if len(_parsed_headers) >= HEADER_CACHE_ENTRIES:
                    _parsed_headers.clear()
                _parsed_headers[header] = parsed
        code, length = parsed
        start = newline + 1
        end = start + length
        if end <= len(data):
            # The usual case for small commands: one read brought it all.
            self.pending = data[end:]
            return code, data[start:end]
        self.pending = b""
        payload = self._read_rest(data[start:], length)
        return None if payload is None else (code, payload)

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
    size = len(payload)
    if status == STATUS_OK and size < SMALL_MESSAGE_HEADERS:
        header = _ok_headers.get(size)
        if header is None:
            header = _ok_headers[size] = b"%d,%d\n" % (STATUS_OK, size)
    else:
        header = b"%d,%d\n" % (status, size)
    if size < SMALL_REPLY:
        reply = header + payload
        written = os.write(fd, reply)
        if written != len(reply):
            write_all(fd, memoryview(reply)[written:])
    else:
        # Large values: no concatenated copy, write header then payload.
        write_all(fd, header)
        write_all(fd, payload)


# ---- error replies ----------------------------------------------------------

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


def plain_failure(exc):
    """The reply for an error that has no traceback worth showing (a name
    or a message refused): its type and message alone."""
    name, message = exception_parts(exc)
    return STATUS_ERROR, error_payload("%s: %s" % (name, message), name, message)


def is_own_frame(entry):
    """True for a traceback entry that runs code of this package: the
    worker's frames around user code, and those inside it (the SIGINT
    handler that raises a KeyboardInterrupt or calls user code's handler,
    the signal functions, the value code)."""
    if entry is None:
        return False
    namespace = entry.tb_frame.f_globals
    name = namespace.get("__name__")
    if not (isinstance(name, str) and name.startswith(PACKAGE + ".")):
        return False
    module = sys.modules.get(name)
    return module is not None and module.__dict__ is namespace


def format_error(exc):
    """The failure payload for exc: its traceback without this package's
    own frames, then its type name and message (see error_payload)."""
    from . import stdlib  # loaded at the first error, not at start
    traceback = stdlib.module("traceback")
    tb = exc.__traceback__
    while is_own_frame(tb):
        tb = tb.tb_next
    entry = tb
    while entry is not None:
        following = entry.tb_next
        while is_own_frame(following):
            following = following.tb_next
        entry.tb_next = following
        entry = following
    text = "".join(traceback.format_exception(type(exc), exc, tb))
    if text.endswith("\n"):
        text = text[:-1]
    return error_payload(text, *exception_parts(exc))
