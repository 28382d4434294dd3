# R sessions: forked workers, Python output on R's console, one instance at
# a time, the working directory, and the choice of interpreter.

test_that("forked workers each get their own child and right answers", {
  skip_without_python()
  skip_on_os("windows")
  child <- run_r_child(function() {
    library(parallel)
    quiet <- function(expr) invisible(capture.output(expr))
    pid_of <- function() {
      quiet(py_exec_code("import os; me = os.getpid()"))
      as.integer(py_get_var("me"))
    }
    quiet(py_exec_code("x = 0\nkept = 'parent'"))
    parent_pid <- pid_of()
    answers <- logical(0)
    for (round in 1:3) {
      answers <- c(answers, unlist(mclapply(1:8, function(i) {
        quiet(py_exec_code(sprintf("x = %d\ny = x * 10", i)))
        as.integer(py_get_var("y")) == i * 10 && pid_of() != parent_pid
      }, mc.cores = 4)))
    }
    report("answers", sum(answers))
    report("x", py_get_var("x"))
    report("kept", py_get_var("kept"))
    # py_close in a fork ends only the fork's own children.
    job <- mcparallel(py_close())
    mccollect(job)
    report("after_fork_close", outcome(py_exec_code("x = x + 1")))
    report("same_child", pid_of() == parent_pid)
    py_close()
    gone <- wait_until(function() length(child_states()) == 0, 10)
    report("children_left", if (gone) 0 else paste(names(child_states()), child_states()))
  }, timeout = 120)
  expect_child_ok(child)
  expect_identical(child$reported[["answers"]], "24")
  expect_identical(child$reported[["x"]], "0")
  expect_identical(child$reported[["kept"]], "parent")
  expect_identical(child$reported[["after_fork_close"]], "ok")
  expect_identical(child$reported[["same_child"]], "TRUE")
  expect_identical(child$reported[["children_left"]], "0")
})

test_that("Python output reaches R's console, so capture.output and sink see it", {
  local_module()
  out <- capture.output(py_exec_code("print('hi')"))
  expect_identical(out, c(startup_line(), "hi"))
  out <- capture.output(py_exec_code("import sys; sys.stderr.write('oops\\n')"),
                        type = "message")
  expect_identical(out, "oops")
  # Output of a process the code starts comes the same way.
  expect_identical(capture.output(py_exec_code("import os; os.system('echo from a subprocess')")),
                   "from a subprocess")
  file <- tempfile()
  sink(file)
  py_exec_code("print('into the sink')")
  sink()
  expect_identical(readLines(file), "into the sink")
  unlink(file)
  # In order with R's own output, however much Python prints.
  out <- capture.output({
    cat("R before\n")
    py_exec_code("print('a'); print('b' * 50_000_000); print('c')")
    cat("R after\n")
  })
  expect_identical(out[c(1, 2, 4, 5)], c("R before", "a", "c", "R after"))
  expect_identical(nchar(out[[3]]), 50000000L)
})

test_that("output written between requests shows at the next request", {
  local_module()
  quietly(py_exec_code("import threading, time\nstarted = threading.Event()\ndef later():\n    started.wait(); print('from a thread', flush=True)\nt = threading.Thread(target=later); t.start()"))
  out <- capture.output({
    py_exec_code("started.set(); t.join()")
    py_exec_code("pass")
  })
  expect_identical(out, "from a thread")
})

test_that("knitr puts Python output into the document", {
  skip_if_not_installed("knitr")
  local_module()
  quietly(py_exec_code("pass"))
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  writeLines(c("# Doc", "", "```{r}", "Tarnvel::py_exec_code(\"print('from python in a chunk')\")", "```"),
             file.path(dir, "doc.Rmd"))
  md <- knitr::knit(file.path(dir, "doc.Rmd"), file.path(dir, "doc.md"), quiet = TRUE)
  expect_true(any(grepl("from python in a chunk", readLines(md), fixed = TRUE)))
})

test_that("output can go to R's own descriptors instead, per instance or by default", {
  skip_without_python()
  child <- run_r_child(function() {
    py_set_output("inherit", "term")
    capture <- capture.output(py_exec_code("print('straight to fd 1', flush=True)", "term"))
    report("captured", length(grep("straight", capture)))
    py_set_default_output("inherit")
    capture <- capture.output(py_exec_code("print('default to fd 1', flush=True)", "other"))
    report("captured_default", length(grep("default to", capture)))
    # A setting, not a property of the instances: py_close keeps it.
    py_close()
    capture <- capture.output(py_exec_code("print('after close to fd 1', flush=True)", "other"))
    report("captured_after_close", length(grep("after close", capture)))
    py_set_default_output("console")
    report("bad", outcome(py_set_output("nowhere")))
  })
  expect_child_ok(child)
  expect_identical(child$reported[["captured"]], "0")
  expect_identical(child$reported[["captured_default"]], "0")
  expect_identical(child$reported[["captured_after_close"]], "0")
  expect_true("after close to fd 1" %in% child$stdout)
  expect_true("straight to fd 1" %in% child$stdout)
  expect_true("default to fd 1" %in% child$stdout)
  expect_match(child$reported[["bad"]], "must be \"console\" or \"inherit\"", fixed = TRUE)
})

