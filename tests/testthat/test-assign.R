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


test_that("a name that passed its check binds each value as the checked path does, and says no more", {
  rl_local_python()
  values <- list(
    scalar = 1.5, na = NA_real_, na_string = NA_character_, logical_na = c(TRUE, NA),
    named = c(a = 1L, b = 2L), null = NULL, long = seq_len(1e5), text = "h\u00e9",
    raw = as.raw(c(0, 255)), in_a_region = stats::runif(2e5))
  for (label in names(values)) {
    # "w" through the checks every time; "v", once noted, through the quick
    # routine, whose reply for a plain success is NULL.
    Tarnvel:::assign_checked("w", values[[label]], "")
    for (round in 1:2) {
      shown <- withVisible(py_assign("v", values[[label]]))
      expect_false(shown$visible, info = label)
      expect_null(shown$value, info = label)
      rl_expect_python("type(v) is type(w) and v == w", info = label)
    }
  }
  # A value the quick routine does not take (a factor) goes the checked way
  # under the same name.
  py_assign("v", factor(c("a", "b")))
  Tarnvel:::assign_checked("w", factor(c("a", "b")), "")
  rl_expect_python("type(v) is type(w) and list(v) == list(w)")
})

test_that("the child's error output during an assignment through the quick routine is its message", {
  rl_local_python()
  # The worker maps a new region of ours for a large value: an audit hook
  # writes to the error stream then, during the assignment itself.
  py_exec_code(paste(
    "import sys",
    "def _hook(event, args):",
    "    if event == 'mmap.__new__':",
    "        sys.stderr.write('mapped\\n')",
    "sys.addaudithook(_hook)", sep = "\n"))
  py_assign("v", 1)
  expect_message(py_assign("v", 2), NA)
  expect_message(py_assign("v", stats::runif(2e5)), "^mapped\n$")
  rl_expect_python("len(v) == 200000")
  expect_message(py_assign("v", 3), NA)
})
