"""Tarnvel's Python worker: runs code sent by the R module in a persistent
namespace. This file is the worker's start and its command loop; the rest
of the package is one module per concern:

    constants  the numbers and names shared with the R module
    protocol   framing of commands and replies, error texts
    signals    SIGINT: user code's handlers, running user code
    commands   the command table and what each command does
    rcalls     the `r` object: R reached from Python during a request
    heap       the thread that gives freed heap memory back (glibc)
    lifecycle  forks, the end, the hang-up watch, the Windows interrupt
               event and standard streams
    regions    shared-memory regions for large value messages
    stdlib     standard-library imports that a file in the working
               directory cannot shadow
    helpers    what py_config runs (loaded at first use)
    values     the binary value format (loaded at the first value command)

Started as ``python -u pythonwrapperscript.py --spin-us=N 0x<16 hex
digits>`` (N: how long to poll for the next command, protocol.py): that
script loads this package by its file name under a private module name
(the folder is never put on sys.path, so user code neither imports it nor
shadows any of it), then calls load() and main(). The last argument is the
result channel (a file descriptor on POSIX, an OS handle on Windows).
Standard input is the command channel. Standard output and error are pipes
that the module relays to R's console (or R's own descriptors, when the
user asked for that) and never carry protocol data.

On start the worker writes the greeting line ``TARNVEL\\n`` to the result
channel. Then it serves commands (commands.py, framed as protocol.py
describes) until the command channel reaches EOF, and ends as a program
ends (lifecycle.finish). Importing the package runs none of this and loads
no other module.
"""

import builtins
import gc
import os
import sys

# The modules the worker imports before its greeting, each after those it
# imports.
START = ("constants", "signals", "lifecycle", "protocol", "heap", "commands", "rcalls")


def _read(path):
    """A file's bytes in four system calls, where the io module's file
    objects take nine: the start reads two files for each module (its
    compiled form and, to check its hash, its source)."""
    fd = os.open(path, os.O_RDONLY | getattr(os, "O_BINARY", 0))
    try:
        size = os.fstat(fd).st_size
        data = os.read(fd, size + 1)
        if len(data) <= size:  # a short read, or a file that grew
            parts = [data]
            while True:
                more = os.read(fd, 1 << 16)
                if not more:
                    break
                parts.append(more)
            data = b"".join(parts)
        return data
    finally:
        os.close(fd)


def _compiled(path):
    """The code of the module at `path` from its compiled form in
    __pycache__ when that is of the checked-hash kind and carries the hash
    of the source; else None. It is what the import system does for such a
    file, without its search and in a fraction of its steps."""
    try:
        import _imp
        import marshal
        from _frozen_importlib_external import MAGIC_NUMBER, cache_from_source
    except ImportError:  # not CPython
        return None
    cache = cache_from_source(path)
    try:
        data = _read(cache)
        source = _read(path)
    except OSError:
        return None
    if (data[:4] != MAGIC_NUMBER or data[4:8] != b"\3\0\0\0"  # checked hash
            or data[8:16] != _imp.source_hash(int.from_bytes(MAGIC_NUMBER, "little"), source)):
        return None
    code = marshal.loads(memoryview(data)[16:])
    _imp._fix_co_filename(code, path)  # the path at install may differ
    if sys.flags.verbose:  # as the import system reports it under -v
        print("# code object from %r" % cache, file=sys.stderr)
    return code, cache


def load():
    """Loads the modules of START straight from their files in this folder,
    which spares the import system's search and most of its steps for each
    at every start. A module whose compiled form is missing or stale is
    loaded by the import system's own loader. Any other module of the
    package, and any of these should START fall behind, is found by the
    import system in this folder."""
    folder = __path__[0]
    try:
        for name in START:
            path = os.path.join(folder, name + ".py")
            qualified = "%s.%s" % (__name__, name)
            compiled = _compiled(path)
            if compiled is None:
                from importlib.util import module_from_spec, spec_from_file_location
                spec = spec_from_file_location(qualified, path)
                module = sys.modules[qualified] = module_from_spec(spec)
                spec.loader.exec_module(module)
            else:
                module = sys.modules[qualified] = type(sys)(qualified)
                module.__file__, module.__cached__ = path, compiled[1]
                module.__package__ = __name__
                exec(compiled[0], module.__dict__)
            globals()[name] = module
    except BaseException:
        for name in [name for name in sys.modules if name.startswith(__name__ + ".")]:
            del sys.modules[name]
        raise


