# Crashes: an interpreter that dies under a running instance. A faulty build
# could block for ever here, so each case runs in its own R process with a
# time limit, and reports what it saw as key=value lines.

test_that("a child killed with SIGKILL gives \"Read error\", no SIGPIPE, and other instances go on", {
  local_module()
  skip_without_proc()
  child <- run_r_child(quote({
    py_exec_code("import os\npid = os.getpid()\nx = 1")
    py_exec_code("y = 'other alive'", instance = "other")
    pid <- as.integer(py_get_var("pid"))
    tools::pskill(pid, tools::SIGKILL)
    # Wait until it is a zombie: its pipe ends are closed by then.
    report("zombie", wait_until(function() identical(proc_status(pid)$state, "Z")))

    # A short command, a command larger than a pipe buffer, and a fetch:
    # each write meets a closed pipe.
    report("exec_small", error_text(py_exec_code("x = 2")))
    report("exec_large", error_text(py_exec_code(strrep("#", 4e6))))
    lines <- capture.output(fetch <- error_text(py_get_var("x")))
    report("get", fetch)
    report("later_output", length(lines))
    report("other", py_get_var("y", instance = "other"))
    listed <- py_instances()
    report("state", listed$state[listed$identifier == ""])
    report("listed_pid", listed$pid[listed$identifier == ""] == pid)

    py_close()
    report("reaped", wait_until(function() !is_child_of_r(pid)))
    lines <- capture.output(py_exec_code("z = 'fresh'"))
    report("fresh_startup", lines)
    report("fresh", py_get_var("z"))
    py_close()
    report("done", TRUE)
  }))
  expect_child_ok(child)
  got <- child$reported
  expect_identical(unname(got["zombie"]), "TRUE")
  for (key in c("exec_small", "exec_large", "get")) {
    expect_match(got[[key]], "Read error", fixed = TRUE, info = key)
  }
  expect_identical(unname(got["later_output"]), "0")
  expect_identical(unname(got["other"]), "other alive")
  # Until py_close the dead child is kept (reaped once its end was seen),
  # not replaced.
  expect_identical(unname(got["state"]), "ended")
  expect_identical(unname(got["listed_pid"]), "TRUE")
  expect_identical(unname(got["reaped"]), "TRUE")
  expect_identical(unname(got["fresh_startup"]), startup_line())
  expect_identical(unname(got["fresh"]), "fresh")
  expect_identical(unname(got["done"]), "TRUE")
  everything <- c(child$stdout, child$stderr)
  expect_false(any(grepl("SIGPIPE", everything, fixed = TRUE)),
               info = paste(everything, collapse = "\n"))
})

test_that("user code that ends the interpreter gives \"Read error\" and no restart", {
  local_module()
  skip_without_proc()
  child <- run_r_child(quote({
    py_exec_code("import os\npid = os.getpid()", instance = "exit")
    py_exec_code("v = 'unaffected'")
    pid <- as.integer(py_get_var("pid", instance = "exit"))

    report("exit", error_text(py_exec_code("import os\nos._exit(3)", instance = "exit")))
    lines <- capture.output({
      report_next <- error_text(py_get_var("pid", instance = "exit"))
      report_exec <- error_text(py_exec_code("w = 1", instance = "exit"))
    })
    report("next_get", report_next)
    report("next_exec", report_exec)
    report("later_output", length(lines))
    report("other", py_get_var("v"))

    # User code that closes the result channel: the reply cannot be sent,
    # and the request ends the same way.
    py_exec_code("import os\npid2 = os.getpid()", instance = "close")
    pid2 <- as.integer(py_get_var("pid2", instance = "close"))
    report("closed", error_text(py_exec_code(paste0(
      "import os, sys\nfd = int(sys.orig_argv[-1], 16)\nos.close(fd)\n",
      "import time\ntime.sleep(0.2)"), instance = "close")))
    py_close()
    report("reaped", wait_until(function() !is_child_of_r(pid) && !is_child_of_r(pid2)))
    report("done", TRUE)
  }))
  expect_child_ok(child)
  got <- child$reported
  for (key in c("exit", "next_get", "next_exec", "closed")) {
    expect_match(got[[key]], "Read error", fixed = TRUE, info = key)
  }
  expect_identical(unname(got["later_output"]), "0")
  expect_identical(unname(got["other"]), "unaffected")
  expect_identical(unname(got["reaped"]), "TRUE")
  expect_identical(unname(got["done"]), "TRUE")
})
