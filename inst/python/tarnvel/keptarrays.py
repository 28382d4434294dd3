"""Memory kept for the large NumPy arrays made from R's values.

A large array the worker fills from a message of R's (the block of doubles
of a data frame, an array's values when they are copied) is made over an
anonymous mapping kept here instead of fresh memory from the allocator.
Fresh pages cost more than the copy into them: the kernel zeroes each one
as it is first touched, and a virtual machine may have handed freed pages
back to its host, which then provides them again page by page. Once no
array lies over a kept mapping any more, the next array that fits is made
over it, its pages already in place.

What is held stays bounded: at most KEPT_BYTES in all, no mapping larger
than regions.KEEP_LIMIT, each dropped when it has been unused for
regions.IDLE_SECONDS (at the start of the next command); arrays smaller
than LEAST are made as usual. A mapping arrays still lie over is never
filled again: the pool forgets it instead, and its memory goes with the
last array.

Whether arrays still lie over a mapping is told from its reference count:
the pool's own reference is the only one once they are gone (an array over
a buffer holds a reference to the object that exports it, and so does each
view of the array).
"""

import sys

from . import regions, stdlib

mmap = stdlib.module("mmap")
_monotonic = stdlib.module("time").monotonic
_refcount = sys.getrefcount

# Below this an array's own allocation is cheap enough.
LEAST = 1 << 20
# At most this much in all: room for the arrays of the last values sent
# and for those of the next, which are made while the last still live.
KEPT_BYTES = 256 << 20
_HUGE = getattr(mmap, "MADV_HUGEPAGE", None)
# sys.getrefcount of a mapping the pool holds and nothing else does: the
# pool's list entry and the argument of the call.
_UNUSED_REFS = 2


class KeptArrays:
    def __init__(self):
        # [mapping, when an array was last made over it (monotonic)]
        self.kept = []

    def _free(self, entry):
        return _refcount(entry[0]) <= _UNUSED_REFS

    def empty(self, numpy, count, dtype):
        """A one-dimensional array of `count` elements of `dtype`, writable,
        its values unset (as numpy.empty)."""
        size = count * numpy.dtype(dtype).itemsize
        if size < LEAST or size > regions.KEEP_LIMIT:
            return numpy.empty(count, dtype=dtype)
        chosen = None
        for entry in self.kept:
            if len(entry[0]) >= size and self._free(entry) and (
                    chosen is None or len(entry[0]) < len(chosen[0])):
                chosen = entry
        if chosen is None:
            chosen = self._new(size)
            if chosen is None:
                return numpy.empty(count, dtype=dtype)
        chosen[1] = _monotonic()
        return numpy.frombuffer(chosen[0], dtype=dtype, count=count)

    def _new(self, size):
        """A new mapping beside the others, free ones too small dropped
        (the smallest first) while KEPT_BYTES leaves no room for it; None
        when arrays hold the room or the system refuses."""
        rounded = -(-size // regions.GRANULE) * regions.GRANULE
        held = sum(len(entry[0]) for entry in self.kept)
        free = sorted((entry for entry in self.kept if self._free(entry)),
                      key=lambda entry: len(entry[0]))
        while held + rounded > KEPT_BYTES and free:
            entry = free.pop(0)
            held -= len(entry[0])
            self._drop(entry)
        if held + rounded > KEPT_BYTES:
            return None
        try:
            mapping = mmap.mmap(-1, rounded)
        except (OSError, ValueError, OverflowError):
            return None
        if _HUGE is not None:
            try:
                mapping.madvise(_HUGE)
            except (OSError, ValueError):
                pass
        entry = [mapping, 0.0]
        self.kept.append(entry)
        return entry

    def _drop(self, entry):
        self.kept.remove(entry)
        if self._free(entry):
            entry[0].close()

    def expire(self):
        """Before a command: drop the mappings unused for IDLE_SECONDS (a
        mapping arrays still lie over is forgotten, not closed)."""
        if not self.kept:
            return
        now = _monotonic()
        for entry in list(self.kept):
            if now - entry[1] >= regions.IDLE_SECONDS:
                self._drop(entry)

    def drop(self):
        """At the end: forget every mapping."""
        for entry in list(self.kept):
            self._drop(entry)


state = KeptArrays()
