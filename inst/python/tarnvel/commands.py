"""The commands: one table, COMMANDS, from command code to the function
that serves it, each taking (namespace, payload) and returning exactly one
reply, (status, payload).

    CMD_EXEC      Python source, UTF-8: exec() in the namespace
    CMD_GETVAR    a variable name: its value as text (see encode_value)
    CMD_CHDIR     a path as the file system spells it: R's working directory
    CMD_ASSIGN, CMD_EVAL, CMD_GETVALUE, CMD_CALL
                  values in the binary form of doc/value-format.md (the
                  values package, loaded at the first of them)

Values are sent by get variable as UTF-8 for str, raw for bytes-like
objects and as JSON (falling back to str()) for everything else.
"""

import builtins
import os
import sys

from . import heap, lifecycle, signals
from .constants import (CMD_ASSIGN, CMD_CALL, CMD_CHDIR, CMD_EVAL, CMD_EXEC,
                        CMD_GETVALUE, CMD_GETVAR, CMD_OBJECT, CMD_RELEASE,
                        EVAL_REFERENCE, EVAL_TEXT, EVAL_VALUE, OP_CALL,
                        OP_DIR, OP_GETATTR, OP_GETITEM, OP_IMPORT, OP_LEN,
                        OP_REPR, OP_RUNFILE, OP_SETATTR, OP_SETITEM, OP_STR,
                        OP_VALUE, REGION_MARKER, REGION_THRESHOLD,
                        STATUS_ERROR, STATUS_OK)
from .protocol import SMALL_REPLY, format_error, plain_failure



def stdlib_module(name):
    """The standard-library module `name` (see stdlib.py, loaded at the
    first need rather than at start)."""
    from . import stdlib
    return stdlib.module(name)


# A plain ASCII str of at least this size is sent from its own storage
# instead of an encoded copy (see str_view).
STR_VIEW_MIN = SMALL_REPLY
# Value messages shorter than this are copied behind their header.
SMALL_MESSAGE = 4096


def failure(exc):
    """The reply for an exception of user code's."""
    if isinstance(exc, SystemExit) and lifecycle.is_forked_copy():
        raise exc  # a forked copy ends with its own status (see main in __init__.py)
    return STATUS_ERROR, format_error(exc)


def run_user(function):
    """(True, what function(), user code, returned), or (False, the failure
    reply for what it raised)."""
    done, result = signals.run_user(function)
    return (True, result) if done else (False, failure(result))


# ---- exec -------------------------------------------------------------------

def source_text(payload):
    """The code of an exec command as text for exec()."""
    try:
        return payload.decode("utf-8")
    except UnicodeDecodeError:
        # Bytes that are not UTF-8 would become lone surrogates, which the
        # compiler rejects. Spelled as \udcXX escapes they become the same
        # surrogates inside string literals, so they round-trip back to the
        # raw bytes.
        return (payload.decode("utf-8", "surrogateescape")
                .encode("utf-8", "backslashreplace").decode("utf-8"))


# Compiled forms of short code texts that came more than once, so that a
# command sent again and again (R calling the same code in a loop, say) is
# compiled once, not at every request. A text seen once is only noted: the
# first compile() of a process builds the classes of the ast module, a
# millisecond that a one-off command need not pay. Oldest entries go first.
CODE_CACHE_ENTRIES = 256
CODE_CACHE_MAX_TEXT = 4096
# One cache for each compile mode: "exec" for exec, "eval" for eval.
_code_caches = {"exec": {}, "eval": {}}  # payload bytes -> code, or None when seen once
_UNSEEN = object()


def code_for(payload, mode="exec"):
    """What exec() (or eval(), by `mode`) runs for a payload: its text, or
    its compiled form when the same text came before. A syntax error raises
    here, as exec() would raise it."""
    if len(payload) > CODE_CACHE_MAX_TEXT:
        return source_text(payload)
    cache = _code_caches[mode]
    key = bytes(payload)
    code = cache.get(key, _UNSEEN)
    if code is _UNSEEN:
        if len(cache) >= CODE_CACHE_ENTRIES:
            del cache[next(iter(cache))]
        cache[key] = None
        return source_text(payload)
    if code is None:  # seen once: compile it now, for this time and later
        code = compile(source_text(payload), "<string>", mode)
        cache[key] = code
    return code


def run_code(namespace, payload):
    # A syntax error has no frames of its own, so it reads as
    # format_exception_only would write it.
    done, result = run_user(lambda: exec(code_for(payload), namespace))
    return (STATUS_OK, b"") if done else result


