# Requests that run while R goes on (tasks), the pool (py_map), parallel
# starts (py_start) and tasks as promises. Nothing here measures time: the
# children sleep so that tasks overlap or finish in a known order, and the
# tests look at order and outcomes only (speed is in `make bench`).

pool <- function(n, prefix = "w") {
  ids <- paste0(prefix, seq_len(n))
  quietly(py_start(ids))
  ids
}

test_that("values come back in the order of the tasks, whatever order they finish in", {
  local_module()
  ids <- pool(4)
  # The first task sleeps longest, so the replies arrive in reverse.
  tasks <- lapply(seq_along(ids), function(i) {
    py_eval_async(sprintf("__import__('time').sleep(%g) or %d", 0.05 * (5 - i), i),
                  instance = ids[[i]])
  })
  expect_s3_class(tasks[[1]], "tarnvel_task")
  expect_identical(py_wait(tasks), list(1L, 2L, 3L, 4L))
  # Read again: the same values, kept in the tasks.
  expect_identical(py_wait(tasks[[2]]), 2L)
  expect_identical(py_result(tasks[[4]]), 4L)
  expect_true(all(py_ready(tasks)))
  expect_match(format(tasks[[1]]), 'instance "w1": done', fixed = TRUE)
  # Each form: exec's NULL, a call with arguments, a reference, a call of
  # a callable reference (in its own instance).
  len <- py_import("builtins", instance = "w2")$len
  forms <- list(
    py_exec_async(c("y = 2", "z = y * 3"), instance = "w1"),
    py_call_async("max", 3L, 9L, 4L, instance = "w3"),
    py_eval_async("object()", instance = "w4", convert = FALSE),
    py_call_async(len, list(1, 2, 3))
  )
  got <- py_wait(forms)
  expect_null(got[[1]])
  expect_identical(py_eval("z", instance = "w1"), 6L)
  expect_identical(got[[2]], 9L)
  expect_s3_class(got[[3]], "tarnvel_ref")
  expect_identical(got[[4]], 3L)
})

test_that("a failing task among good ones is signalled as the synchronous call would, or returned in place", {
  local_module()
  ids <- pool(3)
  make <- function() {
    list(py_eval_async("1", instance = ids[[1]]),
         py_eval_async("1 / 0", instance = ids[[2]]),
         py_exec_async("raise KeyError('k')", instance = ids[[3]]))
  }
  sync <- tryCatch(py_eval("1 / 0", instance = ids[[2]]), error = identity)
  err <- tryCatch(py_wait(make()), error = identity)
  expect_identical(class(err), class(sync))
  expect_identical(conditionMessage(err), conditionMessage(sync))
  expect_identical(err$instance, ids[[2]])
  expect_identical(py_last_error(), err)

  got <- py_wait(make(), errors = "return")
  expect_identical(got[[1]], 1L)
  expect_s3_class(got[[2]], "tarnvel_python_error")
  expect_identical(got[[2]]$type, "ZeroDivisionError")
  expect_s3_class(got[[3]], "tarnvel_python_error")
  expect_identical(got[[3]]$type, "KeyError")
  # The instances stay usable.
  expect_identical(py_eval("2", instance = ids[[2]]), 2L)
})

test_that("a timeout says which tasks still run, and py_close ends them", {
  local_module()
  ids <- pool(2)
  quick <- py_eval_async("'quick'", instance = ids[[1]])
  slow <- py_exec_async("import time; time.sleep(60)", instance = ids[[2]])
  err <- tryCatch(py_wait(list(quick, slow), timeout = 0.2), error = identity)
  expect_s3_class(err, "tarnvel_timeout")
  expect_length(err$tasks, 1L)
  expect_identical(err$tasks[[1]], slow)
  got <- py_wait(list(quick, slow), timeout = 0, errors = "return")
  expect_identical(got[[1]], "quick")
  expect_s3_class(got[[2]], "tarnvel_timeout")
  expect_false(py_ready(slow))
  expect_match(format(slow), "running", fixed = TRUE)

  py_close()
  err <- tryCatch(py_wait(slow), error = identity)
  expect_s3_class(err, "tarnvel_error")
  expect_identical(err$kind, "stale_task")
  expect_match(conditionMessage(err), "closed while the task ran", fixed = TRUE)
  # The instance starts afresh.
  expect_identical(quietly(py_eval("1", instance = ids[[2]])), 1L)
})

