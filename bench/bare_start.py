# The bare start the first request of a new instance is compared with: the
# interpreter starts, and the script writes one line on the descriptor named
# by its last argument.
import os
import sys

os.write(int(sys.argv[-1], 16), b"TARNVEL\n")
