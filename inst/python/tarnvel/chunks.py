"""Code chunks of documents (the knitr engine in R/knitr.R).

R calls run() through the call command, with the chunk's code and its
options; it returns one record per group of statements, in order:

    {"source": the lines of the chunk the group spans, with the comments
               and blank lines before it,
     "output": [[stream, text], ...], "stdout" or "stderr", in the order
               the writes came (warnings arrive as "stderr"),
     "error":  None, or [traceback, type name, message],
     "figures": [path, ...] saved while the group ran}

Statements run one by one in the user's namespace as the interactive
interpreter runs them (compiled in "single" mode), so the value of a bare
expression is shown by sys.displayhook: its repr, None not at all.
Statements that share a line form one group. What user code writes to
sys.stdout and sys.stderr is kept apart per group; what reaches the
descriptors 1 and 2 directly (a subprocess, a C extension) is not seen
here and goes to R as the instance's output.

Figures: matplotlib is pointed at the backend of mplbackend.py, Agg with a
show() that hands the open figures to the running chunk, which saves them
into `figures_dir` in the chunk's device and size; figures still open when
the chunk ends are saved then, after its last group.
"""

import os
import sys

from . import stdlib

# The settings of the running chunk (None outside a chunk), read by
# mplbackend.show() and new_figure_manager().
current = None

BACKEND = "module://%s.mplbackend" % __package__


class _Capture:
    """A text stream for sys.stdout or sys.stderr that appends what is
    written to the running group's output."""

    def __init__(self, chunk, stream):
        self._chunk = chunk
        self._stream = stream

    def write(self, text):
        if not isinstance(text, str):
            raise TypeError("write() argument must be str, not %s" % type(text).__name__)
        if text:
            self._chunk.add_output(self._stream, text)
        return len(text)

    def writelines(self, lines):
        for line in lines:
            self.write(line)

    def flush(self):
        pass

    def isatty(self):
        return False

    def writable(self):
        return True

    def readable(self):
        return False

    def fileno(self):
        raise stdlib.module("io").UnsupportedOperation("fileno")

    @property
    def encoding(self):
        return "utf-8"

    @property
    def errors(self):
        return "strict"

    @property
    def closed(self):
        return False


class _Chunk:
    def __init__(self, options):
        self.dev = options.get("dev", "png")
        self.width = float(options.get("fig_width", 7.0))
        self.height = float(options.get("fig_height", 5.0))
        self.dpi = float(options.get("dpi", 72.0))
        self.figures_dir = options.get("figures_dir", "")
        self.figure_count = 0
        self.record = None

    def add_output(self, stream, text):
        output = self.record["output"]
        if output and output[-1][0] == stream:
            output[-1][1] += text
        else:
            output.append([stream, text])

    def save_open_figures(self):
        """Saves every open figure into figures_dir and closes it."""
        pyplot = sys.modules.get("matplotlib.pyplot")
        if pyplot is None or not self.figures_dir:
            return
        for number in list(pyplot.get_fignums()):
            figure = pyplot.figure(number)
            self.figure_count += 1
            path = os.path.join(self.figures_dir,
                                "figure-%d.%s" % (self.figure_count, self.dev))
            figure.savefig(path, format=self.dev, dpi=self.dpi)
            pyplot.close(figure)
            self.record["figures"].append(path)


def use_backend():
    """Points matplotlib at the chunks' backend: through MPLBACKEND for an
    import to come, and by switching for a matplotlib already imported."""
    os.environ["MPLBACKEND"] = BACKEND
    pyplot = sys.modules.get("matplotlib.pyplot")
    if pyplot is not None:
        if pyplot.get_backend() != BACKEND:
            pyplot.switch_backend(BACKEND)
        return
    matplotlib = sys.modules.get("matplotlib")
    if matplotlib is not None:
        matplotlib.use(BACKEND)


def _groups(code, filename):
    """The chunk's statements as groups: (first line, last line, nodes),
    lines counted from 1, the groups' line ranges never overlapping."""
    ast = stdlib.module("ast")
    tree = ast.parse(code, filename, "exec")
    groups = []
    for node in tree.body:
        first = node.lineno
        decorators = getattr(node, "decorator_list", None)
        if decorators:
            first = min(first, min(d.lineno for d in decorators))
        last = getattr(node, "end_lineno", None) or node.lineno
        if groups and first <= groups[-1][1]:
            groups[-1][1] = max(groups[-1][1], last)
            groups[-1][2].append(node)
        else:
            groups.append([first, last, [node]])
    return groups


def _error_parts(exc, filename):
    """[traceback, type name, message], the traceback from the chunk's own
    frames on."""
    traceback = stdlib.module("traceback")
    from .protocol import exception_parts
    frames = traceback.extract_tb(exc.__traceback__)
    for index, frame in enumerate(frames):
        if frame.filename == filename:
            frames = frames[index:]
            break
    else:
        frames = []
    lines = traceback.format_exception_only(type(exc), exc)
    if frames:
        lines = (["Traceback (most recent call last):\n"]
                 + traceback.format_list(frames) + lines)
    return ["".join(lines).rstrip("\n")] + list(exception_parts(exc))


def run(code, options=None):
    """Runs a chunk; see the module's text. `options`: dev ("png", "svg" or
    "pdf"), fig_width and fig_height (inches), dpi, figures_dir, label,
    keep_going (go on after a statement that raised), warnings (False:
    Python warnings are ignored while the chunk runs)."""
    global current
    options = dict(options or {})
    label = str(options.get("label", "chunk"))
    keep_going = bool(options.get("keep_going", False))
    filename = "<chunk %s>" % label
    chunk = _Chunk(options)
    records = []
    namespace = sys.modules["__main__"].__dict__
    lines = code.splitlines(True)
    # Tracebacks show the chunk's lines.
    linecache = stdlib.module("linecache")
    linecache.cache[filename] = (len(code), None, lines, filename)

    def new_record(source):
        record = {"source": source, "output": [], "error": None, "figures": []}
        records.append(record)
        chunk.record = record
        return record

    try:
        groups = _groups(code, filename)
    except SyntaxError as exc:
        new_record(code)["error"] = _error_parts(exc, filename)
        return records

    use_backend()
    ast = stdlib.module("ast")
    saved = sys.stdout, sys.stderr
    previous = current
    current = chunk
    warnings = None
    if options.get("warnings", True) is False:
        warnings = stdlib.module("warnings").catch_warnings()
        warnings.__enter__()
        stdlib.module("warnings").simplefilter("ignore")
    try:
        start = 0
        for index, (first, last, nodes) in enumerate(groups):
            # Comments and blank lines before a group belong to it; those
            # after the last group to the last.
            end = len(lines) if index == len(groups) - 1 else last
            source = "".join(lines[start:end])
            start = end
            record = new_record(source)
            sys.stdout = _Capture(chunk, "stdout")
            sys.stderr = _Capture(chunk, "stderr")
            try:
                compiled = compile(ast.Interactive(body=nodes), filename, "single")
                exec(compiled, namespace)
            except BaseException as exc:
                if isinstance(exc, SystemExit):
                    raise
                record["error"] = _error_parts(exc, filename)
                if not keep_going or isinstance(exc, KeyboardInterrupt):
                    break
            finally:
                sys.stdout, sys.stderr = saved
        if records[-1]["error"] is None or keep_going:
            try:
                chunk.save_open_figures()
            except Exception as exc:
                records[-1]["error"] = _error_parts(exc, filename)
    finally:
        sys.stdout, sys.stderr = saved
        current = previous
        if warnings is not None:
            warnings.__exit__(None, None, None)
    return records
