"""Shared regions (doc/value-format.md, "Shared regions").

A message of REGION_THRESHOLD bytes or more lies in a shared-memory region;
the pipe carries a reference: REGION_MARKER, the region's name as a TEXT
and the message's size (a u64). The worker reads R's regions and leaves
their names to R, but remembers those R may still hold: at its end it
removes them, since R may be gone without having removed them (R does
nothing at its exit, and a killed R can do nothing).

What is mapped is kept from one command to the next, whatever goes
between: the worker's own region, which every large reply that fits fills
again (a new region's pages are first zeroed by the kernel, at about 1 ms
per MB, more than the copy), and its mappings of R's (up to MAPPED, as many
as R keeps), which R fills again under the same names. A reply that does not fit gets a larger region. So that what is held
stays bounded, a region of more than KEEP_LIMIT bytes is not kept: the
worker unmaps its own as soon as the reply is in it, and R, having read it,
removes its name (the worker removes it too, at the next command, should R
not have); a mapping of R's that large goes at the end of the command.
Anything unused for IDLE_SECONDS goes at the start of the next command, and
everything at the worker's end.

R reads a reply's region before it sends its next command, and the worker
reads a command's region before it runs any user code (which may make R
send nested commands): so neither side ever fills its region while the
other may still read the last message in it.

The state lives in one Regions object, `state`; this module loads with the
value code, at the first command that carries a value.
"""

import os
import sys
from struct import Struct

from . import stdlib
from .constants import (MAX_REGION_NAME, REGION_HEADER_BYTES, REGION_MARKER,
                        REGION_PREFIX, REGION_REFERENCE_BYTES)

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
_monotonic = stdlib.module("time").monotonic

# The largest region, and mapping of R's, kept after the command that used
# it; the time a region is kept unused (R's side keeps the same).
KEEP_LIMIT = 128 << 20
IDLE_SECONDS = 30.0
# New regions are made in whole MiB, so messages that grow a little still fit.
GRANULE = 1 << 20
_HUGE = getattr(mmap, "MADV_HUGEPAGE", None)
# At most this many of R's regions mapped (as many as R keeps).
MAPPED = 4
# The least an array must hold to be made over R's region instead of copied.
LEND_LEAST = 1 << 20
try:
    _fcntl = stdlib.module("fcntl")
    _weakref = stdlib.module("weakref")
except ImportError:  # Windows
    _fcntl = _weakref = None
# Linux fills the page table in one pass instead of a fault per page.
_MAP_FLAGS = mmap.MAP_SHARED | getattr(mmap, "MAP_POPULATE", 0) \
    if _posixshmem is not None else 0


def is_region_name(name):
    """True for a name of the form both sides make: REGION_PREFIX, then
    lower-case hexadecimal digits and '-' only."""
    return (len(REGION_PREFIX) < len(name) <= MAX_REGION_NAME
            and name.startswith(REGION_PREFIX)
            and _NAME_CHARS.issuperset(name[len(REGION_PREFIX):]))


def _advise(region):
    """Huge pages asked for, where the system offers them for the mapping."""
    if _HUGE is not None:
        try:
            region.madvise(_HUGE)
        except (OSError, ValueError):
            pass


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
        region = mmap.mmap(fd, size, flags=_MAP_FLAGS,
                           prot=mmap.PROT_READ | mmap.PROT_WRITE)
        _advise(region)
        return region
    except BaseException:
        _posixshmem.shm_unlink(path)
        raise
    finally:
        os.close(fd)


def open_region(name, size):
    """R's region `name` mapped read-only: on POSIX all of it (R fills it
    again under the same name, never making it smaller), on Windows its
    first `size` bytes. OSError when it holds fewer than `size` bytes or
    cannot be used."""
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
        whole = os.fstat(fd).st_size
        if whole < size:
            raise OSError("region %s is smaller than its message" % name)
        region = mmap.mmap(fd, whole, flags=_MAP_FLAGS, prot=mmap.PROT_READ)
        _advise(region)
        return region
    finally:
        os.close(fd)


def _unlink(name):
    if _posixshmem is not None:
        try:
            _posixshmem.shm_unlink("/" + name)
        except OSError:
            pass  # R removed it when it opened it