test_that("py_close(instance) ends one instance and py_instances lists them", {
  local_module()
  quietly({
    py_exec_code("a = 1", "one")
    py_exec_code("b = 2", "two")
  })
  py_set_exec("/nonexistent/tarnvel/python", "broken")
  listed <- py_instances()
  expect_identical(listed$identifier, c("broken", "one", "two"))
  expect_identical(listed$state, c("not started", "running", "running"))
  expect_identical(listed$command, c("/nonexistent/tarnvel/python", test_python, test_python))
  expect_identical(listed$pid[2:3], c(child_pid("one"), child_pid("two")))
  expect_true(is.na(listed$pid[[1]]))

  one <- child_pid("one")
  py_close("one")
  expect_true(wait_until(function() !is_child_of_r(one)))
  expect_identical(py_instances()$identifier, c("broken", "two"))
  expect_identical(py_get_var("b", "two"), "2")
  # The command set for a closed instance is forgotten with it.
  py_set_exec("/nonexistent/tarnvel/python", "one")
  py_close("one")
  out <- capture.output(py_exec_code("a = 3", "one"))
  expect_identical(out, startup_line(identifier = "one"))

  expect_error(quietly(py_exec_code("x", "broken")))
  expect_identical(py_instances()$state[[1]], "failed to start")
  # Closing one that does not exist does nothing.
  py_close("never-made")
  expect_identical(nrow(py_instances()), 3L)
})

test_that("py_set_exec on a started instance warns that its process keeps its command and py_close forgets the new one", {
  local_module()
  quietly(py_exec_code("pass", "w"))
  expect_warning(py_set_exec(test_python, "w"), "py_close(\"w\") forgets the instance and this command", fixed = TRUE)
  expect_warning(py_set_exec(test_python, "fresh"), NA)

  # The running child is still the one its command started: py_instances,
  # py_config and the process error of its end all name that command.
  pid <- child_pid("w")
  expect_warning(py_set_exec("/nonexistent/tarnvel/python", "w"), "forgets the instance")
  row <- py_instances()
  row <- row[row$identifier == "w", ]
  expect_identical(list(row$command, row$pid, row$state), list(test_python, pid, "running"))
  expect_identical(normalizePath(py_config("w")$executable), normalizePath(test_python))
  err <- tryCatch(py_exec_code("import os; os._exit(3)", "w"), error = identity)
  expect_identical(c(err$kind, err$command, err$exit), c("child_ended", test_python, "exit status 3"))
})

test_that("imports and relative paths follow R's working directory", {
  local_module()
  base <- tempfile()
  dir.create(file.path(base, "first"), recursive = TRUE)
  dir.create(file.path(base, "second"))
  writeLines("WHERE = 'first'", file.path(base, "first", "mymod_first.py"))
  writeLines("data", file.path(base, "second", "data.txt"))
  old <- setwd(file.path(base, "first"))
  on.exit({ setwd(old); unlink(base, recursive = TRUE) }, add = TRUE)
  quietly(py_exec_code("import mymod_first, sys\nhead = sys.path[0]"))
  expect_identical(py_get_var("head"), "")
  setwd(file.path(base, "second"))
  py_exec_code("text = open('data.txt').read().strip()\nimport os\nhere = os.getcwd()")
  expect_identical(py_get_var("text"), "data")
  expect_identical(py_get_var("here"), normalizePath(getwd()))
})

test_that("TARNVEL_PYTHON and the tarnvel.python option pick the default interpreter", {
  skip_without_python()
  link <- file.path(tempfile(), "my-python")
  dir.create(dirname(link))
  file.symlink(test_python, link)
  on.exit(unlink(dirname(link), recursive = TRUE), add = TRUE)
  by_env <- run_r_child(list(
    sprintf("Sys.setenv(TARNVEL_PYTHON = %s)", deparse(link)),
    "detach('package:Tarnvel', unload = TRUE); library(Tarnvel)",
    quote({
      report("config", py_config()$executable)
      report("line", capture.output(py_exec_code("pass", "x")))
      py_set_default_exec(Sys.getenv("TARNVEL_TEST_PYTHON"))
      report("explicit", capture.output(py_exec_code("pass", "y")))
    })))
  expect_child_ok(by_env)
  expect_identical(by_env$reported[["line"]], startup_line(link, "x"))
  expect_identical(by_env$reported[["explicit"]], startup_line(test_python, "y"))
  expect_identical(by_env$reported[["config"]], link)
  by_option <- run_r_child(list(
    "Sys.setenv(TARNVEL_PYTHON = 'python-from-env')",
    sprintf("options(tarnvel.python = %s)", deparse(link)),
    "detach('package:Tarnvel', unload = TRUE); library(Tarnvel)",
    quote(report("line", capture.output(py_exec_code("pass"))))))
  expect_child_ok(by_option)
  expect_identical(by_option$reported[["line"]], startup_line(link))
})

test_that("py_config reports the instance's interpreter", {
  local_module()
  config <- quietly(py_config("cfg"))
  expect_identical(config$pid, child_pid("cfg"))
  expect_identical(normalizePath(config$executable), normalizePath(test_python))
  expect_match(config$version, "^3\\.[0-9]+\\.[0-9]+$")
  expect_true(dir.exists(config$prefix))
})

test_that("in a locale that is not UTF-8, settings and py_close name the instance requests use", {
  skip_without_python()
  child <- run_r_child(quote({
    invisible(Sys.setlocale("LC_ALL", "C"))
    id <- "caf\u00e9"
    py_set_exec("/nonexistent/tarnvel/python", id)
    report("one", nrow(py_instances()))
    report("set", tryCatch(py_exec_code("x = 1", id), error = conditionMessage))
    py_close(id)
    report("closed", nrow(py_instances()))
    py_set_output("inherit", id)
    invisible(capture.output(py_exec_code("x = 1", id)))
    report("still one", nrow(py_instances()))
    py_close()
  }))
  expect_child_ok(child)
  expect_identical(child$reported[["one"]], "1")
  expect_identical(child$reported[["set"]], "Couldn't start process: \"/nonexistent/tarnvel/python\": No such file or directory")
  expect_identical(child$reported[["closed"]], "0")
  expect_identical(child$reported[["still one"]], "1")
})
