"""Shared regions (doc/value-format.md, "Shared regions").

A message of REGION_THRESHOLD bytes or more lies in a shared-memory region;
the pipe carries a reference: REGION_MARKER, the region's name as a TEXT
and the message's size (a u64). The worker reads R's regions and leaves
their names to R (removing the last one when it ends, should R be gone).
Its own, the one of its last reply, it keeps for the next command: a large
reply that fits fills it again (its pages exist, where a new region's would
first be zeroed by the kernel, at about the cost of the copy itself); any
other reply drops it and removes its name, as the worker's end does.

The state lives in one Regions object, `state`; this module loads with the
value code, at the first command that carries a value.
"""

import os
import sys
from struct import Struct

from . import stdlib
from .constants import (MAX_REGION_NAME, REGION_MARKER, REGION_PREFIX,
                        REGION_REFERENCE_BYTES)

# A reference: the marker, the name's length (a u64), the name, the size.
_HEAD = Struct("<BQ")
_SIZE = Struct("<Q")
_NAME_AT = _HEAD.size
assert _HEAD.size + _SIZE.size == REGION_REFERENCE_BYTES

_NAME_CHARS = frozenset("0123456789abcdef-")

try:
    _posixshmem = stdlib.module("_posixshmem")
except ImportError:  # Windows: named mappings of the paging file
    _posixshmem = None
mmap = stdlib.module("mmap")
# Linux fills the page table in one pass instead of a fault per page.
_MAP_FLAGS = mmap.MAP_SHARED | getattr(mmap, "MAP_POPULATE", 0) \
    if _posixshmem is not None else 0


def is_region_name(name):
    """True for a name of the form both sides make: REGION_PREFIX, then
    lower-case hexadecimal digits and '-' only."""
    return (len(REGION_PREFIX) < len(name) <= MAX_REGION_NAME
            and name.startswith(REGION_PREFIX)
            and _NAME_CHARS.issuperset(name[len(REGION_PREFIX):]))


def create_region(name, size):
    """A new region, mapped read-write; OSError when the system refuses
    (a name that exists is refused too)."""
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
        return mmap.mmap(fd, size, flags=_MAP_FLAGS,
                         prot=mmap.PROT_READ | mmap.PROT_WRITE)
    except BaseException:
        _posixshmem.shm_unlink(path)
        raise
    finally:
        os.close(fd)


def open_region(name, size):
    """R's region `name`, its first `size` bytes mapped read-only. OSError
    when it cannot be used."""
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
        return mmap.mmap(fd, size, flags=_MAP_FLAGS, prot=mmap.PROT_READ)
    finally:
        os.close(fd)


def _unlink(name):
    if _posixshmem is not None:
        try:
            _posixshmem.shm_unlink("/" + name)
        except OSError:
            pass  # R removed it when it opened it


class Regions:
    """The worker's regions: the one of its last reply, kept (with the
    process that made it), and the name of the last one R sent."""

    def __init__(self):
        self.counter = 0
        self.sent = None  # (name, mmap, process id)
        self.sent_used = False  # the reply being made fills it again
        self.peer = None

    def new_name(self):
        """The process id, a counter and 32 random bits: unique, and hard
        to guess ahead of time."""
        self.counter += 1
        return "%s%d-%x-%s" % (REGION_PREFIX, os.getpid(), self.counter,
                               os.urandom(4).hex())

    def drop_sent(self):
        """Unmap the region of the last reply and remove its name (only in
        the process that made it, never in a forked copy)."""
        if self.sent is None:
            return
        name, region, pid = self.sent
        self.sent = None
        if pid != os.getpid():
            return
        try:
            region.close()
        except BufferError:
            pass  # views of it still live; it is unmapped with the last one
        _unlink(name)

    def drop_peer(self, owner_pid):
        """At the end: remove the name of the last region R sent, which R
        removes itself unless it is gone."""
        if self.peer is not None and os.getpid() == owner_pid:
            _unlink(self.peer)

    def reference(self, pieces, length):
        """The message (pieces, length) placed in the kept region when it
        fits, else in a new one; its reference, or None when no region can
        be made (the message then goes through the pipe)."""
        sent = self.sent
        if sent is not None and sent[2] == os.getpid() and len(sent[1]) >= length:
            name, region, _ = sent
        else:
            self.drop_sent()
            name = self.new_name()
            try:
                region = create_region(name, length)
            except (OSError, ValueError, OverflowError):
                return None
        at = 0
        for piece in pieces:
            view = memoryview(piece).cast("B")
            region[at:at + len(view)] = view
            at += len(view)
        self.sent = (name, region, os.getpid())
        self.sent_used = True
        encoded = name.encode("ascii")
        return _HEAD.pack(REGION_MARKER, len(encoded)) + encoded + _SIZE.pack(length)


state = Regions()


def region_reference(pieces, length):
    """state.reference(): where the value commands place a large reply."""
    return state.reference(pieces, length)


class RegionMessage:
    """The message that starts at `view`: the view itself, or, for a region
    reference, a view of the region, mapped for as long as the with block
    lasts. ValueError for a reference that cannot be used."""

    def __init__(self, view):
        self.view = view
        self.region = None
        self.mapped = None

    def __enter__(self):
        view = self.view
        if not len(view) or view[0] != REGION_MARKER:
            return view
        if len(view) < REGION_REFERENCE_BYTES:
            raise ValueError("the shared region's reference is too short")
        _, size = _HEAD.unpack_from(view)
        if size > MAX_REGION_NAME or len(view) != REGION_REFERENCE_BYTES + size:
            raise ValueError("the shared region's reference is malformed")
        name = bytes(view[_NAME_AT:_NAME_AT + size]).decode("ascii", "replace")
        if not is_region_name(name):
            raise ValueError("not a shared region of ours: %r" % name)
        length = _SIZE.unpack_from(view, _NAME_AT + size)[0]
        if length == 0:
            raise ValueError("an empty message in shared region %s" % name)
        try:
            self.region = open_region(name, length)
        except (OSError, ValueError, OverflowError) as exc:
            raise ValueError("cannot read shared region %s: %s" % (name, exc)) from None
        state.peer = name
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
