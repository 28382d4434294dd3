# Tasks whose Python code asks R for something while it runs: the requests
# of R are answered wherever R reads the task's reply (py_wait, py_ready, a
# promise's check), and a value made in R by such a request is there once
# the task is done.

test_that("a task's requests of R are answered by py_wait, py_ready and py_map", {
  local_module()
  quietly(py_start(c("ra", "rb")))
  base <- 40L
  assign("tarnvel_task_base", base, envir = globalenv())
  on.exit(rm("tarnvel_task_base", "tarnvel_task_total", envir = globalenv()),
          add = TRUE)
  # Two tasks at once, each reading R's variable and one writing back.
  tasks <- list(
    py_eval_async("r.tarnvel_task_base + 1", instance = "ra"),
    py_exec_async("r.tarnvel_task_total = r.tarnvel_task_base * 2",
                  instance = "rb"))
  expect_identical(py_wait(tasks), list(41L, NULL))
  expect_identical(get("tarnvel_task_total", envir = globalenv()), 80L)

  # py_ready serves the requests too, so polling alone finishes the task.
  task <- py_eval_async("sum(r.tarnvel_task_base for _ in range(3))",
                        instance = "ra")
  for (i in 1:3000) {
    if (py_ready(task)) break
    Sys.sleep(0.01)
  }
  expect_true(py_ready(task))
  expect_identical(py_result(task), 120L)

  # An R function called from a task that itself asks the other instance.
  assign("tarnvel_task_ask", function(v) py_eval(sprintf("%d * 3", v),
                                                 instance = "rb"),
         envir = globalenv())
  on.exit(rm("tarnvel_task_ask", envir = globalenv()), add = TRUE)
  expect_identical(py_result(py_eval_async("r.tarnvel_task_ask(5)",
                                           instance = "ra")), 15L)

  # The pool's callable asks R for the offset on every call.
  py_exec_code("def plus_base(v): return v + r.tarnvel_task_base",
               instance = "ra")
  py_exec_code("def plus_base(v): return v + r.tarnvel_task_base",
               instance = "rb")
  expect_identical(unlist(py_map(1:6, "plus_base", instances = c("ra", "rb"))),
                   41:46)
})

test_that("an R error inside a task's request of R fails the task as a Python error", {
  local_module()
  task <- py_eval_async("r.tarnvel_no_such_variable_here")
  err <- tryCatch(py_wait(task), error = identity)
  expect_s3_class(err, "tarnvel_python_error")
  expect_match(conditionMessage(err), "RError")
  # The instance is in step afterwards.
  expect_identical(py_eval("2 + 2"), 4L)
})

test_that("a promise of a task that asks R resolves through later", {
  skip_if_not_installed("promises")
  skip_if_not_installed("later")
  local_module()
  assign("tarnvel_promise_base", 7L, envir = globalenv())
  on.exit(rm("tarnvel_promise_base", envir = globalenv()), add = TRUE)
  got <- NULL
  promises::then(promises::as.promise(py_eval_async("r.tarnvel_promise_base * 6")),
                 function(value) got <<- value)
  for (i in 1:3000) {
    later::run_now(0.01)
    if (!is.null(got)) break
  }
  expect_identical(got, 42L)
})