# ---- get variable -------------------------------------------------------------

_str_storage = None  # PyUnicode_AsUTF8AndSize through ctypes, or False


def str_view(value):
    """The bytes of a plain ASCII str as a view of the str's own storage.

    The UTF-8 form of an ASCII str is the str's storage itself, so sending
    it from there saves encoding a copy of a large value into fresh memory.
    The view keeps the str alive. None where the interpreter offers no such
    access (not CPython, no ctypes); the caller encodes then.
    """
    global _str_storage
    if _str_storage is None:
        _str_storage = False
        try:
            ctypes = stdlib_module("ctypes")
            if sys.implementation.name == "cpython":
                function = ctypes.pythonapi.PyUnicode_AsUTF8AndSize
                function.restype = ctypes.c_void_p
                function.argtypes = [ctypes.py_object,
                                     ctypes.POINTER(ctypes.c_ssize_t)]
                _str_storage = (ctypes, function)
        except Exception:  # no ctypes, or no such function
            pass
    if not _str_storage:
        return None
    ctypes, function = _str_storage
    size = ctypes.c_ssize_t()
    address = function(value, ctypes.byref(size))
    if not address or size.value != len(value):
        return None
    storage = (ctypes.c_char * size.value).from_address(address)
    storage.owner = value  # the str outlives every view of its bytes
    return memoryview(storage).cast("B").toreadonly()


def encode_value(value):
    """The reply bytes for a variable's value."""
    if isinstance(value, str):
        if (type(value) is str and len(value) >= STR_VIEW_MIN
                and value.isascii()):
            view = str_view(value)
            if view is not None:
                return view
        return value.encode("utf-8", "surrogateescape")
    if isinstance(value, (bytes, bytearray)):
        return value
    if isinstance(value, memoryview):
        try:
            return value.cast("B")  # its bytes without a copy
        except (TypeError, ValueError):  # strided or non-native formats
            return value.tobytes()
    try:
        plain = value
        tolist = getattr(value, "tolist", None)
        if callable(tolist):  # array types such as NumPy's
            plain = tolist()
        return stdlib_module("json").dumps(plain).encode("utf-8", "surrogateescape")
    except Exception:  # not representable in JSON (TypeError, ValueError, ...)
        pass
    # Outside the handler, so an error from str() is not chained to the
    # JSON one and its traceback shows only the user's __str__.
    return str(value).encode("utf-8", "surrogateescape")


def text_reply(value):
    """The reply get variable sends for a value: its bytes (see
    encode_value), or the failure of a __str__ or tolist() that raised."""
    try:
        return STATUS_OK, encode_value(value)
    except BaseException as exc:
        return STATUS_ERROR, format_error(exc)


def lookup(namespace, payload):
    """The variable a payload names: (True, value), or (False, the failure
    of a name that is not defined)."""
    name = bytes(payload).decode("utf-8", "surrogateescape")
    try:
        return True, namespace[name], name
    except KeyError:
        return False, plain_failure(NameError("name '%s' is not defined" % name)), name


def get_variable(namespace, payload):
    found, value, _ = lookup(namespace, payload)
    return text_reply(value) if found else value


# ---- change directory -----------------------------------------------------------

def change_directory(namespace, payload):
    """Follow R's working directory, so relative paths and imports from it
    (sys.path[0] is the current directory, as under ``python -c``) resolve
    as in R."""
    try:
        os.chdir(os.fsdecode(bytes(payload)))
    except OSError as exc:
        return STATUS_ERROR, format_error(exc)
    return STATUS_OK, b""


# ---- commands that carry values (doc/value-format.md) -----------------------------

_values = None  # the values package, loaded at the first value command
_regions = None  # the regions module, loaded with it
_kept = None  # the kept arrays' state (keptarrays.state), loaded with it
_heap = heap.state


def values():
    """The value code, loaded the first time: its modules and the standard
    library modules they use come from the worker's folder and the
    standard library only (see stdlib)."""
    global _values, _regions, _kept
    if _values is None:
        from . import stdlib
        with stdlib.guarded():
            from . import keptarrays, regions, values as module
        lifecycle.at_end(regions.state.drop_sent)
        lifecycle.at_end(lambda: regions.state.drop_peers(lifecycle.OWNER_PID))
        lifecycle.at_end(keptarrays.state.drop)
        _regions = regions
        _kept = keptarrays.state
        _values = module
    return _values


