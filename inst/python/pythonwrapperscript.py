"""Tarnvel's wrapper script: the program every interpreter instance runs.

    python -u pythonwrapperscript.py --spin-us=N 0x<16 hex digits>

The worker is the package in the folder `tarnvel` beside this script
(tarnvel/__init__.py describes it). A script is
compiled anew at every start, a module is not (the package's are compiled
when it is installed), so this script is kept short.
"""

import gc
import os
import sys

try:
    # The import machinery, loaded with the interpreter; reaching it
    # through importlib would import warnings and importlib first.
    from _frozen_importlib import module_from_spec
    from _frozen_importlib_external import SourceFileLoader, spec_from_file_location
except ImportError:  # not CPython
    from importlib.machinery import SourceFileLoader
    from importlib.util import module_from_spec, spec_from_file_location

FOLDER = "tarnvel"
# Its name in sys.modules: not one user code imports (a `tarnvel` of its
# own stays its own).
PACKAGE = "_tarnvel"


def main():
    """Loads the package by this script's own directory, never through
    sys.path (so neither the working directory nor -I or -P changes what
    is loaded), and runs the worker. The cycle collector is off until the
    worker is ready for its first command (see tarnvel.main)."""
    gc.disable()
    folder = os.path.join(os.path.dirname(os.path.realpath(__file__)), FOLDER)
    try:
        path = os.path.join(folder, "__init__.py")
        spec = spec_from_file_location(PACKAGE, path, loader=SourceFileLoader(PACKAGE, path),
                                       submodule_search_locations=[folder])
        package = sys.modules[PACKAGE] = module_from_spec(spec)
        spec.loader.exec_module(package)
        package.load()
    except Exception as exc:  # missing, unreadable or broken worker
        try:
            os.write(2, ("tarnvel worker: cannot load the worker in %s: %s\n"
                         % (folder, exc)).encode("utf-8", "replace"))
        except OSError:
            pass
        os._exit(2)  # no greeting: R reports the start as failed
    package.main()


main()
