"""Tarnvel's Python worker, a package by concern.

The wrapper script (pythonwrapperscript.py, beside this folder) loads this
package by its file name under a private module name and runs
load_worker().main(); the folder is never put on sys.path, so user code
neither imports it nor shadows any of it.

    constants  the numbers and names shared with the R module
    stdlib     standard-library imports that a file in the working
               directory cannot shadow
    protocol   framing of commands and replies, error texts
    signals    SIGINT: user code's handlers, running user code
    regions    shared-memory regions for large value messages
    commands   the command table and what each command does
    lifecycle  forks, the end, the hang-up watch, the Windows interrupt
    worker     main(): the start and the command loop
    helpers    what py_config runs (loaded at first use)
    values     the binary value format (loaded at the first value command)

Importing the package loads none of them.
"""

import os
import sys

# The modules the worker imports before its greeting, each after those it
# imports.
START = ("constants", "signals", "lifecycle", "protocol", "commands", "worker")


def load_worker():
    """The worker module, with the modules of START loaded straight from
    their files in this folder (compiled forms used while they match their
    sources), which spares the import system's search for each at every
    start. Any other module of the package, and any of these should START
    fall behind, is found by the import system in this folder."""
    try:
        from _frozen_importlib import module_from_spec
        from _frozen_importlib_external import SourceFileLoader, spec_from_file_location
    except ImportError:  # not CPython
        from importlib.machinery import SourceFileLoader
        from importlib.util import module_from_spec, spec_from_file_location

    folder = __path__[0]
    try:
        for name in START:
            path = os.path.join(folder, name + ".py")
            loader = SourceFileLoader("%s.%s" % (__name__, name), path)
            spec = spec_from_file_location(loader.name, path, loader=loader)
            module = sys.modules[spec.name] = module_from_spec(spec)
            spec.loader.exec_module(module)
            globals()[name] = module
        __import__(__name__ + ".worker")
    except BaseException:
        for name in [name for name in sys.modules if name.startswith(__name__ + ".")]:
            del sys.modules[name]
        raise
    return sys.modules[__name__ + ".worker"]
