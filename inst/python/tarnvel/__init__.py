"""Tarnvel's Python worker, a package by concern.

The wrapper script (pythonwrapperscript.py, beside this folder) loads it by
its file name under a private module name and calls worker.main(); the
folder is never put on sys.path, so user code neither imports it nor
shadows any of it.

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

Nothing is imported here: the modules load as the worker needs them.
"""