test_that("a child that dies fails its task with the usual process error", {
  local_module()
  ids <- pool(2)
  pid <- child_pid(ids[[1]])
  task <- py_exec_async("import time; time.sleep(60)", instance = ids[[1]])
  other <- py_eval_async("__import__('time').sleep(0.2) or 'alive'", instance = ids[[2]])
  tools::pskill(pid, tools::SIGKILL)
  got <- py_wait(list(task, other), errors = "return")
  expect_s3_class(got[[1]], "tarnvel_process_error")
  expect_identical(got[[1]]$kind, "child_ended")
  expect_match(got[[1]]$exit, "killed by signal 9", fixed = TRUE)
  expect_identical(got[[2]], "alive")
})

test_that("a request to an instance with a task running waits for the task", {
  local_module()
  ids <- pool(1)
  task <- py_exec_async("import time; time.sleep(0.2); x = 'set by the task'",
                        instance = ids[[1]])
  # Were the task's reply not read first, this would read it as its own.
  expect_identical(py_eval("x", instance = ids[[1]]), "set by the task")
  expect_true(py_ready(task))
  expect_null(py_wait(task))
  # So does a new task, py$ and the working directory's upkeep.
  first <- py_eval_async("__import__('time').sleep(0.1) or 1", instance = ids[[1]])
  second <- py_eval_async("2", instance = ids[[1]])
  expect_true(py_ready(first))
  expect_identical(py_wait(list(first, second)), list(1L, 2L))
  dir <- tempfile()
  dir.create(dir)
  old <- setwd(dir)
  on.exit(setwd(old), add = TRUE)
  task <- py_exec_async("import time; time.sleep(0.1)", instance = ids[[1]])
  expect_identical(normalizePath(py_eval("__import__('os').getcwd()", instance = ids[[1]])),
                   normalizePath(dir))
  expect_true(py_ready(task))
})

test_that("a task R collects unread still has its reply read before the next request", {
  local_module()
  ids <- pool(1)
  for (i in 1:5) py_eval_async(sprintf("'unread %d'", i), instance = ids[[1]])
  task <- py_eval_async("'unread'", instance = ids[[1]])
  rm(task)
  invisible(gc())
  expect_identical(py_eval("'next'", instance = ids[[1]]), "next")
  expect_identical(py_eval("'after'", instance = ids[[1]]), "after")
})

test_that("64 tasks over 16 instances are waited for at once", {
  local_module()
  ids <- pool(16)
  # Four rounds: each task made on a busy instance settles that
  # instance's previous one first.
  tasks <- list()
  for (round in 1:4) {
    for (i in seq_along(ids)) {
      tasks[[length(tasks) + 1L]] <-
        py_eval_async(sprintf("%d * 100 + %d", round, i), instance = ids[[i]])
    }
  }
  expect_length(tasks, 64L)
  got <- py_wait(tasks)
  expected <- as.list(as.integer(rep(1:4, each = 16) * 100 + rep(1:16, 4)))
  expect_identical(got, expected)
})

test_that("task output reaches the console while it is waited for, in order per child", {
  local_module()
  ids <- pool(2)
  out <- capture.output(py_wait(list(
    py_exec_async("for i in range(3): print('a', i)", instance = ids[[1]]),
    py_exec_async("for i in range(3): print('b', i)", instance = ids[[2]]))))
  expect_identical(out[startsWith(out, "a")], paste("a", 0:2))
  expect_identical(out[startsWith(out, "b")], paste("b", 0:2))
  # A line written in pieces, with the other child's lines coming between
  # them, still reaches the console whole; so does a last line with no line
  # feed, once the wait ends.
  out <- capture.output(invisible(py_wait(list(
    py_exec_async(paste0("import sys, time\nfor i in range(3):\n",
                         "    sys.stdout.write('a'); time.sleep(0.03); print('', i)\n",
                         "sys.stdout.write('a end')"),
                  instance = ids[[1]]),
    py_exec_async("import time\nfor i in range(6):\n    print('b', i); time.sleep(0.01)",
                  instance = ids[[2]])))))
  expect_identical(out[startsWith(out, "a")], c(paste("a", 0:2), "a end"))
  expect_identical(out[startsWith(out, "b")], paste("b", 0:5))
  expect_length(out, 10L)
  msgs <- capture.output(
    invisible(py_wait(py_exec_async("import sys; sys.stderr.write('to stderr\\n')",
                                    instance = ids[[1]]))),
    type = "message")
  expect_identical(msgs, "to stderr")
})

