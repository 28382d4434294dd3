"""Runs the Python suite: every test_*.py in this folder, over real pipes
where they start the worker. Ends with the line "N passed, N failed, N
skipped" and a non-zero status when a test failed.

Run from the repository root:  /usr/bin/python3 tests/python/run.py
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402

if __name__ == "__main__":
    sys.exit(harness.main())
