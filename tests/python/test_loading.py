"""Where the worker, its package and user imports come from."""

import ast
import os
import shutil
import sys
import tempfile
import unittest

from harness import CHDIR, GREETING, SCRIPT, Worker, helper_statement
from messages import ASSIGN, GETVALUE, date, datetime_, dbl, message, text


class DirectoryTests(unittest.TestCase):
    """Imports and relative paths resolve against R's working directory."""

    def test_imports_come_from_the_working_directory_not_the_package(self):
        with tempfile.TemporaryDirectory() as start, \
                tempfile.TemporaryDirectory() as later:
            for folder, word in ((start, "start"), (later, "later")):
                with open(os.path.join(folder, "usermod_%s.py" % word), "w") as f:
                    f.write("WHERE = %r\n" % word)
            w = Worker(cwd=start)
            self.addCleanup(w.stop)
            w.read_exact(len(GREETING))
            self.assertEqual(w.exec("import sys; first = sys.path[0]"), (0, b""))
            self.assertEqual(w.get("first"), (0, b""))
            self.assertEqual(w.exec("import usermod_start"), (0, b""))
            # The package's own folder is not importable: `tarnvel` is the
            # small public module (r and RError), none of the worker's own.
            self.assertEqual(w.exec("import tarnvel; public = sorted(n for n in "
                                    "vars(tarnvel) if not n.startswith('_'))"), (0, b""))
            self.assertEqual(w.get("public"), (0, b'["RError", "RFunction", "r"]'))
            # A tarnvel module of the user's own comes first.
            with open(os.path.join(start, "tarnvel.py"), "w") as f:
                f.write("MINE = True\n")
            self.assertEqual(w.exec("import sys; del sys.modules['tarnvel']; "
                                    "import tarnvel; mine = tarnvel.MINE"), (0, b""))
            self.assertEqual(w.get("mine"), (0, b"true"))

            # R moved: the worker follows, imports and open() with it.
            w.send(CHDIR, os.fsencode(later))
            self.assertEqual(w.read_reply(), (0, b""))
            self.assertEqual(w.exec("import os, usermod_later; here = os.getcwd()"),
                             (0, b""))
            self.assertEqual(w.get("here"), (0, os.fsencode(os.path.realpath(later))))

    def test_a_directory_that_is_gone_is_refused_and_the_worker_serves_on(self):
        w = Worker()
        self.addCleanup(w.stop)
        w.read_exact(len(GREETING))
        w.send(CHDIR, b"/nonexistent/tarnvel/dir")
        status, payload = w.read_reply()
        self.assertEqual(status, 1)
        self.assertIn(b"FileNotFoundError", payload)
        self.assertEqual(w.exec("x = 1"), (0, b""))


# Files in R's working directory named as the standard-library modules the
# worker and its value code use. Each notes in `ran` that it ran.
PLANTED = ("json", "traceback", "struct", "datetime", "zoneinfo", "keyword",
           "array", "linecache")
PLANTED_SOURCE = ("import os\n"
                  "with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), 'ran'),"
                  " 'a') as f:\n"
                  "    f.write(__name__ + '\\n')\n"
                  "PLANTED = True\n")