_keywords = None  # keyword.kwlist as a set, at the first name checked
# Names of the namespace that user code and the worker rely on (builtins
# are looked up in __builtins__, helpers and pickle read __name__), and the
# helpers' own: an assignment never replaces them (R's check_py_name
# refuses the same).
NAMESPACE_NAMES = frozenset(("__builtins__", "__name__", "__tarnvel__",
                             "__tarnvel_result__"))


def check_name(raw):
    """The variable name `raw` (bytes) as a str; ValueError unless it is an
    ASCII Python identifier that is not a keyword nor one of NAMESPACE_NAMES
    (the rule the R side checks first)."""
    global _keywords
    if _keywords is None:
        _keywords = frozenset(stdlib_module("keyword").kwlist)
    name = raw.decode("utf-8", "surrogateescape")
    if not (name.isascii() and name.isidentifier()) or name in _keywords:
        raise ValueError("not a Python identifier: %r" % name)
    if name in NAMESPACE_NAMES:
        raise ValueError("%s cannot be assigned: the namespace needs it as it is"
                         % name)
    return name


def value_reply(value, root="value", reference=False):
    """The success reply with the message for value (with `reference`, a
    REFERENCE to it whatever it is), or the failure that says which part
    of it R cannot hold."""
    module = values()
    try:
        if reference:
            pieces, length = module.encode_reference(value)
        else:
            pieces, length = module.encode(value, root, str_view)
    except module.EncodeError as exc:
        return plain_failure(ValueError(str(exc)))
    if len(pieces) == 1 and length < SMALL_MESSAGE:
        # A short message goes out with its header in one write, as the
        # replies of exec and get variable do, rather than gathered.
        return STATUS_OK, bytes(pieces[0])
    if length >= REGION_THRESHOLD:
        reference = _regions.region_reference(pieces, length)
        if reference is not None:
            return STATUS_OK, reference
    return STATUS_OK, (pieces, length)


def decoded(decode, view):
    """decode(message) of the message at `view`: the view itself, or the
    region it refers to, mapped only while it is decoded (ValueError for a
    reference that cannot be used, as decode raises it for a malformed
    message). Most messages lie in the command, which maps nothing."""
    if len(view) and view[0] != REGION_MARKER:
        return decode(view)
    with _regions.RegionMessage(view) as message:
        return decode(message)


# The name fields (a TEXT: the name's length as a u64, then the name) of
# assign payloads whose name passed check_name, with the name: a repeated
# assignment skips the split and the check. Only names shorter than 256
# bytes, so a field's first byte is its whole length: a payload's field is
# its first 8 + payload[0] bytes, and when those are a key they are that
# field. Bounded as the code caches are.
_assign_names = {}  # TEXT field bytes -> name
_NAME_FIELD = 8  # the u64 before the name


def assign_value(namespace, payload):
    module = values()
    if type(payload) is bytes and payload:
        at = _NAME_FIELD + payload[0]
        name = _assign_names.get(payload[:at])
        if name is not None:
            try:
                value = decoded(module.decode, memoryview(payload)[at:])
            except ValueError as exc:
                return plain_failure(exc)
            replace(namespace, name, value)
            return STATUS_OK, b""
    try:
        raw, message = module.split_text(payload)
        name = check_name(raw)
        value = decoded(module.decode, message)
    except ValueError as exc:
        return plain_failure(exc)
    if len(raw) < 256 and type(payload) is bytes:
        if len(_assign_names) >= CODE_CACHE_ENTRIES:
            del _assign_names[next(iter(_assign_names))]
        _assign_names[payload[:_NAME_FIELD + len(raw)]] = name
    replace(namespace, name, value)
    return STATUS_OK, b""


# Values an assignment replaced that are freed once the reply has gone out
# (main() in __init__.py clears the list after each reply), so that R goes
# on while they go: large ones whose freeing takes time and runs no code of
# the user's, a NumPy array of numbers over memory of NumPy's own or over a
# mapping (a region's mapping to close, whose pages R's next fetch of it
# filled in: about 0.5 ms for 8 MB), a pandas DataFrame that holds only
# such an array (a frame of R's doubles, its block made over R's region),
# or a bytes object. Anything else goes at once, as Python frees it.
retired = []
RETIRE_LEAST = 1 << 20


def replace(namespace, name, value):
    old = namespace.get(name)
    namespace[name] = value
    if old is not None and _freed_later(old):
        retired.append(old)


