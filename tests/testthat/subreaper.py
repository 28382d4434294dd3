"""Runs a command as the child of a subreaper, then waits for what it leaves.

    python3 subreaper.py [--outliving FILE] SECONDS command [argument ...]

Processes the command leaves behind are reparented to this process
(PR_SET_CHILD_SUBREAPER) instead of to init, which may not reap them. Once
the command has ended, this waits up to SECONDS for them to end as well,
reaping each one. Processes whose pids FILE lists (one per line, written by
the command) are meant to outlive it: they do not count, and are killed as
soon as every other one has ended. At the deadline, whatever is left is
killed and reaped too.

The command's output passes through unchanged. Afterwards come two lines in
the key=value form of the test suite's report():

    orphans ended=<pid>:exit <status> | <pid>:signal <number> | ...
    orphans killed=<pid> | ...
    orphans left running=<pid> | ...

where "killed" are those this process ended, and "left running" those of
them that FILE does not list: still there at the deadline. Exits with the command's status, 128 + the signal number
when a signal ended it.
"""

import ctypes
import os
import signal
import sys
import time

PR_SET_CHILD_SUBREAPER = 36


def children():
    me = os.getpid()
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        if int(fields[1]) == me:
            found.append(int(name))
    return found


def describe(status):
    if os.WIFEXITED(status):
        return "exit %d" % os.WEXITSTATUS(status)
    return "signal %d" % os.WTERMSIG(status)


def outliving(path):
    try:
        with open(path) as f:
            return {int(line) for line in f if line.strip()}
    except (OSError, ValueError):
        return set()


def main(argv):
    path = None
    if argv[:1] == ["--outliving"]:
        path, argv = argv[1], argv[2:]
    seconds, command = float(argv[0]), argv[1:]

    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        print("subreaper=failed: errno %d" % ctypes.get_errno(), flush=True)
        return 125

    sys.stdout.flush()
    pid = os.fork()
    if pid == 0:
        try:
            # The signal state of a command started from a shell, not the
            # one this interpreter set up for itself.
            for sig in (signal.SIGPIPE, signal.SIGXFSZ):
                signal.signal(sig, signal.SIG_DFL)
            os.execv(command[0], command)
        finally:
            os._exit(127)
    _, status = os.waitpid(pid, 0)

    ended = []
    expected = set()
    deadline = time.monotonic() + seconds
    while True:
        try:
            done, how = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            break
        if done:
            ended.append("%d:%s" % (done, describe(how)))
            continue
        if path is not None:
            expected = outliving(path)
            if set(children()) <= expected:
                break
        if time.monotonic() > deadline:
            break
        time.sleep(0.05)

    left = children()
    for orphan in left:
        try:
            os.kill(orphan, signal.SIGKILL)
            os.waitpid(orphan, 0)
        except OSError:
            pass
    print("orphans ended=" + " | ".join(ended))
    print("orphans killed=" + " | ".join(str(p) for p in left))
    print("orphans left running=" + " | ".join(str(p) for p in left if p not in expected))
    sys.stdout.flush()
    if os.WIFSIGNALED(status):
        return 128 + os.WTERMSIG(status)
    return os.WEXITSTATUS(status)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
