"""Tarnvel's helpers: what py_assign, py_get_var(json = TRUE) and py_config
run inside an instance.

The worker loads this module from its own directory the first time a
statement from R asks for it (see helper_entry in tarnvel_worker.py), so an
instance that never assigns or fetches JSON never loads it. The statements R
sends have the form

    import __tarnvel__
    try:
        __tarnvel__.assign('<base64>', '<base64>')
    finally:
        del __tarnvel__

Every argument is a base64 literal, so nothing in the data can be read as
code; the functions receive the decoded bytes. They work in the user's
namespace, `namespace`, which the worker sets when it loads the module, and
look up nothing in it but the names they bind or read: the module's own
globals are its own, so a user variable called `json` or `list` changes
nothing here.
"""

import base64
import json
import math
import os
import sys
import traceback

# The user's namespace (the instance's __main__ globals); set by the worker.
namespace = None
# The worker's exception_parts and wire_text, set with `namespace`: an
# error stored here reads as the worker's own error replies read. Its
# check_name too: names are checked by one rule for every command.
exception_parts = None
wire_text = None
check_name = None

# Where store_json leaves its result for the R side to fetch.
JSON_RESULT = "__tarnvel_json__"
JSON_DIR = os.path.dirname(json.__file__)


def decode(literal):
    """The bytes of a base64 argument."""
    return base64.b64decode(literal, validate=True)


# ---- py_assign ---------------------------------------------------------------

def assign(name, data):
    """Binds the value of the JSON text `data` to the variable `name`."""
    name = check_name(decode(name))
    namespace[name] = json.loads(decode(data).decode("utf-8", "surrogateescape"))


# ---- py_get_var(json = TRUE) -------------------------------------------------

def _fallback(obj):
    tolist = getattr(obj, "tolist", None)
    if callable(tolist):
        return tolist()
    if isinstance(obj, (set, frozenset)):
        try:
            return sorted(obj)
        except TypeError:
            return list(obj)
    return str(obj)


def _plain(obj):
    """obj with every non-finite float spelt "NaN", "Inf" or "-Inf"."""
    if isinstance(obj, float):
        if math.isfinite(obj):
            return obj
        return "NaN" if obj != obj else ("Inf" if obj > 0 else "-Inf")
    if isinstance(obj, (str, int)) or obj is None:
        return obj
    if isinstance(obj, dict):
        return {key: _plain(item) for key, item in obj.items()}
    if isinstance(obj, (list, tuple)):
        return [_plain(item) for item in obj]
    return _plain(_fallback(obj))


def encode(value):
    try:
        return json.dumps(value, allow_nan=False, default=_fallback)
    except TypeError:  # keys JSON cannot hold, such as tuples
        return json.dumps(str(value))
    except ValueError:  # a non-finite float, or a reference cycle
        pass
    try:
        return json.dumps(_plain(value), allow_nan=False, default=_fallback)
    except (TypeError, ValueError, RecursionError):
        return json.dumps(str(value))


def _error_json(exc):
    """The JSON text of [traceback, type name, message] for exc, the three
    parts of a worker's error reply (an R string cannot hold the zero byte
    that separates them there). The traceback keeps only the frames of user
    code (a __str__ or tolist() that raised)."""
    ours = (__file__, check_name.__code__.co_filename)
    frames = [frame for frame in traceback.extract_tb(exc.__traceback__)
              if frame.filename not in ours
              and not frame.filename.startswith(JSON_DIR)]
    lines = traceback.format_exception_only(type(exc), exc)
    if frames:
        lines = (["Traceback (most recent call last):\n"]
                 + traceback.format_list(frames) + lines)
    parts = ["".join(lines).rstrip("\n")] + list(exception_parts(exc))
    return json.dumps([wire_text(part).decode("utf-8") for part in parts])


def store_json(name):
    """Stores, under JSON_RESULT, "0" followed by the JSON text of the
    variable `name`, or "1" followed by the JSON text of the error's
    traceback, type name and message; the R side fetches it and deletes it
    at once. All JSON is ASCII (non-ASCII characters travel as \\u
    escapes)."""
    try:
        name = check_name(decode(name))
        if name not in namespace:
            raise NameError("name '%s' is not defined" % name)
        namespace[JSON_RESULT] = "0" + encode(namespace[name])
    except BaseException as exc:
        namespace[JSON_RESULT] = "1" + _error_json(exc)


def store_config():
    """Stores, as store_json does, what R's py_config() reports of this
    interpreter."""
    try:
        info = {"executable": sys.executable,
                "version": "%d.%d.%d" % sys.version_info[:3],
                "prefix": sys.prefix,
                "base_prefix": sys.base_prefix,
                "pid": os.getpid()}
        namespace[JSON_RESULT] = "0" + encode(info)
    except BaseException as exc:
        namespace[JSON_RESULT] = "1" + _error_json(exc)