class ShadowingTests(unittest.TestCase):
    """The worker's own imports come from its folder and the standard
    library, never from R's working directory, where user code's imports
    still look first."""

    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name
        for name in PLANTED:
            with open(os.path.join(self.dir, name + ".py"), "w") as f:
                f.write(PLANTED_SOURCE)
        self.ran = os.path.join(self.dir, "ran")
        self.w = Worker(cwd=self.dir)
        self.addCleanup(self.w.stop)
        self.assertEqual(self.w.read_exact(len(GREETING)), GREETING)

    def planted_that_ran(self):
        if not os.path.exists(self.ran):
            return []
        with open(self.ran) as f:
            return f.read().split()

    def assertWorkerUnaffected(self):
        """Errors, JSON text and the value code (dates, zones, names) work
        as they do anywhere else."""
        w = self.w
        status, payload = w.exec("def f():\n    raise ValueError('boom')\nf()")
        self.assertEqual(status, 1)
        shown = payload.partition(b"\0")[0].decode()
        self.assertIn('File "<string>", line 3, in <module>', shown)
        self.assertTrue(shown.endswith("ValueError: boom"), shown)
        self.assertEqual(w.exec("xs = [1, {'a': None}]"), (0, b""))
        self.assertEqual(w.get("xs"), (0, b'[1, {"a": null}]'))
        for name, data in (("d", date(18262.0)), ("t", datetime_("Europe/Paris", 0.0))):
            w.send(ASSIGN, text(name) + message(data))
            self.assertEqual(w.read_reply(), (0, b""))
        self.assertEqual(w.exec("shown = [d.isoformat(), t.isoformat()]"), (0, b""))
        self.assertEqual(w.get("shown"),
                         (0, b'["2020-01-01", "1970-01-01T01:00:00+01:00"]'))
        w.send(GETVALUE, b"d")
        self.assertEqual(w.read_reply(), (0, message(date(18262.0))))
        w.send(ASSIGN, text("class") + message(dbl(1.0)))
        status, payload = w.read_reply()
        self.assertEqual(status, 1)
        self.assertIn(b"not a Python identifier", payload)

    def test_files_in_the_working_directory_never_run_for_the_worker(self):
        self.assertWorkerUnaffected()
        self.assertEqual(self.planted_that_ran(), [])
        # User code's own imports still look in the working directory first.
        self.assertEqual(self.w.exec("import sys\nfirst = sys.path[0]"), (0, b""))
        self.assertEqual(self.w.get("first"), (0, b""))

    def test_user_code_gets_its_own_module_and_the_worker_keeps_the_standard_one(self):
        self.assertEqual(self.w.exec("import json, traceback\n"
                                     "mine = [json.PLANTED, traceback.PLANTED]"), (0, b""))
        self.assertEqual(self.planted_that_ran(), ["json", "traceback"])
        self.assertWorkerUnaffected()
        self.assertEqual(self.w.get("mine"), (0, b"[true, true]"))
        self.assertEqual(self.planted_that_ran(), ["json", "traceback"])


