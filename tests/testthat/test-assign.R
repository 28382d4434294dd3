# py_assign: the checks on the name, before anything is sent and again in
# the worker, and the instance it binds in. What each value becomes is in
# test-value-mapping.R.

test_that("a name that is not a Python identifier is refused before anything is sent", {
  rl_local_python()
  py_exec_code("before = sorted(globals())")
  bad <- list("1x", "x-y", "a b", "class", "None", "lambda", "", "\u00e9t\u00e9",
              "x;import os", "x\n", "__tarnvel__", "__tarnvel_result__",
              "__builtins__", "__name__", NA_character_, 1, c("a", "b"), NULL)
  expect_all_refused <- function() {
    for (name in bad) {
      label <- paste(deparse(name), collapse = "")
      err <- tryCatch(py_assign(name, 1), error = identity)
      expect_s3_class(err, "error")
      expect_false(inherits(err, "tarnvel_error"), info = label)
      expect_match(conditionMessage(err), "`name`", fixed = TRUE, info = label)
    }
  }
  expect_all_refused()
  rl_expect_python("sorted(globals()) == before + ['before']")
  # Soft keywords and dunder names are ordinary identifiers.
  for (name in c("match", "case", "type", "_", "__x__")) {
    py_assign(name, name)
    expect_identical(py_get_var(name, convert = TRUE), name)
  }
  # Names that passed are remembered, to skip their check next time; that
  # lets no other name through.
  expect_all_refused()
  rl_expect_python("'x' not in globals() and '1x' not in globals()")
  # With the R check bypassed the worker refuses by the same rule, and binds
  # nothing.
  for (name in c("1x", "import", "a;b", "caf\u00e9", "")) {
    err <- tryCatch(Tarnvel:::value_result(.Call(Tarnvel:::C_py_assign_value, name, 1, ""), ""),
                    tarnvel_error = identity)
    expect_s3_class(err, "tarnvel_python_error")
    expect_match(conditionMessage(err), "^ValueError: not a Python identifier", info = name)
  }
  rl_expect_python("sorted(globals()) == sorted(before + ['before', 'match', 'case', 'type', '_', '__x__'])")
  # The names the namespace needs are refused by the worker too, and it
  # goes on with its builtins and its module name.
  for (name in c("__builtins__", "__name__", "__tarnvel_result__")) {
    err <- tryCatch(Tarnvel:::value_result(.Call(Tarnvel:::C_py_assign_value, name, 1, ""), ""),
                    tarnvel_error = identity)
    expect_s3_class(err, "tarnvel_python_error")
    expect_match(conditionMessage(err), sprintf("^ValueError: %s cannot be assigned", name),
                 info = name)
  }
  rl_expect_python("len([1]) == 1 and __name__ == '__main__'")
})

test_that("every keyword of the interpreter is refused in R, before anything is sent", {
  rl_local_python(c("", "keywords"))
  py_exec_code("import keyword\nkw = keyword.kwlist", instance = "keywords")
  keywords <- py_get_var("kw", instance = "keywords", convert = TRUE)
  expect_true(all(c("True", "async", "nonlocal", "yield") %in% keywords))
  for (name in keywords) {
    err <- tryCatch(py_assign(name, 1), error = identity)
    expect_s3_class(err, "error")
    expect_false(inherits(err, "tarnvel_error"), info = name)
    expect_match(conditionMessage(err), "not a keyword", fixed = TRUE, info = name)
  }
})

test_that("assignment targets the named instance only", {
  rl_local_python(c("", "other"))
  py_assign("x", "default")
  py_assign("x", "other", instance = "other")
  py_assign("y", 2L, instance = "other")
  expect_identical(py_get_var("x", convert = TRUE), "default")
  expect_identical(py_get_var("x", instance = "other", convert = TRUE), "other")
  err <- tryCatch(py_get_var("y"), tarnvel_error = identity)
  expect_identical(conditionMessage(err), "NameError: name 'y' is not defined")
})

