"""Runs the Python suite: every test_*.py in this folder, over real pipes
where they start the worker. Ends with the line "N passed, N failed, N
skipped" and a non-zero status when a test failed.

Run from the repository root:  /usr/bin/python3 tests/python/run.py
"""

import os
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402

if __name__ == "__main__":
    # A suite started in the background of a shell without job control
    # inherits SIGINT ignored, and so would every interpreter it starts:
    # the tests of interrupts compare the worker with a plain python3 that
    # can be interrupted. Handled here, SIGINT is back to its default in
    # every child.
    if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.default_int_handler)
    sys.exit(harness.main())
