# Instances: the start-up line each controller prints once, which
# identifiers name the same interpreter, and that each interpreter keeps its
# own definitions.

test_that("the first request prints the start-up line exactly once, and again after py_close", {
  local_module()

  first <- run_captured(py_exec_code("x = 1"))
  expect_null(first$error)
  expect_identical(
    first$output,
    sprintf("Starting python process: %s, identifier: (default)", test_python)
  )

  # Later requests of either kind, failing or not, print nothing.
  expect_identical(run_captured(py_exec_code("x += 1"))$output, character(0))
  expect_identical(run_captured(py_get_var("x"))$output, character(0))
  later_error <- run_captured(py_exec_code("1/0"))
  expect_false(is.null(later_error$error))
  expect_identical(later_error$output, character(0))

  py_close()
  again <- run_captured(py_get_var("x"))
  expect_identical(again$output, startup_line())
  # A fresh interpreter: the old definition is gone.
  expect_match(error_text(again$error), "NameError: name 'x' is not defined", fixed = TRUE)
})

test_that("the start-up line shows a named instance's identifier as given", {
  local_module()
  ids <- c("A", "a", "(default)", "two words", "caf\u00e9", "x,y: z")
  for (id in ids) {
    run <- run_captured(py_exec_code("v = 1", instance = id))
    expect_null(run$error)
    expect_identical(run$output, startup_line(identifier = id), info = id)
  }
  # Each was its own instance: none printed a line twice.
  for (id in ids) {
    expect_identical(run_captured(py_exec_code("v = 2", instance = id))$output,
                     character(0), info = id)
  }
})

test_that("\"\" and NULL name the default instance", {
  local_module()

  run <- run_captured(py_exec_code("v = 'set through NULL'", instance = NULL))
  expect_identical(run$output, startup_line())
  expect_identical(py_get_var("v", instance = ""), "set through NULL")
  expect_identical(py_get_var("v"), "set through NULL")

  # The other way round, and without a second start-up line.
  run <- run_captured(py_exec_code("w = 'set through empty'", instance = ""))
  expect_identical(run$output, character(0))
  expect_identical(py_get_var("w", instance = NULL), "set through empty")
  expect_identical(child_pid(NULL), child_pid(""))
})

test_that("identifiers are exact: letter case matters and \"(default)\" is not the default", {
  local_module()
  quietly(py_exec_code("v = 'upper'", instance = "A"))
  quietly(py_exec_code("v = 'default'"))

  for (other in c("a", "(default)", "A ", " A")) {
    run <- run_captured(py_get_var("v", instance = other))
    expect_identical(run$output, startup_line(identifier = other), info = other)
    expect_match(error_text(run$error), "NameError: name 'v' is not defined",
                 fixed = TRUE, info = other)
  }
  expect_identical(py_get_var("v", instance = "A"), "upper")
  expect_identical(py_get_var("v"), "default")
})

test_that("definitions persist within an instance and stay out of the others", {
  local_module()
  ids <- c("", "one", "two", "One")
  for (id in ids) {
    quietly(py_exec_code(sprintf("who = %s\ndef tag(s):\n    return who + ':' + s",
                                 encodeString(id, quote = "'")), instance = id))
  }
  pids <- vapply(ids, child_pid, integer(1))
  expect_identical(anyDuplicated(pids), 0L)

  for (id in ids) {
    quietly(py_exec_code("result = tag('x')", instance = id))
    expect_identical(py_get_var("result", instance = id), paste0(id, ":x"), info = id)
  }
  # Something defined in one instance only.
  quietly(py_exec_code("only_here = 1", instance = "one"))
  for (id in setdiff(ids, "one")) {
    expect_py_error(py_get_var("only_here", instance = id),
                    "NameError: name 'only_here' is not defined")
  }
  expect_identical(py_get_var("only_here", instance = "one"), "1")
})