def _freed_later(old):
    kind = type(old)
    if kind is bytes:
        return len(old) >= RETIRE_LEAST
    numpy = sys.modules.get("numpy")
    if numpy is None:
        return False
    if kind is numpy.ndarray:
        return _plain_array(numpy, old)
    pandas = sys.modules.get("pandas")
    if pandas is not None and kind is pandas.DataFrame:
        try:
            return _plain_frame(numpy, pandas, old)
        except (AttributeError, TypeError):  # pandas' internals differ
            return False
    return False


def _plain_array(numpy, array):
    """Whether `array` is a large NumPy array of numbers over memory of its
    own or over a mapping."""
    if array.nbytes < RETIRE_LEAST or array.dtype.hasobject:
        return False
    base = array.base
    while type(base) is numpy.ndarray:
        base = base.base
    if type(base) is memoryview:  # NumPy's frombuffer keeps one
        base = base.obj
    return base is None or type(base) is getattr(sys.modules.get("mmap"), "mmap", None)


# What a DataFrame of one block of doubles and its parts hold, as pandas
# makes them, with what user code may put there (a name, attrs, cached
# columns) empty. (pandas' internals differ between versions: a frame of
# another version holds other parts, and goes at once.)
_FRAME_PARTS = frozenset(("_mgr", "_item_cache", "_attrs", "_flags", "_is_copy"))
_FLAGS_PARTS = frozenset(("_allows_duplicate_labels", "_obj"))
_INDEX_PARTS = frozenset(("_range", "_data", "_name", "_cache", "_id"))


def _plain_frame(numpy, pandas, frame):
    """Whether `frame` holds one block, an array of floats _plain_array
    takes, row numbers and columns named by str, and nothing else: no
    attrs, no cached column, no name on either axis. Freeing it then frees
    only those, and runs no code of the user's."""
    parts = vars(frame)
    if (not _FRAME_PARTS.issuperset(parts) or parts.get("_item_cache")
            or parts.get("_attrs") or parts.get("_is_copy") is not None
            or type(frame.flags) is not pandas.Flags
            or not _FLAGS_PARTS.issuperset(vars(frame.flags))):
        return False
    manager = frame._mgr
    if (type(manager) is not pandas.core.internals.BlockManager or vars(manager)
            or len(manager.blocks) != 1 or vars(manager.blocks[0])):
        return False
    values = manager.blocks[0].values
    if type(values) is not numpy.ndarray or values.dtype.kind != "f" \
            or not _plain_array(numpy, values):
        return False
    index, columns = frame.index, frame.columns
    return (type(index) is pandas.RangeIndex and type(columns) is pandas.Index
            and index.name is None and columns.name is None
            and _INDEX_PARTS.issuperset(vars(index))
            and _INDEX_PARTS.issuperset(vars(columns))
            and all(type(name) is str for name in columns))


# The compiled forms of eval payloads (the form byte, then the text) whose
# code is in the eval code cache, so a repeated eval skips the checks and
# the copy of its text. Bounded as that cache is; oldest entries go first.
_eval_codes = {}  # payload bytes -> (form, code)


def eval_value(namespace, payload):
    ready = _eval_codes.get(payload) if type(payload) is bytes else None
    if ready is not None:
        form, code = ready
        done, result = signals.run_user(lambda: eval(code, namespace))
        if not done:
            return failure(result)
        if form == EVAL_TEXT:
            return text_reply(result)
        return value_reply(result, reference=form == EVAL_REFERENCE)
    if len(payload) < 1 or payload[0] not in (EVAL_VALUE, EVAL_TEXT, EVAL_REFERENCE):
        return plain_failure(ValueError(
            "eval form %s is none of %d, %d and %d"
            % (payload[0] if payload else "missing", EVAL_VALUE, EVAL_TEXT,
               EVAL_REFERENCE)))
    form = payload[0]
    expression = bytes(payload[1:])
    done, result = run_user(lambda: eval(code_for(expression, "eval"), namespace))
    code = _code_caches["eval"].get(expression)
    if code is not None and type(payload) is bytes:
        if len(_eval_codes) >= CODE_CACHE_ENTRIES:
            del _eval_codes[next(iter(_eval_codes))]
        _eval_codes[payload] = form, code
    if not done:
        return result
    if form == EVAL_TEXT:
        return text_reply(result)
    return value_reply(result, reference=form == EVAL_REFERENCE)