def _still_named(name):
    """Whether R's region `name` still has its name (Windows: always)."""
    if _posixshmem is None:
        return True
    try:
        os.close(_posixshmem.shm_open("/" + name, os.O_RDONLY, mode=0))
    except OSError:
        return False
    return True


def _close(region):
    try:
        region.close()
    except BufferError:
        pass  # views of it still live; it is unmapped with the last one


def _kept(entries, keep):
    """The mapping entries for which keep(entry) holds; the others are
    unmapped."""
    kept = []
    for entry in entries:
        if keep(entry):
            kept.append(entry)
        else:
            _close(entry[1])
    return kept


class Regions:
    """The worker's regions: the one it fills with large replies, kept
    (with the process that made it), and its mapping of R's last region."""

    def __init__(self):
        self.counter = 0
        self.sent = None  # (name, mmap, process id)
        self.unkept = None  # (name, process id) of a region too large to keep
        self.sent_used = 0.0  # when it was last filled (monotonic seconds)
        # The names of R's regions that messages came in and that R may
        # still hold, the last one last: R keeps up to four regions, and one
        # that arrays lie in may be neither the last it sent nor one the
        # worker still maps. A name joins at its first message, when those
        # R has removed meanwhile leave (see view_of).
        self.peers = []
        # The worker's mappings of R's regions, kept, each [name, mmap, its
        # address once asked, when it was last used]: of the one the last
        # message came in, and of up to MAPPED - 1 others, the latest
        # first (R keeps up to four: values of different sizes, and one
        # arrays lie in).
        self.mapped = None
        self.others = []
        # The private mappings of R's regions arrays are made over, by
        # name (LentMapping).
        self.lent = {}
        # Those of them that hold a lock on their region.
        self.locked_lent = []

    def new_name(self):
        """The process id, a counter and 32 random bits: unique, and hard
        to guess ahead of time."""
        self.counter += 1
        return "%s%d-%x-%s" % (REGION_PREFIX, os.getpid(), self.counter,
                               os.urandom(4).hex())

    def drop_sent(self):
        """Unmap the region of the last reply and remove its name (only in
        the process that made it, never in a forked copy)."""
        if self.unkept is not None:
            if self.unkept[1] == os.getpid():
                _unlink(self.unkept[0])
            self.unkept = None
        if self.sent is None:
            return
        name, region, pid = self.sent
        self.sent = None
        if pid != os.getpid():
            return
        _close(region)
        _unlink(name)

    def _mappings(self):
        return ([self.mapped] if self.mapped is not None else []) + self.others

    def drop_mapped(self):
        """Unmap R's regions (their names are R's)."""
        for entry in self._mappings():
            _close(entry[1])
        self.mapped = None
        self.others = []
        for entry in list(self.lent.values()):
            self._forget_lent(entry)
        self.locked_lent = []

    def _keep_mappings(self, keep):
        """Keep the mappings for which keep(entry) holds, unmapping the
        others."""
        count = len(self.others) + (self.mapped is not None)
        if self.mapped is not None and not _kept([self.mapped], keep):
            self.mapped = None
        if self.others:
            self.others = _kept(self.others, keep)
        if len(self.others) + (self.mapped is not None) < count:
            self._prune_lent()

    def drop_peers(self, owner_pid):
        """At the end: remove the names of R's regions that R may still
        hold (only in the process that owns the channels, never in a forked
        copy). R removes them itself when it cleans up the instance, but it
        does nothing at its own exit, and a killed R nothing at all; the
        worker ends then too, when its command stream ends."""
        self.drop_mapped()
        if os.getpid() == owner_pid:
            for name in self.peers:
                _unlink(name)
            self.peers = []

    def _note_peer(self, name):
        """Remember R's region `name`, which a message came in for the first
        time, forgetting those whose names R has removed. That costs a
        system call per name remembered (four at most: R holds four regions),
        only when R has made a new region, which costs R far more."""
        if _posixshmem is None:
            return  # Windows: a mapping's name goes with its last handle
        self.peers = [old for old in self.peers if _still_named(old)]
        self.peers.append(name)

    def expire(self):
        """Before a command: remove the name of a region too large to keep
        (R has read it), and drop what has not been used for IDLE_SECONDS."""
        if self.unkept is not None:
            if self.unkept[1] == os.getpid():
                _unlink(self.unkept[0])
            self.unkept = None
        if self.sent is None and self.mapped is None and not self.others:
            return
        now = _monotonic()
        if self.sent is not None and now - self.sent_used >= IDLE_SECONDS:
            self.drop_sent()
        self._keep_mappings(lambda entry: now - entry[3] < IDLE_SECONDS)

    def settle(self):
        """After a command: drop mappings of R's regions above KEEP_LIMIT."""
        if self.mapped is None and not self.others:
            return  # the usual case: no region of R's mapped
        self._keep_mappings(lambda entry: len(entry[1]) <= KEEP_LIMIT)

    def reference(self, pieces, length):
        """The message (pieces, length) placed in the kept region when it
        fits, else in a new one; its reference, or None when no region can
        be made (the message then goes through the pipe)."""
        sent = self.sent
        if sent is not None and sent[2] == os.getpid() and len(sent[1]) >= length:
            name, region, _ = sent
        else:
            self.drop_sent()
            region = None
            rounded = -(-length // GRANULE) * GRANULE
            # The rounded size, or, when the system refuses it, the
            # message's own.
            for size in (rounded, length) if rounded != length else (length,):
                name = self.new_name()
                try:
                    region = create_region(name, size)
                    break
                except (OSError, ValueError, OverflowError):
                    continue
            if region is None:
                return None
        at = 0
        for piece in pieces:
            view = memoryview(piece).cast("B")
            region[at:at + len(view)] = view
            at += len(view)
        if len(region) > KEEP_LIMIT:
            # Not kept: the name stays until R has read the message.
            self.sent = None
            _close(region)
            self.unkept = (name, os.getpid())
        else:
            self.sent = (name, region, os.getpid())
            self.sent_used = _monotonic()
        encoded = name.encode("ascii")
        return _HEAD.pack(REGION_MARKER, len(encoded)) + encoded + _SIZE.pack(length)

    def view_of(self, name, length):
        """A view of the message of `length` bytes in R's region `name`,
        which starts at the offset the region's first 8 bytes give, through
        the kept mapping when it is of that region and large enough."""
        least = REGION_HEADER_BYTES + length
        if self.mapped is None or self.mapped[0] != name:
            if name not in self.peers:
                self._note_peer(name)
            # One of the others, when it is that one, or a new mapping.
            found = None
            others = [] if self.mapped is None else [self.mapped]
            for entry in self.others:
                if entry[0] == name:
                    found = entry
                else:
                    others.append(entry)
            if found is None:
                # A region of R's not seen before: R may have let others go
                # for it (a larger one took their place), and so do we.
                others = _kept(others, lambda entry: _still_named(entry[0]))
            while len(others) > MAPPED - 1:
                _close(others.pop()[1])
            self.others = others
            self.mapped = found
            if found is None:
                self._prune_lent()
        entry = self.mapped
        if entry is None or len(entry[1]) < least:
            if entry is not None:
                _close(entry[1])
            self.mapped = None
            entry = self.mapped = [name, open_region(name, least), None, 0.0]
        region = entry[1]
        offset = _SIZE.unpack_from(region, 0)[0]
        if offset < _SIZE.size or offset > (1 << 62):
            raise OSError("region %s has no message offset" % name)
        if len(region) < offset + length:
            # Windows maps what was asked for only.
            _close(region)
            self.mapped = None
            entry = self.mapped = [name, open_region(name, offset + length), None, 0.0]
            region = entry[1]
        entry[3] = _monotonic()
        return memoryview(region)[offset:offset + length]

    def lend(self, numpy, data, dtype):
        """An array of `dtype` over `data`, bytes of the message being read
        from R's region, made without copying them: over a private mapping
        of the region (see _private). None when that cannot be done
        (Windows, data not in R's region, fewer than LEND_LEAST bytes, less
        than half the region, not aligned for dtype, or no lock), and the
        caller copies."""
        if not self._may_lend(len(data)):
            return None
        width = numpy.dtype(dtype).itemsize
        offset = self._offset_of(numpy, data)
        if (self.mapped[2] + offset) % width:
            return None
        lent = self._private(offset, len(data))
        if lent is None:
            return None
        private, at = lent
        return numpy.frombuffer(private, dtype=dtype, count=len(data) // width,
                                offset=at)

    def lend_block(self, numpy, columns):
        """A 2-d array of doubles, one row for each of `columns` (bytes of
        the message being read from R's region, each as long as the first),
        made without copying them as lend() makes an array: shape (c, n),
        dtype "<f8", strides (S, 8), where S is the distance from each
        column's first byte to the next one's. pandas makes its block of a
        frame of doubles so. None when that cannot be done: as for lend()
        (the columns and the bytes between them are the span that must lie
        in the region and fill about half of it), the first column not on a
        boundary of 8, the columns not at one distance, or that distance
        not a multiple of 8 or shorter than a column."""
        count = len(columns)
        if not count:
            return None
        size = len(columns[0])
        if (size % 8 or any(len(column) != size for column in columns)
                or not self._may_lend(count * size)):
            return None
        offsets = [self._offset_of(numpy, column) for column in columns]
        first = offsets[0]
        stride = offsets[1] - first if count > 1 else size
        if (self.mapped[2] + first) % 8 or stride % 8 or stride < size:
            return None
        if any(offsets[i] != first + i * stride for i in range(2, count)):
            return None
        lent = self._private(first, (count - 1) * stride + size)
        if lent is None:
            return None
        private, at = lent
        return numpy.ndarray((count, size // 8), dtype="<f8", buffer=private,
                             offset=at, strides=(stride, 8))

    def _may_lend(self, size):
        """Whether arrays of `size` bytes may be made over R's last region:
        on POSIX, with a region mapped, and LEND_LEAST bytes or more."""
        return (_fcntl is not None and _posixshmem is not None
                and self.mapped is not None and size >= LEND_LEAST)

    def _offset_of(self, numpy, data):
        """Where `data` starts in the mapping of R's last region (what is
        not in it gives an offset outside 0 to its size)."""
        mapped = self.mapped
        # Addresses from the array interface (ndarray.ctypes would import
        # ctypes).
        if mapped[2] is None:
            mapped[2] = numpy.frombuffer(mapped[1], "u1").__array_interface__["data"][0]
        return numpy.frombuffer(data, "u1").__array_interface__["data"][0] - mapped[2]

    def _private(self, offset, length):
        """The `length` bytes at `offset` of R's last region in its private
        mapping (see LentMapping), under a shared lock on the region: R
        does not fill a region that is locked so, it takes another for its
        next message. The buffer to make arrays over (their base: the lock
        is let go once nothing holds it, see release_lent) and where
        `offset` lies in it; None when the bytes are not all in the
        region, fill much less than half of it, or the lock or the mapping
        cannot be had."""
        name, region = self.mapped[0], self.mapped[1]
        if offset < 0 or offset + length > len(region):
            return None
        # An array holds all of R's region while it lives: one in much less
        # than half of it is copied, so that R keeps its region for the
        # next large message instead of making a new one.
        if 2 * length < len(region) - REGION_HEADER_BYTES - 2 * GRANULE:
            return None
        entry = self.lent.get(name)
        if entry is not None and len(entry.mapping) < offset + length:
            self._forget_lent(entry)
            entry = None
        if entry is None:
            entry = LentMapping.open(name, len(region))
            if entry is None:
                return None
            self.lent[name] = entry
        if not entry.locked:
            if not entry.lock():
                return None
            self.locked_lent.append(entry)
        return entry.mapping, offset

    def release_lent(self):
        """After a reply: let go of the lock on each of R's regions that no
        array lies over any more, so that R may fill it again. Its mapping
        is kept for the next array made in that region, unless the worker
        wrote in it."""
        locked = []
        for entry in self.locked_lent:
            if not entry.release():
                locked.append(entry)
            elif entry.written():
                self._forget_lent(entry)
        self.locked_lent = locked

    def _prune_lent(self):
        """Forget the private mappings of R's regions the worker maps no
        more (R may have let them go)."""
        if self.lent:
            mapped = {entry[0] for entry in self._mappings()}
            for entry in [e for e in self.lent.values() if e.name not in mapped]:
                self._forget_lent(entry)

    def _forget_lent(self, entry):
        """Forget the private mapping `entry`: closed when no array lies
        over it, else left to the arrays (it goes with the last, and its
        lock with it)."""
        del self.lent[entry.name]
        if entry in self.locked_lent:
            self.locked_lent.remove(entry)
        entry.close()


class LentMapping:
    """A private mapping of one of R's regions, all of it, for the arrays
    the worker makes over R's bytes without copying them: pages an array
    writes become the worker's own, R's stay as they are. It is kept after
    its arrays have gone, for the next array made in that region: R fills
    the same pages again, which an untouched private page shows, and pages
    already in the page table need no fault (about 2 ms for 32 MB here;
    filling the page table ahead, MADV_POPULATE_READ, costs as much). A
    mapping the worker has written in is not kept.

    Every array made over the mapping holds a reference to it (NumPy's
    buffer of an array, which each view of the array holds): once the
    pool's is the only one, no array lies over it. While one does, a
    shared flock on the region, through a descriptor of the mapping's own,
    tells R not to fill it."""

    def __init__(self, name, mapping, fd):
        self.name = name
        self.mapping = mapping
        self.fd = fd
        self.pid = os.getpid()
        self.locked = False
        # Should the mapping outlive the pool (forgotten with arrays over
        # it), its descriptor, and the lock, go with it.
        self.closer = _weakref.finalize(mapping, os.close, fd)

    @classmethod
    def open(cls, name, size):
        """R's region `name` mapped privately, `size` bytes; None when the
        system refuses."""
        try:
            fd = _posixshmem.shm_open("/" + name, os.O_RDONLY, mode=0)
        except OSError:
            return None
        try:
            mapping = mmap.mmap(fd, size, flags=mmap.MAP_PRIVATE,
                                prot=mmap.PROT_READ | mmap.PROT_WRITE)
        except (OSError, ValueError):
            os.close(fd)
            return None
        return cls(name, mapping, fd)

    def lock(self):
        """Take the lock, for new arrays over the mapping; False when it
        cannot be had."""
        try:
            _fcntl.flock(self.fd, _fcntl.LOCK_SH | _fcntl.LOCK_NB)
        except OSError:
            return False
        self.locked = True
        return True

    def release(self):
        """When no array lies over the mapping any more, let go of the
        lock. True when none does."""
        # The attribute's reference and the call's: nothing else holds it.
        if sys.getrefcount(self.mapping) > 2:
            return False
        if self.locked and self.pid == os.getpid():
            _fcntl.flock(self.fd, _fcntl.LOCK_UN)
            self.locked = False
        return True

    def written(self):
        """Whether a page of the mapping is the worker's own (an array
        wrote in it), from the page map (/proc/self/pagemap: bit 63 present,
        61 file page, 62 swapped, which only the worker's own pages are);
        True when that cannot be told."""
        numpy = sys.modules.get("numpy")
        if numpy is None:
            return True
        page = mmap.PAGESIZE
        address = numpy.frombuffer(self.mapping, "u1").__array_interface__["data"][0]
        pages = -(-len(self.mapping) // page)
        try:
            fd = os.open("/proc/self/pagemap", os.O_RDONLY | os.O_CLOEXEC)
            try:
                entries = os.pread(fd, 8 * pages, 8 * (address // page))
            finally:
                os.close(fd)
        except OSError:
            return True
        if len(entries) != 8 * pages:
            return True
        bits = numpy.frombuffer(entries, "<u8")
        own = ((bits >> 63) & ~(bits >> 61)) | (bits >> 62)
        return bool((own & 1).any())

    def close(self):
        """Unmap now when no array lies over the mapping; else it goes with
        the last of them."""
        if not self.release():
            return
        try:
            self.mapping.close()
        except BufferError:  # a view made since: it goes with that view
            return
        self.closer()


state = Regions()


def region_reference(pieces, length):
    """state.reference(): where the value commands place a large reply."""
    return state.reference(pieces, length)


class RegionMessage:
    """The message that starts at `view`: the view itself, or, for a region
    reference, a view of R's region, valid for as long as the with block
    lasts. ValueError for a reference that cannot be used."""

    def __init__(self, view):
        self.view = view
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
            self.mapped = state.view_of(name, length)
        except (OSError, ValueError, OverflowError) as exc:
            raise ValueError("cannot read shared region %s: %s" % (name, exc)) from None
        return self.mapped

    def __exit__(self, *exc):
        if self.mapped is not None:
            self.mapped.release()
            self.mapped = None
        return False