class LoadingTests(unittest.TestCase):
    """The wrapper script loads the worker package from the folder beside it
    and uses each module's compiled form only while it matches the source."""

    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.dir = os.path.join(tmp.name, "python dir")
        os.mkdir(self.dir)
        source_dir = os.path.dirname(SCRIPT)
        shutil.copy(SCRIPT, self.dir)
        shutil.copytree(os.path.join(source_dir, "tarnvel"), os.path.join(self.dir, "tarnvel"),
                        ignore=shutil.ignore_patterns("__pycache__"))
        self.script = os.path.join(self.dir, "pythonwrapperscript.py")
        self.package = os.path.join(self.dir, "tarnvel")
        self.worker = os.path.join(self.package, "commands.py")
        self.constants = os.path.join(self.package, "constants.py")
        self.helpers = os.path.join(self.package, "helpers.py")
        self.cache = self.cache_of("commands")
        self.elsewhere = tmp.name  # a working directory without the worker

    def cache_of(self, name):
        return os.path.join(self.package, "__pycache__", "%s.%s.pyc"
                            % (name, sys.implementation.cache_tag))

    def compile_worker(self, source, name="commands"):
        """Writes the compiled form of `source` where that of the module
        `name` belongs, as the package's configure script does."""
        import py_compile
        staged = os.path.join(self.elsewhere, "staged", name + ".py")
        os.makedirs(os.path.dirname(staged), exist_ok=True)
        with open(staged, "w") as f:
            f.write(source)
        py_compile.compile(staged, cfile=self.cache_of(name), doraise=True,
                           invalidation_mode=py_compile.PycInvalidationMode.CHECKED_HASH)

    def start(self, flags=("-v",), env=None):
        w = Worker(self.script, flags=flags, cwd=self.elsewhere, env=env)
        self.addCleanup(w.stop)
        return w

    def assertServes(self, w):
        self.assertEqual(w.read_exact(len(GREETING)), GREETING)
        self.assertEqual(w.exec("x = 6 * 7"), (0, b""))
        self.assertEqual(w.get("x"), (0, b"42"))

    def test_matching_compiled_form_is_used(self):
        with open(self.worker) as f:
            self.compile_worker(f.read())
        w = self.start()
        self.assertServes(w)
        self.assertEqual(w.finish(), 0)
        log = w.output(w.stderr).decode("utf-8", "replace")
        self.assertIn("code object from %r" % self.cache, log)

    def test_stale_compiled_form_is_ignored(self):
        with open(self.constants) as f:
            source = f.read()
        self.assertIn('GREETING_WORD = "TARNVEL"', source)
        self.compile_worker(source.replace('GREETING_WORD = "TARNVEL"',
                                           'GREETING_WORD = "STALEXX"'), "constants")
        w = self.start()
        self.assertServes(w)
        self.assertEqual(w.finish(), 0)
        log = w.output(w.stderr).decode("utf-8", "replace")
        self.assertNotIn("code object from %r" % self.cache_of("constants"), log)

    def test_found_beside_the_script_whatever_the_path_settings(self):
        # -I leaves the script's directory off sys.path.
        for flags in ((), ("-I",)):
            with self.subTest(flags=flags):
                self.assertServes(self.start(flags))

    def test_helpers_are_loaded_at_first_use_only_and_from_their_compiled_form(self):
        with open(self.helpers) as f:
            self.compile_worker(f.read(), "helpers")
        w = self.start()
        self.assertServes(w)
        self.assertEqual(w.exec("import sys\npath, meta_path = list(sys.path), list(sys.meta_path)"),
                         (0, b""))
        log = lambda: w.output(w.stderr).decode("utf-8", "replace")
        self.assertNotIn(self.helpers, log())
        for _ in range(3):
            self.assertEqual(w.exec(helper_statement("store_config")), (0, b""))
        status, stored = w.get("__tarnvel_result__")
        self.assertEqual(status, 0)
        self.assertEqual(ast.literal_eval(stored.decode())["value"]["pid"], w.proc.pid)
        # Loaded once, from the compiled form, and the import path is as
        # user code left it.
        loads = [line for line in log().splitlines()
                 if line.startswith("# code object from") and "helpers" in line]
        self.assertEqual(loads, ["# code object from %r" % self.cache_of("helpers")])
        self.assertEqual(w.exec("assert (path, meta_path) == (sys.path, sys.meta_path)"),
                         (0, b""))

    def test_helpers_come_from_beside_the_worker_whatever_the_path_settings(self):
        # A module of the same name on the import path and in the working
        # directory is never the one used.
        for where in (self.elsewhere, os.path.join(self.elsewhere, "on_path")):
            os.makedirs(where, exist_ok=True)
            with open(os.path.join(where, "helpers.py"), "w") as f:
                f.write("raise ImportError('the decoy was imported')\n")
        env = dict(os.environ, PYTHONPATH=os.path.join(self.elsewhere, "on_path"))
        for flags in ((), ("-I",)):
            with self.subTest(flags=flags):
                w = self.start(flags, env=env)
                self.assertServes(w)
                self.assertEqual(w.exec(helper_statement("store_config")), (0, b""))
                status, stored = w.get("__tarnvel_result__")
                self.assertEqual(status, 0)
                self.assertIn("value", ast.literal_eval(stored.decode()))

    def test_missing_helpers_fail_the_request_and_leave_the_instance_serving(self):
        os.remove(self.helpers)
        w = self.start(())
        self.assertServes(w)
        for _ in range(2):
            status, payload = w.exec(helper_statement("store_config"))
            self.assertEqual(status, 1)
            self.assertIn(b"helpers", payload)
        self.assertEqual(w.exec("y = 2"), (0, b""))
        self.assertEqual(w.get("y"), (0, b"2"))

    def test_missing_worker_ends_the_start_without_a_greeting(self):
        os.remove(self.worker)
        w = self.start(())
        self.assertEqual(w.finish(), 2)
        self.assertEqual(os.read(w.res_r, 100), b"")  # nothing on the channel
        self.assertRegex(w.output(w.stderr), rb"cannot load the worker in .*tarnvel: .*commands\.py")
