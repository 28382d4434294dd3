# An interpreter that dies, is killed, cuts a reply short or forks must never
# take R down or leave it out of step with its instances. Each case runs in
# a separate R process with a time limit, so a faulty build shows as a
# failed expectation instead of a crashed or hung test run.

# Body of the R process for one crash case. Defined in the child by
# run_r_child: `setup` (code run first on the victim), `request` ("exec"
# or "get"), `crash` (its argument, which makes the interpreter die) and
# `pad` (bytes of a trailing comment added to an exec's code, built here
# rather than passed in the script).
crash_case <- function() {
  if (pad > 0) crash <- paste0(crash, "\n#", strrep("x", pad))

  report("bystander start", outcome(py_exec_code("b = 41", "bystander")))
  report("victim start", outcome(py_exec_code(setup, "victim")))
  started <- Sys.time()
  report("crash", if (request == "exec") outcome(py_exec_code(crash, "victim"))
                  else outcome(py_get_var(crash, "victim")))
  report("bounded", difftime(Sys.time(), started, units = "secs") < 20)
  report("exec after", outcome(py_exec_code("v = 1", "victim")))
  report("get after", outcome(py_get_var("v", "victim")))
  # A command larger than a pipe buffer, written to the dead interpreter.
  report("big exec after", outcome(py_exec_code(strrep("#", 4 * 2^20), "victim")))
  report("bystander", tryCatch({ py_exec_code("b += 1", "bystander"); py_get_var("b", "bystander") },
                               error = function(e) conditionMessage(e)))
  py_close()
  report("children after close", length(child_states()))
  report("reopened", tryCatch({ py_exec_code("v = 2", "victim"); py_get_var("v", "victim") },
                              error = function(e) conditionMessage(e)))
  py_close()
}

crash_keys <- c("bystander start", "victim start", "crash", "bounded", "exec after",
                "get after", "big exec after", "bystander", "children after close",
                "reopened")

test_that("an interpreter that dies in a request fails it, later ones too, until py_close", {
  skip_without_python()

  cases <- list(
    segfault = list(request = "exec", crash = "import os, signal\nos.kill(os.getpid(), signal.SIGSEGV)"),
    sigkill = list(request = "exec", crash = "import os, signal\nos.kill(os.getpid(), signal.SIGKILL)"),
    exit = list(request = "exec", crash = "import os\nos._exit(3)"),
    # Killed from outside while the request is still running.
    killed = list(request = "exec", crash = paste(
      "import os, subprocess, time",
      "subprocess.Popen(['sh', '-c', 'sleep 0.5; kill -9 %d' % os.getpid()])",
      "time.sleep(30)", sep = "\n")),
    # Dies while the value is being turned into bytes.
    in_value = list(request = "get", crash = "v",
      setup = "import os\nclass Boom:\n    def tolist(self):\n        os._exit(3)\nv = Boom()"),
    # Dies half way through the value's bytes.
    cut_value = list(request = "get", crash = "big", expected = "Short read", setup = paste(
      "import os",
      "big = 'x' * 300000",
      "_write = os.write",
      "def _cut(fd, data):",
      "    if len(data) < 100000:",
      "        return _write(fd, data)",
      "    _write(fd, bytes(data[:len(data) // 2]))",
      "    os._exit(3)",
      "os.write = _cut", sep = "\n")),
    # Dies while R is still writing a long command: the interpreter's reads
    # are replaced by a kill once a large payload is due.
    during_write = list(request = "exec", crash = "x = 1", pad = 64 * 2^20, setup = paste(
      "import os, signal",
      "def _die(*args):",
      "    os.kill(os.getpid(), signal.SIGKILL)",
      "_readv, _read = os.readv, os.read",
      "os.readv = lambda fd, bufs: _die() if sum(map(len, bufs)) > 2**20 else _readv(fd, bufs)",
      "os.read = lambda fd, n: _die() if n > 2**20 else _read(fd, n)", sep = "\n")),
    # Closes the wrapper's result channel under it.
    closed_channel = list(request = "exec", crash = "import os, sys\nos.close(int(sys.orig_argv[-1], 16))"),
    # Closes every descriptor beyond the standard ones, as daemons do.
    closed_all = list(request = "exec", crash = "import os\nos.closerange(3, 65536)")
  )

  for (name in names(cases)) {
    case <- cases[[name]]
    values <- list(setup = if (is.null(case$setup)) "v = 0" else case$setup,
                   request = case$request, crash = case$crash,
                   pad = if (is.null(case$pad)) 0 else case$pad)
    result <- run_r_child(crash_case, values, timeout = 90)
    shown <- paste(c(paste("case", name), result$output), collapse = "\n")
    expected <- c("ok", "ok", if (is.null(case$expected)) "Read error" else case$expected,
                  "TRUE", rep("Read error", 3), "42", "0", "2")
    observed <- result$reported[crash_keys]

    expect_child_ok(result)
    expect_identical(unname(observed), expected, info = shown)
    expect_false(any(grepl("SIGPIPE|caught segfault", result$output)), info = shown)
  }
})

