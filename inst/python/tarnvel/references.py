"""The objects R holds by reference: one table from ids to objects.

Every time an object goes to R as a REFERENCE it is put in the table under
a new id, so each reference R holds has its own entry and R's releases
(CMD_RELEASE, a batch of ids) never take an object another reference still
needs. The table's token, 64 random bits chosen when the table is made,
travels with each reference: a reference made by another child carries
another token and is refused rather than read as a wrong object.
"""

import os

from . import stdlib

_U64 = stdlib.module("struct").Struct("<Q")
TOKEN = int.from_bytes(os.urandom(8), "little")
objects = {}  # id -> object
_next_id = 0


def hold(value):
    """The id of a new entry for `value`."""
    global _next_id
    _next_id += 1
    objects[_next_id] = value
    return _next_id


def lookup(table, ident):
    """The object of a reference R sent; ValueError when it is not ours."""
    if table != TOKEN:
        raise ValueError("a reference to an object of another Python process "
                         "(table %016x, not %016x)" % (table, TOKEN))
    try:
        return objects[ident]
    except KeyError:
        raise ValueError("no object %d in the table of references "
                         "(released already)" % ident) from None


def release(payload):
    """Forgets the ids in `payload`, u64 little-endian each; ids not held
    are passed over (a release is never worth an error)."""
    view = memoryview(payload).cast("B")
    pop = objects.pop
    for (ident,) in _U64.iter_unpack(view[:len(view) - len(view) % 8]):
        pop(ident, None)

