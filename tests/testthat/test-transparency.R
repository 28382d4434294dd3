# A Python program behaves in an instance as under plain python3, seen
# through R: R's interrupt reaches asyncio's own Ctrl-C handling, and an
# instance computing when its R process is killed does not outlive R for long.
# Both run in R processes of their own, since the signals go to R.

test_that("an R interrupt cancels asyncio's main task, which cleans up, and the call ends with KeyboardInterrupt", {
  local_module()
  skip_on_os("windows")
  since_3_11 <- system2(test_python, c("-c", shQuote("import sys; print(sys.version_info >= (3, 11))")),
                        stdout = TRUE)
  skip_if_not(identical(since_3_11, "True"), "asyncio.run handles SIGINT from Python 3.11 on")
  child <- run_r_child(quote({
    # The coroutine interrupts R itself, as a terminal's Ctrl-C would, and
    # spends its time in blocking sleeps: only asyncio's SIGINT handler
    # turns the interrupt into the cancellation of the main task.
    program <- paste(
      "import asyncio, os, signal, time",
      "log = []",
      "async def main():",
      "    os.kill(os.getppid(), signal.SIGINT)",
      "    try:",
      "        for _ in range(200):",
      "            time.sleep(0.05)",
      "            await asyncio.sleep(0)",
      "        log.append('never interrupted')",
      "    except asyncio.CancelledError:",
      "        log.append('cancelled')",
      "        await asyncio.sleep(0)",
      "        log.append('cleaned up')",
      "        raise",
      "asyncio.run(main())",
      sep = "\n"
    )
    err <- tryCatch(py_exec_code(program), tarnvel_error = function(e) e)
    report("class", class(err)[1])
    report("message", conditionMessage(err))
    report("log", py_get_var("log"))
    py_exec_code(paste0("import signal\n",
                        "restored = signal.getsignal(signal.SIGINT) is signal.default_int_handler"))
    report("restored", py_get_var("restored"))
    py_close()
  }), timeout = 60)
  expect_child_ok(child)
  got <- child$reported
  expect_identical(unname(got["class"]), "tarnvel_python_error")
  expect_identical(unname(got["message"]), "KeyboardInterrupt")
  expect_identical(unname(got["log"]), '["cancelled", "cleaned up"]')
  expect_identical(unname(got["restored"]), "true")
})

test_that("an instance computing when its R process is killed ends soon after", {
  local_module()
  skip_on_os("windows")
  skip_without_proc()
  pid_file <- tempfile("tarnvel-pid-")
  defer_to(unlink(pid_file))
  child <- run_r_child(quote({
    py_exec_code("import os\npid = os.getpid()")
    writeLines(py_get_var("pid"), pid_file)
    # R is killed from inside the request, which then computes on.
    py_exec_code(paste("import os, signal, time",
                       "os.kill(os.getppid(), signal.SIGKILL)",
                       "while True:",
                       "    time.sleep(0.05)",
                       sep = "\n"))
  }), values = list(pid_file = pid_file), timeout = 60)
  expect_false(child$timed_out)
  expect_false(child_done_marker %in% child$stdout)
  pid <- as.integer(readLines(pid_file))
  # Ended: gone, or a zombie left to an init that does not reap.
  ended <- function() {
    status <- proc_status(pid)
    is.null(status) || identical(status$state, "Z")
  }
  expect_true(wait_until(ended, seconds = 20))
  if (!ended()) tools::pskill(pid, tools::SIGKILL)
})