# User code may fork (directly or through libraries such as multiprocessing).
# Only the original interpreter answers R; a copy never reads or answers a
# command and never holds R's channels open.
test_that("a copy forked by user code neither answers R nor holds its channels", {
  skip_without_python()

  result <- run_r_child(function() {
    # The copy runs on past the fork and returns into the wrapper: it must
    # end there, with the status a script would end with.
    forks <- c(returns = "pid = os.fork()",
               exits = "pid = os.fork()\nif pid == 0:\n    sys.exit(7)",
               raises = "pid = os.fork()\nif pid == 0:\n    raise ValueError('in the copy')")
    for (name in names(forks)) {
      py_exec_code("import os, sys", name)
      report(paste(name, "fork"), value_or_error({ py_exec_code(forks[[name]], name); "ok" }))
      values <- vapply(1:5, function(i) value_or_error({
        py_exec_code(sprintf("y = %d", i), name)
        py_get_var("y", name)
      }), character(1))
      report(paste(name, "values"), paste(values, collapse = ","))
      report(paste(name, "pid is parent's"), value_or_error(py_get_var("pid", name) != "0"))
      report(paste(name, "copy status"), value_or_error({
        py_exec_code("status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])", name)
        py_get_var("status", name)
      }))
    }

    # Forked workers still work, and the interpreter answers afterwards.
    report("pool", value_or_error({
      py_exec_code(paste(
        "import multiprocessing",
        "with multiprocessing.get_context('fork').Pool(2) as pool:",
        "    squares = pool.map(abs, [-1, -2, -3])", sep = "\n"), "pool")
      py_get_var("squares", "pool")
    }))
    py_close()
  }, timeout = 60)
  shown <- paste(result$output, collapse = "\n")
  expect_child_ok(result)
  for (name in c("returns", "exits", "raises")) {
    observed <- result$reported[paste(name, c("fork", "values", "pid is parent's", "copy status"))]
    status <- c(returns = "0", exits = "7", raises = "1")[[name]]
    expect_identical(unname(observed), c("ok", "1,2,3,4,5", "TRUE", status), info = shown)
  }
  expect_identical(unname(result$reported["pool"]), "[1, 2, 3]", info = shown)

  # A copy that lives on after the interpreter died must not keep R
  # waiting for the end of the result channel, nor let a command fill up
  # the input channel.
  result <- run_r_child(function() {
    pid_file <- tempfile()
    py_exec_code("import os, time", "daemon")
    report("daemon crash", value_or_error({
      py_exec_code(sprintf(paste(
        "pid = os.fork()",
        "if pid == 0:",
        "    null = os.open(os.devnull, os.O_RDWR)",
        "    for fd in (0, 1, 2):",
        "        os.dup2(null, fd)",
        "    time.sleep(60)",
        "    os._exit(0)",
        "with open(%s, 'w') as f:",
        "    f.write(str(pid))",
        "os._exit(3)", sep = "\n"), deparse(pid_file)), "daemon")
      "ok"
    }))
    # The copy sleeps for a minute: R did not wait for it when it is still
    # there now.
    copy <- if (file.exists(pid_file)) as.integer(readLines(pid_file, warn = FALSE)) else NA
    copy_status <- if (is.na(copy)) NULL else proc_status(copy)
    report("daemon copy still running", !is.null(copy_status) && copy_status$state != "Z")
    report("daemon big exec", value_or_error({ py_exec_code(strrep("#", 4 * 2^20), "daemon"); "ok" }))
    if (!is.na(copy)) tools::pskill(copy, 9L)
    py_close()
  }, timeout = 90)
  shown <- paste(result$output, collapse = "\n")
  expect_child_ok(result)
  observed <- result$reported[c("daemon crash", "daemon copy still running", "daemon big exec")]
  expect_identical(unname(observed), c("error: Read error", "TRUE", "error: Read error"),
                   info = shown)
})
