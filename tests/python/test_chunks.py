"""The chunks module on its own (tarnvel/chunks.py): how a document
chunk's statements are grouped, run and shown, its output kept in order,
its exceptions and figures."""

import os
import shutil
import sys
import tempfile
import unittest

import messages  # noqa: F401  (puts the package folder on sys.path)
from tarnvel import chunks

try:
    import matplotlib  # noqa: F401
    HAVE_MATPLOTLIB = True
except ImportError:
    HAVE_MATPLOTLIB = False


def run(code, **options):
    return chunks.run(code, options)


class StatementTests(unittest.TestCase):
    def setUp(self):
        self.namespace = sys.modules["__main__"].__dict__
        self.before = set(self.namespace)

    def tearDown(self):
        for name in set(self.namespace) - self.before:
            del self.namespace[name]

    def test_groups_take_their_comments_and_shared_lines(self):
        code = ("# lead\nq1 = 1; q2 = 2\n\n@staticmethod\ndef qf():\n    pass\n"
                "q1 + q2\nNone\n# trailing\n")
        records = run(code)
        self.assertEqual([r["source"] for r in records],
                         ["# lead\nq1 = 1; q2 = 2\n", "\n@staticmethod\ndef qf():\n    pass\n",
                          "q1 + q2\n", "None\n# trailing\n"])
        self.assertEqual([r["output"] for r in records],
                         [[], [], [["stdout", "3\n"]], []])
        self.assertEqual(self.namespace["q2"], 2)

    def test_output_keeps_the_order_of_writes_and_the_streams_come_back(self):
        saved = sys.stdout, sys.stderr
        code = ("import sys\nprint('a'); sys.stderr.write('b\\n'); print('c', flush=True)\n"
                "for i in range(2): i\n")
        records = run(code)
        self.assertEqual(records[1]["output"],
                         # write()'s count is shown, as the interpreter shows it
                         [["stdout", "a\n"], ["stderr", "b\n"], ["stdout", "2\nc\n"]])
        self.assertEqual(records[2]["output"], [["stdout", "0\n1\n"]])
        self.assertEqual((sys.stdout, sys.stderr), saved)

    def test_an_exception_ends_the_chunk_unless_it_goes_on(self):
        code = "print('before')\nraise ValueError('bad')\nprint('after')\n"
        stopped = run(code, label="here")
        self.assertEqual(len(stopped), 2)
        traceback, kind, message = stopped[1]["error"]
        self.assertEqual((kind, message), ("ValueError", "bad"))
        self.assertIn('File "<chunk here>", line 2', traceback)
        self.assertIn("raise ValueError('bad')", traceback)
        self.assertNotIn("chunks.py", traceback)
        went_on = run(code, keep_going=True)
        self.assertEqual(went_on[2]["output"], [["stdout", "after\n"]])
        # An interrupt ends the chunk even then.
        interrupted = run("raise KeyboardInterrupt\nprint('after')\n", keep_going=True)
        self.assertEqual(len(interrupted), 1)
        self.assertEqual(interrupted[0]["error"][1], "KeyboardInterrupt")

    def test_a_syntax_error_runs_nothing(self):
        records = run("print('never')\ndef f(:\n")
        self.assertEqual(len(records), 1)
        self.assertEqual(records[0]["error"][1], "SyntaxError")
        self.assertEqual(records[0]["output"], [])

    def test_warnings_are_error_output_or_ignored(self):
        code = "import warnings\nwarnings.warn('careful %d' % id(object()))\n"
        shown = run(code)[1]["output"]
        self.assertEqual(shown[0][0], "stderr")
        self.assertIn("UserWarning: careful", shown[0][1])
        self.assertEqual(run(code, warnings=False)[1]["output"], [])


@unittest.skipUnless(HAVE_MATPLOTLIB, "matplotlib is not installed")
class FigureTests(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)

    def test_shown_and_open_figures_are_saved_in_the_chunk_size(self):
        code = ("import matplotlib.pyplot as plt\nlines = plt.plot([1, 2])\nplt.show()\n"
                "fig = plt.figure(figsize=(1, 1))\n")
        records = run(code, figures_dir=self.folder, dev="png", dpi=10,
                      fig_width=4, fig_height=3)
        self.assertEqual([len(r["figures"]) for r in records], [0, 0, 1, 1])
        from matplotlib.image import imread
        shapes = [imread(r["figures"][0]).shape[:2] for r in records[2:]]
        self.assertEqual(shapes, [(30, 40), (10, 10)])
        import matplotlib.pyplot as plt
        self.assertEqual(plt.get_fignums(), [])
        self.assertEqual(plt.get_backend(), chunks.BACKEND)

    def test_svg_and_pdf(self):
        for dev, start in (("svg", b"<?xml"), ("pdf", b"%PDF")):
            records = run("import matplotlib.pyplot as plt\nfig = plt.figure()\n",
                          figures_dir=self.folder, dev=dev)
            path = records[-1]["figures"][0]
            self.assertTrue(path.endswith("." + dev))
            with open(path, "rb") as f:
                self.assertEqual(f.read(len(start)), start)


if __name__ == "__main__":
    unittest.main()
