# The least Python loop that answers the module's framing: read a header,
# read the payload, exec it or look a name up, answer. No error handling,
# no signals, no value types besides str; what the wrapper does beyond this
# is what the comparison with it shows.
import os
import sys


def main():
    out = int(sys.argv[-1], 16)
    commands = sys.stdin.buffer
    namespace = {}
    os.write(out, b"TARNVEL\n")
    while True:
        header = commands.readline()
        if not header:
            return
        code, length = header.split(b",")
        payload = commands.read(int(length))
        if code == b"1":
            exec(payload, namespace)
            os.write(out, b"0,0\n")
            continue
        data = namespace[payload.decode()].encode()
        view = memoryview(data)
        os.write(out, b"0,%d\n" % len(data))
        while view:
            view = view[os.write(out, view):]


main()