# py_config runs a function of helpers.py. The statements R sends for them
# reach it through `import __tarnvel__` (see that file); the module of that
# name is a stand-in until first used, so an instance that never needs the
# helpers never loads them.
HELPER_ENTRY = "__tarnvel__"


def new_namespace():
    """A fresh __main__ module for user code, like a script's globals.

    It replaces the wrapper script in sys.modules so `import __main__` and
    pickle see user definitions, not the worker's.
    """
    module = type(sys)("__main__")
    module.__builtins__ = builtins
    sys.modules["__main__"] = module
    return module.__dict__


def load_helpers(namespace):
    """The helpers module for `namespace`."""
    from . import stdlib
    with stdlib.guarded():
        from . import helpers
    helpers.namespace = namespace
    return helpers


def helper_entry(namespace):
    """The module `import __tarnvel__` finds: a stand-in whose first use
    loads the helpers and puts them in its place in sys.modules."""
    entry = type(sys)(HELPER_ENTRY)
    loaded = []

    def __getattr__(name):
        if name.startswith("__"):  # what tools look for in any module
            raise AttributeError(name)
        if not loaded:
            loaded.append(load_helpers(namespace))
            sys.modules[HELPER_ENTRY] = loaded[0]
        return getattr(loaded[0], name)

    entry.__getattr__ = __getattr__
    return entry


def use_working_directory_for_imports():
    """sys.path[0] as ``python -c`` has it: "", the current directory, in
    place of the wrapper script's own folder, which stays off the user's
    import path (this package is loaded by file name)."""
    if not sys.path or not sys.argv or not sys.argv[0]:
        return
    script = sys.argv[0]
    # Python puts the script's folder there with its links resolved; the
    # plain absolute path, the same folder unless a link leads to it, is
    # tried first, as it costs no system call.
    if (sys.path[0] == os.path.dirname(os.path.abspath(script))
            or sys.path[0] == os.path.dirname(os.path.realpath(script))):
        sys.path[0] = ""


def main():
    from . import commands, heap, lifecycle, rcalls, signals
    from .constants import CMD_R_REPLY, GREETING_WORD
    from .protocol import (CommandReader, ProtocolError, send_reply,
                           spin_budget, write_all)

    # Everything the command loop needs is imported by now, from this
    # folder and the interpreter: only then does "" join sys.path.
    use_working_directory_for_imports()
    lifecycle.restore_environment()
    lifecycle.use_utf8_output()
    signals.install()
    try:
        result_fd = lifecycle.open_result_channel(sys.argv[-1])
        os.set_inheritable(result_fd, False)
        command_fd = lifecycle.take_command_channel()
    except (ValueError, OSError) as exc:
        lifecycle.complain("cannot open channels: %s" % exc)
        lifecycle.leave(2)
    spin_us = spin_budget(sys.argv[1:-1])
    # What an interactive interpreter has: no script, no arguments.
    sys.argv[:] = [""]
    lifecycle.keep_forks_off_channels((command_fd, result_fd))
    lifecycle.watch_command_channel(command_fd)
    lifecycle.watch_interrupt_event()
    reader = CommandReader(command_fd, spin_us)
    namespace = new_namespace()
    sys.modules[HELPER_ENTRY] = helper_entry(namespace)
    rcalls.connect(reader, result_fd, namespace)
    rcalls.install(namespace)
    serve = commands.serve_keeping_region
    after_reply = commands.after_reply
    try:
        # What the start made stays for the worker's life: the cycle
        # collector, off since the wrapper script began (a collection then
        # scans every object of the start, about 1.5 ms), leaves it out of
        # every collection from here on.
        gc.freeze()
        gc.enable()
        write_all(result_fd, (GREETING_WORD + "\n").encode("ascii"))
        heap_watched = False
        while True:
            command = reader.read_command()
            if command is None:
                break
            if command[0] == CMD_R_REPLY:
                # R's answer to a request of R that nobody waits for (one
                # user code wrote on the result channel itself): it gets no
                # reply, so the stream stays in step.
                continue
            status, payload = serve(namespace, command)
            if lifecycle.is_forked_copy():
                lifecycle.end_forked_copy(status, payload)
            send_reply(result_fd, status, payload)
            after_reply()
            if not heap_watched:  # after the first reply, which it would delay
                heap.start()
                heap_watched = True
    except ProtocolError as exc:
        lifecycle.complain("malformed command stream: %s" % exc)
        lifecycle.finish(2)
    except OSError:
        lifecycle.finish(1)  # the R side has gone away
    lifecycle.finish(0)
