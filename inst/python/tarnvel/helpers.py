"""Tarnvel's helpers: what py_config runs inside an instance.

The worker loads this module the first time a statement from R asks for it
(see helper_entry in __init__.py), so an instance that never asks for its
configuration never loads it. The statement R sends has the form

    import __tarnvel__
    try:
        __tarnvel__.store_config()
    finally:
        del __tarnvel__

The functions work in the user's namespace, `namespace`, which the worker
sets when it loads the module, and look up nothing in it but the names they
bind: the module's own globals are its own, so a user variable called `os`
or `dict` changes nothing here. Values travel to R through the value
commands (get value), not through this module.
"""

import os
import sys

from . import stdlib
from .protocol import exception_parts, wire_text

# The user's namespace (the instance's __main__ globals); set by the worker.
namespace = None

# Where a helper leaves its result for the R side to fetch (with the get
# value command) and delete at once.
RESULT = "__tarnvel_result__"


def _error_parts(exc):
    """[traceback, type name, message] for exc, the three parts of a
    worker's error reply. The traceback keeps only the frames of user code."""
    traceback = stdlib.module("traceback")
    frames = [frame for frame in traceback.extract_tb(exc.__traceback__)
              if frame.filename != __file__]
    lines = traceback.format_exception_only(type(exc), exc)
    if frames:
        lines = (["Traceback (most recent call last):\n"]
                 + traceback.format_list(frames) + lines)
    parts = ["".join(lines).rstrip("\n")] + list(exception_parts(exc))
    return [wire_text(part).decode("utf-8") for part in parts]


def store_config():
    """Stores under RESULT {"value": what R's py_config() reports of this
    interpreter}, or {"error": [traceback, type name, message]}."""
    try:
        info = {"executable": sys.executable,
                "version": "%d.%d.%d" % sys.version_info[:3],
                "prefix": sys.prefix,
                "base_prefix": sys.base_prefix,
                "pid": os.getpid()}
        namespace[RESULT] = {"value": info}
    except BaseException as exc:
        namespace[RESULT] = {"error": _error_parts(exc)}
