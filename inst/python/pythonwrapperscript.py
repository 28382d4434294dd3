"""Tarnvel's wrapper script: the program every interpreter instance runs.

    python -u pythonwrapperscript.py 0x<16 hex digits>

The worker itself is the package in the folder `tarnvel` beside this
script (tarnvel/worker.py describes it). It is loaded as a package instead
of being this script because Python keeps the compiled form of a module in
__pycache__ (the package compiles them when it is installed), while a
script is compiled anew at every start: a few milliseconds for the worker,
a good part of the time an instance takes to start.
"""

import os
import sys

try:
    # The import machinery, loaded with the interpreter; reaching it
    # through importlib would import warnings and importlib first.
    from _frozen_importlib import ModuleSpec, module_from_spec
except ImportError:  # not CPython
    from importlib.machinery import ModuleSpec
    from importlib.util import module_from_spec

FOLDER = "tarnvel"
# The name the package goes by in sys.modules: not one user code imports
# (its own `tarnvel`, if it has one, stays its own).
PACKAGE = "_tarnvel"


def load_worker():
    """The worker module of the package beside this script. The package is
    found by this script's own directory and its modules by the package's
    folder, compiled forms used when they match their sources: sys.path
    plays no part, so neither the working directory nor -I or -P changes
    what is loaded."""
    folder = os.path.join(os.path.dirname(os.path.realpath(__file__)), FOLDER)
    # The package itself runs no code (its __init__.py is documentation):
    # a module with the folder as its path is all its modules need.
    spec = ModuleSpec(PACKAGE, None, is_package=True)
    spec.submodule_search_locations.append(folder)
    sys.modules[PACKAGE] = module_from_spec(spec)
    try:
        __import__(PACKAGE + ".worker")
    except BaseException:
        for name in [name for name in sys.modules
                     if name == PACKAGE or name.startswith(PACKAGE + ".")]:
            del sys.modules[name]
        raise
    return sys.modules[PACKAGE + ".worker"]


def main():
    try:
        worker = load_worker()
    except Exception as exc:  # missing, unreadable or broken worker
        try:
            os.write(2, ("tarnvel worker: cannot load the worker in %s: %s\n"
                         % (FOLDER, exc)).encode("utf-8", "replace"))
        except OSError:
            pass
        os._exit(2)  # no greeting: R reports the start as failed
    worker.main()


main()
