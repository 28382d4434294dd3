"""Tarnvel's wrapper script: the program every interpreter instance runs.

    python -u pythonwrapperscript.py 0x<16 hex digits>

The worker itself is the module tarnvel_worker.py beside this script, which
also describes the protocol. It is loaded as a module instead of being this
script because Python keeps the compiled form of a module in __pycache__
(the package compiles it when it is installed), while a script is compiled
anew at every start: a few milliseconds for the worker, a good part of the
time an instance takes to start.
"""

import os
import sys

try:
    # The loader behind `import`, loaded with the interpreter; reaching it
    # through importlib.machinery would import warnings and importlib first.
    from _frozen_importlib_external import SourceFileLoader
except ImportError:  # not CPython
    from importlib.machinery import SourceFileLoader

WORKER = "tarnvel_worker"


def load_worker():
    """The worker module from this script's own directory, compiled form
    used when it matches the source. sys.path plays no part, so neither the
    working directory nor -I or -P changes what is loaded."""
    path = os.path.join(os.path.dirname(os.path.realpath(__file__)),
                        WORKER + ".py")
    module = type(sys)(WORKER)
    module.__file__ = path
    SourceFileLoader(WORKER, path).exec_module(module)
    return module


def main():
    try:
        worker = load_worker()
    except Exception as exc:  # missing, unreadable or broken worker
        try:
            os.write(2, ("tarnvel worker: cannot load %s.py: %s\n"
                         % (WORKER, exc)).encode("utf-8", "replace"))
        except OSError:
            pass
        os._exit(2)  # no greeting: R reports the start as failed
    worker.main()


main()
