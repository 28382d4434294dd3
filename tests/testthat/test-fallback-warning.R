# Without NumPy or pandas an R matrix, data frame or factor arrives in
# Python as something else (nested lists, a dict of columns, labels): the
# first such value sent to an instance warns, once per module, until
# py_close() forgets the instance.

# A venv of the test interpreter: the same Python without NumPy and pandas
# (the directory test-value-mapping.R makes too).
venv_python <- function() {
  dir <- file.path(tempdir(), "tarnvel-plain-venv")
  python <- file.path(dir, "bin", "python3")
  if (!file.exists(python)) {
    system2(test_python, c("-m", "venv", "--without-pip", shQuote(dir)),
            stdout = FALSE, stderr = FALSE)
  }
  skip_if_not(file.exists(python), "no venv of the test interpreter (python3-venv)")
  python
}

# Runs expr with the console output swallowed and returns the warnings it
# gave, as conditions.
warnings_of <- function(expr) {
  seen <- list()
  utils::capture.output(withCallingHandlers(expr, warning = function(w) {
    seen[[length(seen) + 1L]] <<- w
    invokeRestart("muffleWarning")
  }))
  seen
}

test_that("an interpreter without NumPy and pandas warns once per module, naming it and what arrives", {
  local_module()
  python <- venv_python()
  py_set_default_exec(python)

  got <- warnings_of(py_assign("m", matrix(1:4, 2)))
  expect_length(got, 1L)
  expect_s3_class(got[[1]], "tarnvel_warning")
  expect_identical(got[[1]]$instance, "")
  expect_match(conditionMessage(got[[1]]), python, fixed = TRUE)
  expect_match(conditionMessage(got[[1]]), "has no numpy: an R matrix or array arrives as nested lists",
               fixed = TRUE)
  # The value arrived all the same, in its fallback form.
  expect_true(py_eval("m == [[1, 3], [2, 4]]"))

  # NumPy again, in any form and through py_call: no second warning.
  expect_length(warnings_of({
    py_assign("a", array(1:8, c(2, 2, 2)))
    py_call("len", matrix(1:6, 3))
    py_assign("l", list(1, list(k = matrix(0, 1, 1))))
  }), 0L)

  # pandas is its own warning, from a frame nested in the arguments.
  got <- warnings_of(py_call("len", list(x = 1, frame = data.frame(a = 1:3))))
  expect_length(got, 1L)
  expect_match(conditionMessage(got[[1]]), "has no pandas: a data frame arrives as a dict of column lists",
               fixed = TRUE)
  expect_length(warnings_of(py_assign("f", factor(c("a", "b")))), 0L)

  # The question left nothing behind in the user's namespace.
  expect_false(py_eval("'importlib' in globals()"))

  # py_close() forgets the answers: the next instance is asked again.
  py_close()
  got <- warnings_of(py_assign("f", factor("a")))
  expect_length(got, 1L)
  expect_match(conditionMessage(got[[1]]), "has no pandas", fixed = TRUE)
})

test_that("each instance is asked for itself, and closing one forgets only its answers", {
  local_module()
  python <- venv_python()
  py_set_exec(python, instance = "plain")

  # Plain vectors and lists of scalars need neither module: no warning.
  expect_length(warnings_of({
    py_assign("v", c(1.5, NA), instance = "plain")
    py_assign("l", list(1L, "a", c(x = 2)), instance = "plain")
    py_call("len", letters, instance = "plain")
  }), 0L)

  got <- warnings_of(py_assign("m", matrix(1:4, 2), instance = "plain"))
  expect_length(got, 1L)
  expect_identical(got[[1]]$instance, "plain")
  expect_match(conditionMessage(got[[1]]), "instance \"plain\"", fixed = TRUE)

  # The default instance runs the test interpreter, which has both.
  expect_length(warnings_of(py_assign("m", matrix(1:4, 2))), 0L)

  py_close("")
  expect_length(warnings_of(py_assign("m", matrix(1:4, 2), instance = "plain")), 0L)
  py_close("plain")
  py_set_exec(python, instance = "plain")
  expect_length(warnings_of(py_assign("m", matrix(1:4, 2), instance = "plain")), 1L)
})

test_that("an interpreter with NumPy and pandas gives no warning", {
  local_module()
  capture.output(has <- py_eval(
    "[__import__('importlib.util').util.find_spec(m) is not None for m in ('numpy', 'pandas')]"))
  skip_if_not(all(has), "the test interpreter lacks NumPy or pandas")
  expect_length(warnings_of({
    py_assign("m", matrix(1:4, 2))
    py_assign("df", data.frame(a = 1:2, f = factor(c("u", "v"))))
    py_call("len", list(array(1:8, c(2, 2, 2)), factor("a")))
  }), 0L)
  expect_true(py_eval("type(m).__name__ == 'ndarray' and type(df).__name__ == 'DataFrame'"))
})

test_that("an instance that cannot start reports its own failure, not a warning", {
  local_module()
  py_set_exec(file.path(tempdir(), "no-such-python"), instance = "broken")
  got <- NULL
  utils::capture.output(err <- tryCatch(
    withCallingHandlers(py_assign("m", matrix(1:4, 2), instance = "broken"),
                        warning = function(w) got <<- w),
    tarnvel_error = identity))
  expect_s3_class(err, "tarnvel_process_error")
  # The start's own failure, not the refusal of a second attempt.
  expect_identical(err$text, "Couldn't start process")
  expect_null(got)
})