test_that("py_map calls a Python callable on each element, in X's order, over the instances", {
  local_module()
  ids <- pool(3)
  for (id in ids) {
    py_exec_code(paste0("import os, time\n",
                        "def work(x, scale=1):\n",
                        "    time.sleep(0.01 * (x % 3))\n",
                        "    if x == 13: raise ValueError('thirteen')\n",
                        "    return (x * scale, os.getpid())"), instance = id)
  }
  X <- setNames(as.list(1:12), paste0("n", 1:12))
  got <- py_map(X, "work", instances = ids, scale = 10L)
  expect_identical(names(got), names(X))
  expect_identical(vapply(got, function(r) r[[1]], 0L), setNames(1:12 * 10L, names(X)))
  # Spread over every instance.
  expect_length(unique(vapply(got, function(r) r[[2]], 0L)), 3L)
  # A failure: signalled as py_wait would, or returned in place.
  err <- tryCatch(py_map(10:16, "work", instances = ids), error = identity)
  expect_s3_class(err, "tarnvel_python_error")
  expect_identical(conditionMessage(err), "ValueError: thirteen")
  got <- py_map(10:16, "work", instances = ids, errors = "return")
  expect_s3_class(got[[4]], "tarnvel_python_error")
  expect_identical(got[[5]][[1]], 14L)
  expect_identical(py_map(list(), "work", instances = ids), list())
  # A reference runs in its own instance only.
  ref <- py_import("__main__", instance = ids[[1]])$work
  expect_identical(py_map(1:2, ref, instances = ids[[1]])[[2]][[1]], 2L)
  expect_error(py_map(1:2, ref, instances = ids), "lives in one instance")
})

test_that("py_start starts many instances, each with its start-up line, and reports a failed start", {
  local_module()
  out <- capture.output(py_start(c("s1", "s2", "s3")))
  expect_setequal(out, vapply(c("s1", "s2", "s3"), function(id) startup_line(identifier = id), ""))
  expect_identical(py_instances()$state, rep("running", 3))
  # Started already: nothing printed, nothing restarted.
  expect_identical(capture.output(py_start("s2")), character(0))
  py_set_exec("/nonexistent/python", "broken")
  err <- tryCatch(capture.output(py_start(c("s4", "broken"))), error = identity)
  expect_s3_class(err, "tarnvel_process_error")
  expect_identical(err$kind, "could_not_start")
  expect_identical(err$instance, "broken")
  expect_identical(py_eval("4", instance = "s4"), 4L)
  # A task on an instance that cannot start fails when it is made.
  expect_s3_class(tryCatch(py_eval_async("1", instance = "broken"), error = identity),
                  "tarnvel_process_error")
})

test_that("a fork inherits no tasks", {
  skip_without_python()
  skip_on_os("windows")
  child <- run_r_child(function() {
    library(parallel)
    quiet <- function(expr) invisible(capture.output(expr))
    quiet(py_start("w"))
    task <- py_eval_async("__import__('time').sleep(0.3) or 'parent'", instance = "w")
    forks <- mclapply(1:2, function(i) {
      err <- tryCatch(py_wait(task), error = identity)
      fresh <- quiet(value <- py_eval("'fork'", instance = "w"))
      list(kind = err$kind, value = value)
    }, mc.cores = 2)
    report("kinds", paste(vapply(forks, `[[`, "", "kind"), collapse = ","))
    report("values", paste(vapply(forks, `[[`, "", "value"), collapse = ","))
    report("parent", py_wait(task))
    report("after", py_eval("'still parent'", instance = "w"))
    py_close()
  }, timeout = 120)
  expect_child_ok(child)
  expect_identical(child$reported[["kinds"]], "stale_task,stale_task")
  expect_identical(child$reported[["values"]], "fork,fork")
  expect_identical(child$reported[["parent"]], "parent")
  expect_identical(child$reported[["after"]], "still parent")
})

test_that("a task becomes a promise that later's event loop resolves or rejects", {
  skip_if_not_installed("promises")
  skip_if_not_installed("later")
  local_module()
  ids <- pool(1)
  settle <- function(task) {
    outcome <- NULL
    promises::then(promises::as.promise(task),
                   onFulfilled = function(value) outcome <<- list(value = value),
                   onRejected = function(err) outcome <<- list(error = err))
    while (is.null(outcome)) later::run_now(1)
    outcome
  }
  expect_identical(settle(py_eval_async("6 * 7", instance = ids[[1]])), list(value = 42L))
  rejected <- settle(py_eval_async("1 / 0", instance = ids[[1]]))
  expect_s3_class(rejected$error, "tarnvel_python_error")
})

test_that("the task functions check their arguments", {
  local_module(needs_python = FALSE)
  expect_error(py_exec_async(NA_character_), "`code` must be a single string")
  expect_error(py_eval_async("1", convert = NA), "`convert` must be TRUE or FALSE")
  expect_error(py_wait(list(1)), "`tasks` must be a task or a list of tasks")
  expect_error(py_wait(list(), timeout = -1), "`timeout` must be a number")
  expect_error(py_map(1:3, "abs"), "`instances` must be")
  expect_identical(py_wait(list()), list())
})
