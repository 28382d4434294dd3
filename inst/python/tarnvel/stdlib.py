"""Standard-library modules for the worker, out of reach of user files.

User code imports as under ``python -c``: sys.path[0] is "", the working
directory, which is R's. A json.py or traceback.py there is what a plain
`import json` would find, and it would run inside the worker (a harmless
local traceback.py used to end an instance at its first error). So the
worker's own modules import what they need through module(), which takes
the module from the standard library only: imported with "" and the
working directory off sys.path, and never one of that name that user code
imported from elsewhere (which stays user code's, in sys.modules, as under
python3; the worker keeps its own copy beside it). guarded() is the same
sys.path for a block of imports.
"""

import os
import sys

# Modules compiled into the interpreter are found before sys.path is
# consulted: nothing can shadow them.
_BUILTIN = frozenset(sys.builtin_module_names)
# Modules imported through module(), by name: the worker's own copies.
_ours = {}
_stdlib_dir = None


def standard_dir():
    """The interpreter's library directory, its links resolved, with a
    trailing separator."""
    global _stdlib_dir
    if _stdlib_dir is None:
        where = getattr(sys, "_stdlib_dir", None) or os.path.dirname(os.__file__)
        _stdlib_dir = os.path.realpath(where) + os.sep
    return _stdlib_dir


def is_standard(module):
    """True for a module of the interpreter's own (built in, frozen, or a
    file of its library directory)."""
    spec = getattr(module, "__spec__", None)
    if getattr(spec, "origin", None) in ("built-in", "frozen"):
        return True
    path = getattr(module, "__file__", None)
    return (isinstance(path, str)
            and os.path.realpath(path).startswith(standard_dir()))


class guarded:
    """sys.path without "", "." and the working directory for the block;
    the list itself (which user code may hold) is changed in place and put
    back as it was."""

    def __enter__(self):
        self.saved = list(sys.path)
        try:
            here = os.getcwd()
        except OSError:  # the working directory is gone
            here = None
        sys.path[:] = [entry for entry in self.saved
                       if isinstance(entry, str) and entry not in ("", ".")
                       and (here is None or os.path.realpath(entry) != here)]
        return self

    def __exit__(self, *exc):
        sys.path[:] = self.saved
        return False


def module(name):
    """The standard-library module `name` (a top-level name), imported the
    first time it is asked for (see the module's notes)."""
    found = _ours.get(name)
    if found is not None:
        return found
    found = sys.modules.get(name)
    if found is None and name in _BUILTIN:
        found = __import__(name)
    elif found is None or not is_standard(found):
        with guarded():
            if found is None:
                __import__(name)
                found = sys.modules[name]
            else:  # user code's own module of this name: ours beside it
                theirs = sys.modules.pop(name)
                try:
                    __import__(name)
                    found = sys.modules[name]
                finally:
                    sys.modules[name] = theirs
    _ours[name] = found
    return found
