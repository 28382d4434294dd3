"""Requests of R from the worker (the `r` object): the request line and its
payload on the result channel, the commands the worker serves while it
waits for R's answer, and answers from R that are wrong.

The test plays R: it reads the RESULT_R_REQUEST line the worker writes in
the middle of a request and writes CMD_R_REPLY (or other commands first).
"""

import os
import re
import signal

from harness import EXEC, GETVAR, WorkerTestCase
from messages import NULL, chr_, dbl, int_, lst, message, named

R_REPLY = 10
R_REQUEST = -2
OP_GET, OP_SET, OP_CALL = 0, 1, 2
ANSWER_VALUE, ANSWER_FUNCTION, ANSWER_ERROR, ANSWER_INTERRUPTED = 0, 1, 2, 3
DEPTH = 16


class RequestOfRTests(WorkerTestCase):
    def read_line(self):
        """(code, payload) of the next line on the result channel, a request
        of R's negative code included."""
        line = b""
        while not line.endswith(b"\n"):
            line += self.w.read_exact(1)
        match = re.fullmatch(rb"(-?\d+),(\d+)\n", line)
        self.assertIsNotNone(match, line)
        return int(match.group(1)), self.w.read_exact(int(match.group(2)))

    def read_request(self):
        """(operation, name, message) of the request of R that comes next."""
        code, payload = self.read_line()
        self.assertEqual(code, R_REQUEST, payload)
        size = int.from_bytes(payload[1:9], "little")
        return payload[0], payload[9:9 + size], payload[9 + size:]

    def answer(self, status, body=b""):
        self.w.send(R_REPLY, bytes((status,)) + body)

    def test_each_use_of_r_is_one_request_with_its_message(self):
        # What user code writes, and the request it makes: operation, name
        # and the value message (NULL for a read).
        cases = [
            ("v = r.x", OP_GET, b"x", message(NULL)),
            ("v = r['a.b']", OP_GET, b"a.b", message(NULL)),
            ("r.y = 2.5", OP_SET, b"y", message(dbl(2.5))),
            ("r['b c'] = 'k'", OP_SET, b"b c", message(chr_("k"))),
            ("from tarnvel import r as rr\nv = rr.f.__call__", OP_GET, b"f", message(NULL)),
        ]
        for code, operation, name, expected in cases:
            with self.subTest(code=code):
                self.w.send(EXEC, code)
                self.assertEqual(self.read_request(), (operation, name, expected))
                self.answer(ANSWER_FUNCTION if name == b"f" else ANSWER_VALUE,
                            b"" if name == b"f" else message(NULL))
                self.assertEqual(self.w.read_reply(), (0, b""))

    def test_a_call_sends_positional_and_keyword_arguments(self):
        self.w.send(EXEC, "got = r.f(1, key=2.5)")
        self.assertEqual(self.read_request(), (OP_GET, b"f", message(NULL)))
        self.answer(ANSWER_FUNCTION)
        self.assertEqual(self.read_request(),
                         (OP_CALL, b"f",
                          message(named(["", "key"], lst(int_(1), dbl(2.5))))))
        self.answer(ANSWER_VALUE, message(int_(12)))
        self.assertEqual(self.w.read_reply(), (0, b""))
        self.assertValue("got", b"12")
        # Without keywords the arguments are a plain LIST; an RFunction
        # calls by name, without reading the function first.
        self.w.send(EXEC, "from tarnvel import RFunction\ngot = RFunction('g')('a', None)")
        self.assertEqual(self.read_request(),
                         (OP_CALL, b"g", message(lst(chr_("a"), NULL))))
        self.answer(ANSWER_VALUE, message(NULL))
        self.assertEqual(self.w.read_reply(), (0, b""))
        self.assertValue("got", b"null")

    def test_commands_are_served_while_r_works(self):
        self.w.send(EXEC, "outer = r.x")
        self.read_request()
        # R asks the worker meanwhile: each command gets its reply, and a
        # request of R inside one of them nests.
        self.assertExecOk("inner = 5")
        self.assertValue("inner", b"5")
        self.w.send(EXEC, "deeper = r.y + inner")
        self.assertEqual(self.read_request(), (OP_GET, b"y", message(NULL)))
        self.answer(ANSWER_VALUE, message(int_(2)))
        self.assertEqual(self.w.read_reply(), (0, b""))
        self.answer(ANSWER_VALUE, message(chr_("done")))
        self.assertEqual(self.w.read_reply(), (0, b""))
        self.assertValue("outer", b"done")
        self.assertValue("deeper", b"7")

    def test_errors_and_interrupts_of_r_are_python_exceptions(self):
        self.assertExecOk("from tarnvel import RError\n"
                          "def attempt():\n"
                          "    try:\n"
                          "        r.stop('x')\n"
                          "    except RError as exc:\n"
                          "        return 'RError: %s' % exc\n")
        self.w.send(EXEC, "caught = attempt()")
        self.read_request()
        self.answer(ANSWER_FUNCTION)
        self.read_request()
        self.answer(ANSWER_ERROR, "object 'é' not found".encode("utf-8"))
        self.assertEqual(self.w.read_reply(), (0, b""))
        self.assertValue("caught", "RError: object 'é' not found".encode("utf-8"))
        # Uncaught: the request fails with the class and R's message.
        self.w.send(EXEC, "r.x")
        self.read_request()
        self.answer(ANSWER_ERROR, b"boom")
        self.assertDetail(self.w.read_reply(), "tarnvel.RError", "boom")
        # R's code interrupted: the request ends as an interrupted one.
        self.w.send(EXEC, "r.x")
        self.read_request()
        self.answer(ANSWER_INTERRUPTED, b"R's code was interrupted")
        self.assertDetail(self.w.read_reply(), "KeyboardInterrupt",
                          "R's code was interrupted")
        self.assertServing()

    def test_answers_that_break_the_format_are_errors_and_the_worker_serves_on(self):
        for body in (b"", bytes((9,)) + b"what", bytes((ANSWER_VALUE,)) + b"\x01\x55",
                     bytes((ANSWER_VALUE,)) + message(int_(1))[:-2]):
            with self.subTest(body=body):
                self.w.send(EXEC, "r.x")
                self.read_request()
                self.w.send(R_REPLY, body)
                status, payload = self.w.read_reply()
                self.assertEqual(status, 1)
                self.assertIn(b"tarnvel.RError\nmalformed answer from R", payload)
                self.assertServing()

    def test_requests_nest_to_the_limit_and_one_more_fails_without_asking(self):
        for level in range(DEPTH):
            self.w.send(EXEC, "r.x")
            self.read_request()
        # The next one is refused in the worker: R hears nothing of it.
        self.w.send(EXEC, "r.x")
        status, payload = self.w.read_reply()
        self.assertEqual(status, 1)
        self.assertIn(b"nested more than %d deep" % DEPTH, payload)
        for level in range(DEPTH):
            self.answer(ANSWER_VALUE, message(NULL))
            self.assertEqual(self.w.read_reply(), (0, b""))
        self.assertServing()

    def test_r_is_reached_only_from_the_main_thread_of_a_request(self):
        self.assertExecOk(
            "import threading\nfrom tarnvel import RError\nseen = []\n"
            "def use():\n"
            "    try:\n"
            "        r.x\n"
            "    except RError as exc:\n"
            "        seen.append(str(exc))\n"
            "t = threading.Thread(target=use); t.start(); t.join()\n"
            "seen = seen[0]")
        self.assertValue("seen", b"R can be reached only from the worker's main thread")
        self.assertTrue(self.w.nothing_pending())

    def test_user_names_hide_r_as_they_hide_builtins(self):
        self.assertExecOk("r = 5")
        self.assertValue("r", b"5")
        self.assertExecOk("del r\nkind = type(r).__name__")
        self.assertValue("kind", b"R")

    def test_an_answer_nobody_waits_for_gets_no_reply(self):
        self.answer(ANSWER_VALUE, message(NULL))
        self.assertTrue(self.w.nothing_pending())
        self.assertServing()

    def test_a_sigint_while_r_works_interrupts_the_user_code_once_r_answers(self):
        self.w.send(EXEC, "v = r.x\nafter = True")
        self.read_request()
        os.kill(self.w.proc.pid, signal.SIGINT)
        # A command meanwhile is served, not interrupted: the signal waits
        # for the user code that waits on R.
        self.assertExecOk("served = 1")
        self.answer(ANSWER_VALUE, message(int_(1)))
        text = self.assertDetail(self.w.read_reply(), "KeyboardInterrupt", "")
        self.assertIn("line 1", text)
        self.assertEqual(self.w.get("after")[0], 1)
        self.assertValue("served", b"1")
