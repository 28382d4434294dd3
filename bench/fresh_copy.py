"""What fresh memory costs: Python's copy of 100 MB into a new bytes, at
once after freeing as much, and after a pause of PAUSE seconds (long
enough for a virtual machine to hand the freed pages back to its host).
The caller starts it with the tunable the worker gets (transparent huge
pages for large blocks). Prints two lines, "<case>\\t<seconds>", each the
median of ROUNDS copies."""

import statistics
import time

SIZE = 100_000_000
PAUSE = 3.0
ROUNDS = 5

source = bytearray(b"\x01") * SIZE


def copy_after(pause):
    freed = bytes(source)
    del freed
    time.sleep(pause)
    start = time.perf_counter()
    fresh = bytes(source)
    elapsed = time.perf_counter() - start
    del fresh
    return elapsed


for label, pause in (("at once", 0.0), ("after a pause", PAUSE)):
    print("%s\t%.6f" % (label, statistics.median(copy_after(pause) for _ in range(ROUNDS))))
