# The child's standard error reaches R as message conditions, one per line,
# after the request's own standard output and before its value or error.

test_that("error output is signalled as messages that R's handlers see", {
  rl_local_python()
  code <- "import sys\nsys.stderr.write('one\\ntwo\\r\\n')\nsys.stderr.write('three')\n"
  seen <- list()
  withCallingHandlers(py_exec_code(code),
                      message = function(m) {
                        seen[[length(seen) + 1L]] <<- m
                        invokeRestart("muffleMessage")
                      })
  expect_equal(vapply(seen, conditionMessage, ""), c("one\n", "two\n", "three\n"))
  expect_true(all(vapply(seen, inherits, NA, "tarnvel_message")))
  expect_identical(seen[[1]]$instance, "")

  # Each kind of request, and what the usual tools make of the lines.
  requests <- list(
    exec = function() py_exec_code("__import__('sys').stderr.write('x\\n')"),
    eval = function() py_eval("__import__('sys').stderr.write('x\\n')"),
    eval_text = function() py_eval("__import__('sys').stderr.write('x\\n')", convert = FALSE)
  )
  for (name in names(requests)) {
    expect_message(requests[[name]](), "^x\n$", class = "tarnvel_message", info = name)
    expect_silent(suppressMessages(requests[[name]]()))
    expect_identical(utils::capture.output(invisible(requests[[name]]()), type = "message"), "x",
                     info = name)
  }
  out <- utils::capture.output(caught <- tryCatch(py_exec_code("print('out'); __import__('sys').stderr.write('err\\n')"),
                     message = function(m) conditionMessage(m)))
  expect_identical(out, "out")
  expect_identical(caught, "err\n")
})

test_that("error output of a failing request comes before its error; warnings are messages", {
  rl_local_python(c("", "other"))
  order <- character(0)
  withCallingHandlers(
    tryCatch(py_exec_code("import sys\nsys.stderr.write('before\\n')\n1/0", instance = "other"),
             tarnvel_python_error = function(e) order <<- c(order, "error")),
    message = function(m) {
      order <<- c(order, paste(m$instance, conditionMessage(m)))
      invokeRestart("muffleMessage")
    })
  expect_identical(order, c("other before\n", "error"))

  expect_message(py_exec_code("import warnings\nwarnings.warn('careful')"),
                 "UserWarning: careful")
  # Lines of one request keep their order, and a request's lines are all
  # signalled before the next request's.
  lines <- utils::capture.output({
    py_exec_code("import sys\nfor i in range(300): sys.stderr.write('line %d\\n' % i)")
    py_exec_code("import sys; sys.stderr.write('last\\n')")
  }, type = "message")
  expect_identical(lines, c(sprintf("line %d", 0:299), "last"))
})

test_that("a value request's error output and a get_var's are messages too", {
  rl_local_python()
  py_exec_code("class Noisy:\n    def __repr__(self):\n        __import__('sys').stderr.write('repr\\n')\n        return 'N'\nn = Noisy()")
  expect_message(expect_identical(py_get_var("n"), "N"), "^repr\n$")
  py_exec_code("def f(x):\n    __import__('sys').stderr.write('called\\n')\n    return x + 1")
  expect_message(expect_identical(py_call("f", 1L), 2L), "^called\n$")
  expect_message(py_assign("v", 1L), NA)
})

test_that("error output beyond what is kept for one request reaches the console, nothing lost or doubled", {
  rl_local_python()
  # 30,000 lines of 100 bytes: about 3 MiB, beyond the 1 MiB kept.
  code <- "import sys\nfor i in range(30000): sys.stderr.write('%099d\\n' % i)"
  signalled <- 0L
  lines <- utils::capture.output(
    withCallingHandlers(py_exec_code(code),
                        message = function(m) signalled <<- signalled + 1L),
    type = "message")
  expect_identical(lines, sprintf("%099d", 0:29999))
  expect_gt(signalled, 0L)
  expect_lt(signalled, 30000L)
})
