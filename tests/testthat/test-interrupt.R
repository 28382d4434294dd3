# Interrupts: SIGINT reaches an instance's child from outside, from its own
# code, or through R when the user interrupts a waiting request. The child
# ignores SIGINT while idle and turns it into KeyboardInterrupt while user
# code runs, always answering the request, so the instance stays in step.
# Ctrl-C typed into a terminal is covered by tests/interactive/run.sh.

# User code that raises SIGINT in its own process. Bounded, so a child that
# never turns it into KeyboardInterrupt ends the request instead of hanging.
self_interrupt <- paste(
  "before = 'kept'",
  "import os, signal, time",
  "for _ in range(100):",
  "    os.kill(os.getpid(), signal.SIGINT)",
  "    time.sleep(0.05)",
  "finished = True",
  sep = "\n"
)

# Sends SIGINT to an idle child and waits until the child has taken it: it
# is no longer pending. A child that blocks SIGINT never takes it.
interrupt_idle_child <- function(pid) {
  expect_true(tools::pskill(pid, tools::SIGINT))
  expect_true(wait_until(function() !(tools::SIGINT %in% signal_state(pid)$pending), 30),
              info = "SIGINT still pending in the child")
}

test_that("SIGINT to an idle child leaves the instance working", {
  local_module()
  skip_on_os("windows")
  skip_without_proc()
  pid <- child_pid()
  quietly(py_exec_code("x = 41 + 1"))
  for (i in 1:3) interrupt_idle_child(pid)
  expect_identical(py_get_var("x"), "42")
  expect_identical(child_pid(), pid)
})

test_that("user code interrupted by SIGINT fails with its KeyboardInterrupt traceback, and the instance goes on", {
  local_module()
  skip_on_os("windows")
  skip_without_proc()
  pid <- child_pid()
  err <- expect_py_error(py_exec_code(self_interrupt), "KeyboardInterrupt")
  expect_s3_class(err, "tarnvel_error")
  text <- error_text(err)
  expect_match(text, "^Traceback \\(most recent call last\\):\n")
  expect_match(text, "\nKeyboardInterrupt$")
  expect_match(text, 'File "<string>", line [45], in <module>')
  # Only the user's frames: the wrapper's own stay out of the traceback.
  expect_no_match(text, "pythonwrapperscript", fixed = TRUE)

  # The code ran up to the interrupt and no further, in the same namespace.
  expect_identical(py_get_var("before"), "kept")
  expect_py_error(py_get_var("finished"), "NameError")
  quietly(py_exec_code("x = 41 + 1"))
  expect_identical(py_get_var("x"), "42")
  expect_identical(child_pid(), pid)

  # Idle again after the interrupted request: SIGINT is ignored once more.
  interrupt_idle_child(pid)
  expect_identical(py_get_var("x"), "42")
})

test_that("user code that catches KeyboardInterrupt completes normally", {
  local_module()
  skip_on_os("windows")
  quietly(py_exec_code(paste(
    "import os, signal, time",
    "ticks = 0",
    "try:",
    "    os.kill(os.getpid(), signal.SIGINT)",
    "    for ticks in range(1, 51):",
    "        time.sleep(0.1)",
    "    caught = 'no'",
    "except KeyboardInterrupt:",
    "    caught = 'yes'",
    sep = "\n"
  )))
  expect_identical(py_get_var("caught"), "yes")
  # The interrupt cut the sleeps short: it was not held back until they
  # had all run.
  expect_lt(as.integer(py_get_var("ticks")), 50L)
})

# Opening of the child R processes below: the default instance started, its
# interpreter's pid in `pid`, and a bystander instance "other" holding v.
with_bystander <- quote({
  py_exec_code("v = 'other alive'", instance = "other")
  py_exec_code("import os\npid = os.getpid()")
  pid <- as.integer(py_get_var("pid"))
})

# The whole path of an R interrupt: user code sends SIGINT to R itself, as
# a terminal's Ctrl-C would; R only sets its pending flag, which the module
# finds while the request waits. Runs in its own R process, since the signal
# goes to R.
test_that("an R interrupt while a request waits ends the call with a tarnvel_error, and the instance goes on", {
  local_module()
  skip_on_os("windows")
  skip_without_proc()
  child <- run_r_child(list(with_bystander, quote({
    saw_interrupt <- FALSE
    on_exit_ran <- FALSE
    request <- function() {
      on.exit(on_exit_ran <<- TRUE)
      # 30 s of sleeps: the interrupt must cut them short, so `finished`
      # stays undefined.
      py_exec_code(paste0(
        "import os, signal, time\nos.kill(os.getppid(), signal.SIGINT)\n",
        "for _ in range(300): time.sleep(0.1)\nfinished = True"))
      "no error"
    }
    outcome <- withCallingHandlers(
      tryCatch(request(),
               interrupt = function(i) "R interrupt",
               tarnvel_error = function(e) e),
      interrupt = function(i) saw_interrupt <<- TRUE)
    report("class", class(outcome)[1])
    report("text", if (inherits(outcome, "tarnvel_error")) outcome$text else outcome)
    report("saw_interrupt", saw_interrupt)
    report("on_exit_ran", on_exit_ran)
    report("same_child", identical(as.integer(py_get_var("pid")), pid))
    report("finished", error_text(py_get_var("finished")))
    py_exec_code("x = 41 + 1")
    report("next", py_get_var("x"))
    report("other", py_get_var("v", instance = "other"))
    py_close()
    report("done", TRUE)
  })), timeout = 60)
  expect_child_ok(child)
  got <- child$reported
  expect_identical(unname(got["class"]), "tarnvel_python_error")
  expect_match(got[["text"]], "^Traceback \\(most recent call last\\):.*\\\\nKeyboardInterrupt$")
  # R's interrupt is taken by the module: no R handler sees an interrupt,
  # and the call unwinds through R as an ordinary error.
  expect_identical(unname(got["saw_interrupt"]), "FALSE")
  expect_identical(unname(got["on_exit_ran"]), "TRUE")
  expect_identical(unname(got["same_child"]), "TRUE")
  expect_match(got[["finished"]], "NameError", fixed = TRUE)
  expect_identical(unname(got["next"]), "42")
  expect_identical(unname(got["other"]), "other alive")
  expect_identical(unname(got["done"]), "TRUE")
})