def get_value(namespace, payload):
    found, value, name = lookup(namespace, payload)
    return value_reply(value, name) if found else value


def resolve(namespace, dotted):
    """The object a dotted name names: its first part in the namespace,
    then among the builtins, then as a module to import; each further part
    an attribute (or a submodule not imported yet)."""
    parts = dotted.split(".")
    if not all(part.isidentifier() for part in parts):
        raise ValueError("not a dotted Python name: %r" % dotted)
    head = parts[0]
    if head in namespace:
        return attributes(namespace[head], head, parts[1:])
    if hasattr(builtins, head):
        return attributes(getattr(builtins, head), head, parts[1:])
    return attributes(import_module(head, NameError("name '%s' is not defined" % head)),
                      head, parts[1:])


def import_module(name, missing):
    """The module `name`, imported as user code imports it; `missing` is
    raised when there is none of that name (an import error inside the
    module is its own)."""
    try:
        __import__(name)
    except ModuleNotFoundError as exc:
        if exc.name != name:
            raise
        raise missing from None
    return sys.modules[name]


def attributes(target, prefix, parts):
    """target.<parts>, a submodule of a module imported where it is not an
    attribute yet."""
    for part in parts:
        prefix += "." + part
        try:
            target = getattr(target, part)
        except AttributeError:
            if not isinstance(target, type(sys)):
                raise
            target = import_module(prefix, AttributeError(
                "module '%s' has no attribute '%s'" % (target.__name__, part)))
    return target


def call_value(namespace, payload):
    module = values()
    try:
        dotted, message = module.split_text(payload)
        dotted = dotted.decode("utf-8", "surrogateescape")
        args, kwargs = decoded(module.decode_arguments, message)
    except (ValueError, TypeError) as exc:
        return plain_failure(exc)
    done, result = run_user(lambda: resolve(namespace, dotted)(*args, **kwargs))
    if not done:
        return result
    return value_reply(result)


# ---- objects held by reference ------------------------------------------------

def release_references(namespace, payload):
    from . import references
    references.release(payload)
    return STATUS_OK, b""


def call_object(namespace, function, args, kwargs):
    # An empty named list arrives as an empty list.
    return function(*args, **(kwargs or {}))


def set_attribute(namespace, target, name, value):
    setattr(target, name, value)


def set_item(namespace, target, key, value):
    target[key] = value


def import_by_name(namespace, name):
    return import_module(name, ModuleNotFoundError("No module named %r" % name))


def run_file(namespace, path):
    """Runs the file (or directory or zip file with a __main__.py) at `path`
    as runpy.run_path runs it, as __main__ code, but in the namespace: what
    it defines stays there."""
    runpy = stdlib_module("runpy")
    if os.path.isfile(path) and not stdlib_module("zipfile").is_zipfile(path):
        with open(path, "rb") as source:
            code = compile(source.read(), path, "exec")
        saved = {key: namespace[key] for key in ("__file__", "__name__")
                 if key in namespace}
        argv0 = sys.argv[0] if sys.argv else None
        namespace["__file__"], namespace["__name__"] = path, "__main__"
        if sys.argv:
            sys.argv[0] = path
        try:
            exec(code, namespace)
        finally:
            namespace.pop("__file__", None)
            namespace.update(saved)
            if argv0 is not None:
                sys.argv[0] = argv0
        return None
    namespace.update(runpy.run_path(path, init_globals=namespace,
                                    run_name="__main__"))
    return None


OPERATIONS = {
    OP_CALL: call_object,
    OP_GETATTR: lambda namespace, target, name: getattr(target, name),
    OP_SETATTR: set_attribute,
    OP_GETITEM: lambda namespace, target, key: target[key],
    OP_SETITEM: set_item,
    OP_DIR: lambda namespace, target: dir(target),
    # None for an object without len(); R makes that 1.
    OP_LEN: lambda namespace, target: (len(target) if hasattr(type(target), "__len__")
                                       else None),
    OP_REPR: lambda namespace, target: repr(target),
    OP_STR: lambda namespace, target: str(target),
    OP_IMPORT: import_by_name,
    OP_VALUE: lambda namespace, value: value,
    OP_RUNFILE: run_file,
}


