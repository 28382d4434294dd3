# py_get_var(json = TRUE): Python values as R objects through JSON, the
# fallbacks for what JSON cannot hold, errors, and the private result name
# leaving no trace.

python_fixtures <- paste(
  "class Tolist:",
  "    def tolist(self):",
  "        return [1.5, float('nan')]",
  "class Custom:",
  "    def __str__(self):",
  "        return 'custom'",
  "class BadStr:",
  "    def __str__(self):",
  "        raise RuntimeError('no text for you')",
  "loop = [1]",
  "loop.append(loop)",
  sep = "\n"
)

test_that("Python values become the documented R values", {
  rl_local_python()
  py_exec_code(python_fixtures)
  # Python expression, R value
  cases <- list(
    list("'true'", "true"),
    list("'42'", "42"),
    list("''", ""),
    list("'caf\\u00e9 \\u20ac \\U0001F600'", "caf\u00e9 \u20ac \U0001F600"),
    list("True", TRUE),
    list("None", NULL),
    list("42", 42L),
    list("2.5", 2.5),
    list("2 ** 70", 2^70),
    list("[1, None, 3]", c(1L, NA, 3L)),
    list("(1.5, 2.5)", c(1.5, 2.5)),
    list("[1.0, float('nan'), float('inf'), -float('inf'), None]", c(1, NaN, Inf, -Inf, NA)),
    list("[1, 'a', True]", c("1", "a", "TRUE")),
    list("{'a': 1, 'b': ['x', 'y']}", list(a = 1L, b = c("x", "y"))),
    list("{1: 'one'}", list(`1` = "one")),
    list("{}", stats::setNames(list(), character(0))),
    list("[]", list()),
    list("[[1, 2], [3, 4]]", matrix(1:4, nrow = 2, byrow = TRUE)),
    list("[[1, 2], [3]]", list(1:2, 3L)),
    list("[{'a': 1, 'b': 'x'}, {'a': 2, 'b': 'y'}]", data.frame(a = 1:2, b = c("x", "y"))),
    list("{3, 1, 2}", 1:3),
    list("Tolist()", c(1.5, NaN)),
    list("[Tolist()]", matrix(c(1.5, NaN), nrow = 1)),
    list("Custom()", "custom"),
    list("{'k': Custom(), 'n': 1}", list(k = "custom", n = 1L)),
    list("b'ab'", "b'ab'"),
    list("{(1, 2): 3}", "{(1, 2): 3}"),
    list("loop", "[1, [...]]"),
    list("float('nan')", "NaN")
  )
  for (case in cases) {
    py_exec_code(paste("v =", case[[1]]))
    expect_identical(py_get_var("v", json = TRUE), case[[2]], info = case[[1]])
  }
})

test_that("json = FALSE still returns the value's text", {
  rl_local_python()
  cases <- list(
    list("'true'", "true"),
    list("True", "true"),
    list("[1, 2.5]", "[1, 2.5]"),
    list("'caf\\u00e9'", "caf\u00e9")
  )
  for (case in cases) {
    py_exec_code(paste("v =", case[[1]]))
    expect_identical(py_get_var("v"), case[[2]], info = case[[1]])
    expect_identical(py_get_var("v", json = FALSE), case[[2]], info = case[[1]])
  }
})

test_that("failures are tarnvel_errors with user frames only, and leave nothing behind", {
  rl_local_python(c("", "other"))
  py_exec_code(python_fixtures)
  py_exec_code("before = sorted(globals())")

  missing <- tryCatch(py_get_var("nope", json = TRUE), tarnvel_error = identity)
  plain <- tryCatch(py_get_var("nope"), tarnvel_error = identity)
  expect_s3_class(missing, "tarnvel_error")
  expect_identical(missing$text, plain$text)
  expect_identical(conditionMessage(missing), "NameError: name 'nope' is not defined")

  py_exec_code("bad = BadStr()")
  failed <- tryCatch(py_get_var("bad", json = TRUE), tarnvel_error = identity)
  expect_s3_class(failed, "tarnvel_error")
  expect_identical(conditionMessage(failed), "RuntimeError: no text for you")
  expect_match(failed$text, "in __str__", fixed = TRUE)
  expect_false(grepl("tarnvel_helpers", failed$text, fixed = TRUE))
  expect_false(grepl("json", failed$text, fixed = TRUE))

  # Neither the failures nor a success leave a helper name in any instance.
  py_exec_code("v = 1")
  expect_identical(py_get_var("v", json = TRUE), 1L)
  rl_expect_python("sorted(globals()) == sorted(before + ['before', 'bad', 'v'])")
  # The private names belong to the instance that was asked.
  py_exec_code("w = [1, 2]", instance = "other")
  expect_identical(py_get_var("w", instance = "other", json = TRUE), 1:2)
  rl_expect_python("sorted(globals()) == sorted(before + ['before', 'bad', 'v'])")
  rl_expect_python("sorted(k for k in globals() if k.startswith('__tarnvel')) == []",
                   instance = "other")
})

test_that("json arguments are checked before anything is sent", {
  rl_local_python()
  py_exec_code("v = 1")
  cases <- list(
    list(name = "v)\nimport os\n(", json = TRUE, arg = "`name`"),
    list(name = "v.real", json = TRUE, arg = "`name`"),
    list(name = "__tarnvel_json__", json = TRUE, arg = "`name`"),
    list(name = "v", json = NA, arg = "`json`"),
    list(name = "v", json = "yes", arg = "`json`"),
    list(name = "v", json = c(TRUE, FALSE), arg = "`json`")
  )
  for (case in cases) {
    label <- paste(deparse(case), collapse = "")
    err <- tryCatch(py_get_var(case$name, json = case$json), error = identity)
    expect_s3_class(err, "error")
    expect_false(inherits(err, "tarnvel_error"), info = label)
    expect_match(conditionMessage(err), case$arg, fixed = TRUE, info = label)
  }
})