test_that("a second R interrupt ends a child that does not stop, and the instance fails until py_close", {
  local_module()
  skip_on_os("windows")
  skip_without_proc()
  child <- run_r_child(list(with_bystander, quote({
    # It interrupts R, swallows the KeyboardInterrupt that comes back and
    # answers it by interrupting R once more; so R is interrupted twice
    # while the request waits. The first interrupt comes back at once, so
    # everything from the first kill on is inside the try, and later ones
    # are swallowed wherever they land.
    err <- tryCatch(py_exec_code(paste(
      "import os, signal, time",
      "ppid = os.getppid()",
      "try:",
      "    os.kill(ppid, signal.SIGINT)",
      "    while True:",
      "        time.sleep(0.1)",
      "except KeyboardInterrupt:",
      "    os.kill(ppid, signal.SIGINT)",
      "    while True:",
      "        try:",
      "            time.sleep(0.1)",
      "        except KeyboardInterrupt:",
      "            pass", sep = "\n")),
      error = identity)
    report("class", class(err)[1])
    report("kind", err$kind)
    report("request", error_text(stop(err)))
    report("reaped", !is_child_of_r(pid))
    report("get_after", error_text(py_get_var("pid")))
    report("exec_after", error_text(py_exec_code("y = 1")))
    report("other", py_get_var("v", instance = "other"))
    py_close()
    lines <- capture.output(py_exec_code("x = 41 + 1"))
    report("restart_line", length(lines))
    report("fresh", py_get_var("x"))
    py_close()
    report("done", TRUE)
  })), timeout = 60)
  expect_child_ok(child)
  got <- child$reported
  expect_identical(unname(got["request"]),
                   "Interrupted: the python process did not stop and was terminated")
  expect_identical(unname(got["class"]), "tarnvel_process_error")
  expect_identical(unname(got["kind"]), "interrupted")
  expect_identical(unname(got["reaped"]), "TRUE")
  expect_identical(unname(got["get_after"]), "Read error")
  expect_identical(unname(got["exec_after"]), "Read error")
  expect_identical(unname(got["other"]), "other alive")
  expect_identical(unname(got["restart_line"]), "1")
  expect_identical(unname(got["fresh"]), "42")
  expect_identical(unname(got["done"]), "TRUE")
})

# setTimeLimit() reaches the module as an error inside its interrupt check,
# which it takes for an interrupt: the child is interrupted, and R's own
# error is what the call ends with.
test_that("a time limit that passes while a request waits ends it with R's time-limit error", {
  local_module()
  skip_on_os("windows")
  child <- run_r_child(list(with_bystander, quote({
    started <- Sys.time()
    setTimeLimit(elapsed = 1)
    err <- tryCatch(py_exec_code("import time\ntime.sleep(30)\nfinished = True"),
                    error = identity)
    setTimeLimit()
    report("seconds", as.numeric(difftime(Sys.time(), started, units = "secs")))
    report("class", class(err))
    report("message", conditionMessage(err))
    report("last", c(class(py_last_error())[1], py_last_error()$type))
    report("same_child", identical(as.integer(py_get_var("pid")), pid))
    report("finished", error_text(py_get_var("finished")))
    # Without a limit, an interrupt is the Python error it always was.
    err <- tryCatch(py_exec_code("raise KeyboardInterrupt"), error = identity)
    report("interrupt after", c(class(err)[1], conditionMessage(err)))
    py_exec_code("x = 41 + 1")
    report("next", py_get_var("x"))
    py_close()
  })), timeout = 60)
  expect_child_ok(child)
  got <- child$reported
  expect_identical(unname(got["class"]), "simpleError | error | condition")
  expect_identical(unname(got["message"]), "reached elapsed time limit")
  expect_lt(as.numeric(got[["seconds"]]), 20)
  expect_identical(unname(got["last"]), "tarnvel_python_error | KeyboardInterrupt")
  expect_identical(unname(got["same_child"]), "TRUE")
  expect_match(got[["finished"]], "NameError", fixed = TRUE)
  expect_identical(unname(got["interrupt after"]), "tarnvel_python_error | KeyboardInterrupt")
  expect_identical(unname(got["next"]), "42")
})