# Object commands that came more than once, read: a loop that sends the
# same command again and again (`module$name`, a method of one reference
# called with the same arguments) skips reading its operands, and only
# looks up the objects its references name (see operand_template). A
# command seen once is only noted, as in the code caches: most commands
# that carry a new reference (the method `obj$method` gave just now) come
# once. Bounded: emptied when full (cheaper, for a stream of new commands,
# than dropping the oldest one by one), and commands longer than
# OBJECT_CACHE_MAX_PAYLOAD are never kept.
OBJECT_CACHE_ENTRIES = 256
OBJECT_CACHE_MAX_PAYLOAD = 512
# payload bytes -> (operation, form, operand template), or None when seen once
_object_commands = {}


def object_value(namespace, payload):
    """CMD_OBJECT: u8 operation, u8 form, then the message of the operands
    (a LIST)."""
    module = values()
    cacheable = type(payload) is bytes and len(payload) <= OBJECT_CACHE_MAX_PAYLOAD
    known = _object_commands.get(payload, _UNSEEN) if cacheable else _UNSEEN
    operands = None
    if known is not None and known is not _UNSEEN:
        operation, form, template = known
        try:
            operands = module.operands_from(template)
        except ValueError:  # a reference released since: the full reader says so
            pass
    if operands is None:
        if len(payload) < 2 or payload[1] not in (EVAL_VALUE, EVAL_REFERENCE):
            return plain_failure(ValueError("object command without operation and form"))
        operation = OPERATIONS.get(payload[0])
        if operation is None:
            return plain_failure(ValueError("unknown object operation %d" % payload[0]))
        form = payload[1]
        view = memoryview(payload)[2:]
        template = None
        if known is _UNSEEN:
            if cacheable:
                if len(_object_commands) >= OBJECT_CACHE_ENTRIES:
                    _object_commands.clear()
                _object_commands[payload] = None
        else:  # seen once before, or kept and refused now
            template = module.operand_template(view)
        if template is not None:
            try:
                operands = module.operands_from(template)
            except ValueError:
                pass
            else:
                _object_commands[payload] = operation, form, template
        if operands is None:
            try:
                operands = decoded(module.decode_operands, view)
            except (ValueError, TypeError) as exc:
                return plain_failure(exc)
            if type(operands) is not list:
                operands = [operands]
    done, result = run_user(lambda: operation(namespace, *operands))
    if not done:
        return result
    return value_reply(result, reference=form == EVAL_REFERENCE)


# ---- dispatch ---------------------------------------------------------------------

COMMANDS = {
    CMD_EXEC: run_code,
    CMD_GETVAR: get_variable,
    CMD_CHDIR: change_directory,
    CMD_ASSIGN: assign_value,
    CMD_EVAL: eval_value,
    CMD_GETVALUE: get_value,
    CMD_CALL: call_value,
    CMD_RELEASE: release_references,
    CMD_OBJECT: object_value,
}


def serve(namespace, code, payload):
    """Run one command; always returns exactly one (status, payload).

    User code sets its SIGINT handler through signals.user_signal, which
    keeps ours in place; only a handler installed some other way (a C
    extension's, or a signal number that is no plain int) replaces it. This
    is the one place that puts ours back, before the reply goes out, and
    keeps the replaced handler as the one user code sees. Until then that
    handler may run at any point, here too, and whatever it raises becomes
    this request's reply.
    """
    try:
        command = COMMANDS.get(code)
        if command is None:
            result = STATUS_ERROR, b"unknown command code %d" % code
        else:
            result = command(namespace, payload)
    except KeyboardInterrupt:
        # A handler of user code's caught SIGINT after the user code.
        result = STATUS_ERROR, b"KeyboardInterrupt"
    except BaseException as exc:
        result = failure(exc)
    if not signals.ours_installed():
        result = signals.put_our_handler_back(result, failure)
    return result


def after_reply():
    """Once a reply is out: free what assignments replaced (retired), then
    let go of R's regions no array lies over any more
    (regions.Regions.release_lent), so that R may fill them again."""
    if retired:
        del retired[:]
    if _regions is not None and _regions.state.locked_lent:
        _regions.state.release_lent()


def serve_keeping_region(namespace, command):
    """serve(), with the kept regions expired before it and settled after
    it (regions.Regions.expire and settle), and the kept arrays' memory
    expired before it (keptarrays.KeptArrays.expire); each counted for the
    heap's idle time (heap.Heap)."""
    _heap.commands += 1
    if _regions is None:
        return serve(namespace, *command)
    state = _regions.state
    state.expire()
    _kept.expire()
    result = serve(namespace, *command)
    state.settle()
    return result
