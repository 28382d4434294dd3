"""Tarnvel Python worker: runs code sent by the R module in a persistent
namespace.

Started as ``python -u pythonwrapperscript.py 0x<16 hex digits>``: that
script loads this package and calls main(). The last argument is the
result channel (a file descriptor on POSIX, an OS handle on Windows).
Standard input is the command channel. Standard output and error are pipes
that the module relays to R's console (or R's own descriptors, when the
user asked for that) and never carry protocol data.

On start the worker writes the greeting line ``TARNVEL\\n`` to the result
channel. Then it serves commands (commands.py, framed as protocol.py
describes) until the command channel reaches EOF, and ends as a program
ends (lifecycle.finish).
"""

import builtins
import os
import sys

from . import commands, lifecycle, signals
from .constants import GREETING_WORD
from .protocol import CommandReader, ProtocolError, send_reply, write_all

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
    # Everything the command loop needs is imported by now, from this
    # folder and the interpreter: only then does "" join sys.path.
    use_working_directory_for_imports()
    signals.install()
    try:
        result_fd = lifecycle.open_result_channel(sys.argv[-1])
        os.set_inheritable(result_fd, False)
        command_fd = lifecycle.take_command_channel()
    except (ValueError, OSError) as exc:
        lifecycle.complain("cannot open channels: %s" % exc)
        lifecycle.leave(2)
    # What an interactive interpreter has: no script, no arguments.
    sys.argv[:] = [""]
    lifecycle.keep_forks_off_channels((command_fd, result_fd))
    lifecycle.watch_command_channel(command_fd)
    lifecycle.watch_interrupt_event()
    reader = CommandReader(command_fd)
    namespace = new_namespace()
    sys.modules[HELPER_ENTRY] = helper_entry(namespace)
    serve = commands.serve_keeping_region
    try:
        write_all(result_fd, (GREETING_WORD + "\n").encode("ascii"))
        while True:
            command = reader.read_command()
            if command is None:
                break
            status, payload = serve(namespace, command)
            if lifecycle.is_forked_copy():
                lifecycle.end_forked_copy(status, payload)
            send_reply(result_fd, status, payload)
    except ProtocolError as exc:
        lifecycle.complain("malformed command stream: %s" % exc)
        lifecycle.finish(2)
    except OSError:
        lifecycle.finish(1)  # the R side has gone away
    lifecycle.finish(0)
