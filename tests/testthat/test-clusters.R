# Tarnvel inside R's cluster engines: the workers of a PSOCK cluster, of
# future's multisession plan (and future.apply over it) and of its
# multicore plan (forks). Each worker starts instances of its own, and
# they end with the worker. Each case runs in an R process of its own with
# two workers, so a cluster that hangs fails the test instead of holding
# the suite.

# Code shared by the children: whether a process has ended (gone, or a
# zombie not reaped yet), and what a worker reports of its instance: its R
# process, its Python process and that Python's parent.
cluster_helpers <- quote({
  ended <- function(pid) {
    status <- proc_status(pid)
    is.null(status) || status$state %in% c("Z", "X")
  }
  all_ended <- function(pids) wait_until(function() all(vapply(pids, ended, NA)), 30)
  # One row per worker's answer: r, py and parent.
  rows <- function(answers) do.call(rbind, answers)
  # What a worker reports, evaluated there: the start-up line goes to the
  # worker's console, not to the test's.
  worker_instance <- quote({
    Tarnvel::py_set_default_exec(Sys.getenv("TARNVEL_TEST_PYTHON"))
    invisible(utils::capture.output(Tarnvel::py_exec_code("import os")))
    c(r = Sys.getpid(), py = Tarnvel::py_eval("os.getpid()"),
      parent = Tarnvel::py_eval("os.getppid()"))
  })
})

test_that("each worker of a PSOCK cluster has instances of its own, which end with it", {
  skip_without_python()
  skip_on_os("windows")
  child <- run_r_child(list(cluster_helpers, function() {
    library(parallel)
    invisible(capture.output(py_exec_code("import os\nmine = 'parent'")))
    own_py <- py_eval("os.getpid()")
    cl <- makePSOCKcluster(2)
    clusterExport(cl, "worker_instance")
    first <- rows(clusterEvalQ(cl, eval(worker_instance)))
    # Each keeps its state between calls.
    clusterEvalQ(cl, Tarnvel::py_exec_code("mine = os.getpid()"))
    again <- unlist(clusterEvalQ(cl, Tarnvel::py_eval("mine")))
    squares <- parSapply(cl, 1:6, function(i) Tarnvel::py_call("pow", i, 2L))
    stopCluster(cl)
    report("workers", length(unique(first[, "r"])))
    report("pythons", length(unique(first[, "py"])))
    report("owned", all(first[, "parent"] == first[, "r"]))
    report("apart", !own_py %in% first[, "py"])
    report("kept", identical(unname(again), unname(first[, "py"])))
    report("squares", identical(squares, as.integer((1:6)^2)))
    report("parent", py_eval("mine"))
    report("ended", all_ended(first[, "py"]))
  }), timeout = 120)
  expect_child_ok(child)
  expect_identical(child$reported[["workers"]], "2")
  expect_identical(child$reported[["pythons"]], "2")
  expect_identical(child$reported[["owned"]], "TRUE")
  expect_identical(child$reported[["apart"]], "TRUE")
  expect_identical(child$reported[["kept"]], "TRUE")
  expect_identical(child$reported[["squares"]], "TRUE")
  expect_identical(child$reported[["parent"]], "parent")
  expect_identical(child$reported[["ended"]], "TRUE")
})

test_that("future's multisession workers and future_lapply over them use instances of their own", {
  skip_without_python()
  skip_on_os("windows")
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  child <- run_r_child(list(cluster_helpers, function() {
    library(future)
    library(future.apply)
    invisible(capture.output(own_py <- py_eval("__import__('os').getpid()")))
    plan(multisession, workers = 2)
    answers <- future_lapply(1:6, function(i) {
      c(eval(worker_instance), square = Tarnvel::py_call("pow", i, 2L))
    }, future.globals = list(worker_instance = worker_instance))
    got <- rows(answers)
    single <- value(future(eval(worker_instance),
                           globals = list(worker_instance = worker_instance)))
    workers <- unique(c(got[, "r"], single[["r"]]))
    pythons <- unique(c(got[, "py"], single[["py"]]))
    plan(sequential)
    report("owned", all(got[, "parent"] == got[, "r"]) && single[["parent"]] == single[["r"]])
    # One Python for each worker R process, none of them this process's.
    report("one_each", length(pythons) == length(workers) && length(workers) <= 2)
    report("apart", !own_py %in% pythons && !Sys.getpid() %in% workers)
    report("squares", identical(unname(got[, "square"]), as.integer((1:6)^2)))
    report("ended", all_ended(pythons))
  }), timeout = 150)
  expect_child_ok(child)
  expect_identical(child$reported[["owned"]], "TRUE")
  expect_identical(child$reported[["one_each"]], "TRUE")
  expect_identical(child$reported[["apart"]], "TRUE")
  expect_identical(child$reported[["squares"]], "TRUE")
  expect_identical(child$reported[["ended"]], "TRUE")
})

test_that("under future's multicore plan each fork starts its own instance and leaves the parent's alone", {
  skip_without_python()
  skip_on_os("windows")
  skip_if_not_installed("future")
  child <- run_r_child(list(cluster_helpers, function() {
    library(future)
    if (!parallelly::supportsMulticore()) {
      report("skipped", "multicore")
    } else {
      invisible(capture.output(py_exec_code("import os\nx = 'parent'")))
      own_py <- py_eval("os.getpid()")
      plan(multicore, workers = 2)
      futures <- lapply(1:2, function(i) future({
        invisible(capture.output(py_exec_code("x = 'fork'")))
        c(eval(worker_instance), seen = py_eval("x"))
      }))
      got <- rows(lapply(futures, value))
      plan(sequential)
      report("owned", all(got[, "parent"] == got[, "r"]))
      report("forks", all(got[, "r"] != Sys.getpid()))
      report("apart", !own_py %in% got[, "py"])
      report("seen", unique(got[, "seen"]))
      report("parent", py_eval("x"))
      report("same", py_eval("os.getpid()") == own_py)
      report("ended", all_ended(as.integer(got[, "py"])))
    }
  }), timeout = 120)
  expect_child_ok(child)
  if ("skipped" %in% names(child$reported)) skip("forked futures are not supported here")
  expect_identical(child$reported[["owned"]], "TRUE")
  expect_identical(child$reported[["forks"]], "TRUE")
  expect_identical(child$reported[["apart"]], "TRUE")
  expect_identical(child$reported[["seen"]], "fork")
  expect_identical(child$reported[["parent"]], "parent")
  expect_identical(child$reported[["same"]], "TRUE")
  expect_identical(child$reported[["ended"]], "TRUE")
})
