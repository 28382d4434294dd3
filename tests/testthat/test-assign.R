# py_assign: what each R type becomes in Python, the way back through
# py_get_var(json = TRUE), the checks on the name, and the namespace being
# left as the user had it.

when <- as.POSIXct("2024-01-02 03:04:05", tz = "UTC")
frame <- data.frame(n = c(1.5, NA), i = 1:2, s = c("x", NA), l = c(TRUE, FALSE),
                    f = factor(c("u", "v")), d = as.Date(c("2024-02-29", NA)))

test_that("each R type arrives as the documented Python value", {
  rl_local_python()
  cases <- list(
    list(NULL, "x is None"),
    list(TRUE, "x is True"),
    list(NA, "x is None"),
    list(c(TRUE, NA), "x == [True, None]"),
    list(7L, "type(x) is int and x == 7"),
    list(c(1L, NA), "x == [1, None]"),
    list(1, "type(x) is float and x == 1.0"),
    list(c(2, 3), "[type(v) for v in x] == [float, float]"),
    list(0.1 + 0.2, "x == 0.1 + 0.2 and x != 0.3"),
    list(c(NA, NaN, Inf, -Inf),
         "x[0] is None and x[1] != x[1] and x[2] == float('inf') and x[3] == -x[2]"),
    list("h\u00e9 \u20ac", "x == 'h\\u00e9 \\u20ac'"),
    list(c("a", NA), "x == ['a', None]"),
    list(I(5L), "x == [5]"),
    list(I("a"), "x == ['a']"),
    list(character(0), "x == []"),
    list(c(a = 1, b = 2), "x == [1.0, 2.0]"),
    list(factor(c("lo", "hi")), "x == ['lo', 'hi']"),
    list(as.Date("2024-02-29"), "x == '2024-02-29'"),
    list(when, "x == '2024-01-02T03:04:05Z'"),
    # Other time zones and POSIXlt are sent as the same instant in UTC.
    list(as.POSIXct("2024-01-02 04:04:05", tz = "Europe/Berlin"),
         "x == '2024-01-02T03:04:05Z'"),
    list(as.POSIXct("2024-07-01 23:30:00", tz = "America/New_York"),
         "x == '2024-07-02T03:30:00Z'"),
    list(as.POSIXlt("2024-01-02 12:34:05", tz = "Asia/Kolkata"),
         "x == '2024-01-02T07:04:05Z'"),
    list(as.POSIXlt(when), "x == '2024-01-02T03:04:05Z'"),
    list(list(), "x == []"),
    list(stats::setNames(list(), character(0)), "x == {}"),
    list(list(1L, "b", list(2L)), "x == [1, 'b', [2]]"),
    list(list(a = 1L, b = list(c = "d"), e = NULL), "x == {'a': 1, 'b': {'c': 'd'}, 'e': None}"),
    list(matrix(1:6, nrow = 2), "x == [[1, 3, 5], [2, 4, 6]]"),
    list(matrix(1:2, ncol = 1), "x == [[1], [2]]"),
    list(array(1:8, c(2, 2, 2)), "x == [[[1, 5], [3, 7]], [[2, 6], [4, 8]]]"),
    list(data.frame(a = 1:2, b = c("x", NA)), "x == {'a': [1, 2], 'b': ['x', None]}"),
    list(data.frame(a = 1.5, row.names = "r1"), "x == {'a': [1.5]}"),
    list(frame[, c("f", "d")], "x == {'f': ['u', 'v'], 'd': ['2024-02-29', None]}")
  )
  for (case in cases) {
    py_assign("x", case[[1]])
    rl_expect_python(case[[2]], info = case[[2]])
  }
})

test_that("values come back from py_get_var(json = TRUE) as the documented R values", {
  rl_local_python()
  doubles <- c(0.1 + 0.2, pi, 1e-300, 5e-324, .Machine$double.xmax, 2^53 + 2, -0,
               1, 1e22, 123456789.123456789)
  nasty <- c("quote ' \" \\ back\\slash", "line\nbreak\r\ttab", "'''\"\"\")\nimport os #",
             "\u00e9\u20ac\U0001F600", "", NA)
  # value, what comes back (when it differs from the value)
  cases <- list(
    logical = list(c(TRUE, NA, FALSE)),
    logical_scalar = list(FALSE),
    integer = list(c(1L, NA, -3L, .Machine$integer.max)),
    doubles = list(doubles),
    whole_doubles = list(c(1, 2, 3)),
    specials = list(c(1.5, NA, NaN, Inf, -Inf)),
    string = list("true"),
    strings = list(nasty),
    null = list(NULL),
    named_list = list(list(a = 1L, b = list(c = "x", d = c(1.5, 2.5)), e = TRUE)),
    ragged_list = list(list(1:2, 3:5)),
    int_matrix = list(matrix(1:6, nrow = 2)),
    double_matrix = list(matrix(c(0.1, 2, 3, 4.5), nrow = 2)),
    string_matrix = list(matrix(letters[1:4], nrow = 2)),
    column_matrix = list(matrix(c(0.5, 1.5), ncol = 1)),
    boxed = list(I(5), 5),
    mixed_list = list(list(1L, "a", TRUE), c("1", "a", "TRUE")),
    factor = list(factor(c("b", "a", "b")), c("b", "a", "b")),
    dates = list(as.Date(c("2024-02-29", NA)), c("2024-02-29", NA)),
    date_time = list(when, "2024-01-02T03:04:05Z"),
    named_vector = list(c(a = 1.5, b = 2.5), c(1.5, 2.5)),
    scalar_na = list(NA_character_, NULL),
    empty = list(integer(0), list()),
    data_frame = list(frame, list(n = c(1.5, NA), i = 1:2, s = c("x", NA), l = c(TRUE, FALSE),
                                  f = c("u", "v"), d = c("2024-02-29", NA)))
  )
  for (label in names(cases)) {
    case <- cases[[label]]
    expected <- if (length(case) == 2L) case[[2]] else case[[1]]
    py_assign("x", case[[1]])
    back <- py_get_var("x", json = TRUE)
    expect_identical(back, expected, info = label)
  }
  # A data frame comes back as its columns, which as.data.frame() reassembles.
  df <- data.frame(a = c(0.25, NA), b = c("p", "q"))
  py_assign("df", df)
  expect_identical(as.data.frame(py_get_var("df", json = TRUE)), df)
})

test_that("long vectors keep every digit", {
  rl_local_python()
  set.seed(42)
  x <- stats::rnorm(2e5) * 10^sample(-300:300, 2e5, replace = TRUE)
  py_assign("x", x)
  rl_expect_python("len(x) == 200000")
  expect_identical(py_get_var("x", json = TRUE), x)
})

test_that("a name that is not a Python identifier is refused before anything is sent", {
  rl_local_python()
  py_exec_code("before = sorted(globals())")
  bad <- list("1x", "x-y", "a b", "class", "None", "lambda", "", "\u00e9t\u00e9",
              "x;import os", "x\n", "__tarnvel__", "__tarnvel_json__",
              NA_character_, 1, c("a", "b"), NULL)
  for (name in bad) {
    label <- paste(deparse(name), collapse = "")
    err <- tryCatch(py_assign(name, 1), error = identity)
    expect_s3_class(err, "error")
    expect_false(inherits(err, "tarnvel_error"), info = label)
    expect_match(conditionMessage(err), "`name`", fixed = TRUE, info = label)
  }
  rl_expect_python("sorted(globals()) == before + ['before']")
  # Soft keywords and dunder names are ordinary identifiers.
  for (name in c("match", "case", "type", "_", "__x__")) {
    py_assign(name, name)
    expect_identical(py_get_var(name, json = TRUE), name)
  }
})

test_that("the Python side checks the name again, by the same rule, in every helper", {
  rl_local_python()
  py_exec_code("before = sorted(globals())")
  # The R check bypassed: the helpers themselves must refuse, a non-ASCII
  # identifier included, as the R check does.
  for (name in c("1x", "import", "None", "a;b", "x=1", "caf\u00e9", "")) {
    raw_name <- charToRaw(enc2utf8(name))
    err <- tryCatch(Tarnvel:::run_helper("assign", list(raw_name, charToRaw("1")), ""),
                    tarnvel_error = identity)
    expect_s3_class(err, "tarnvel_error")
    expect_match(conditionMessage(err), "^ValueError: not a Python identifier", info = name)
    Tarnvel:::run_helper("store_json", list(raw_name), "")
    stored <- py_get_var("__tarnvel_json__")
    expect_true(startsWith(stored, "1"), info = name)
    # The same type and message as the refused assignment's.
    expect_identical(jsonlite::fromJSON(substring(stored, 2L))[2:3],
                     c(err$type, sub("^ValueError: ", "", conditionMessage(err))),
                     info = name)
    py_exec_code("del __tarnvel_json__")
  }
  rl_expect_python("sorted(globals()) == before + ['before']")
})

test_that("every keyword of the interpreter is refused in R, before anything is sent", {
  rl_local_python(c("", "keywords"))
  py_exec_code("import keyword\nkw = keyword.kwlist", instance = "keywords")
  keywords <- py_get_var("kw", instance = "keywords", json = TRUE)
  expect_true(all(c("True", "async", "nonlocal", "yield") %in% keywords))
  for (name in keywords) {
    err <- tryCatch(py_assign(name, 1), error = identity)
    expect_s3_class(err, "error")
    expect_false(inherits(err, "tarnvel_error"), info = name)
    expect_match(conditionMessage(err), "not a keyword", fixed = TRUE, info = name)
  }
})

test_that("assignment leaves no helper names and survives shadowed builtins", {
  rl_local_python()
  py_exec_code(paste(
    "before = set(globals())",
    "list, str, dict, json, base64, keyword, isinstance, getattr, sorted = range(9)",
    "globals, __import__, namespace, check_name, store_json = range(9, 14)",
    "def globals_now():",
    "    import builtins",
    "    return builtins.sorted(builtins.globals())",
    "def expected(*names):",
    "    import builtins",
    "    return builtins.sorted(before | builtins.set(names))",
    sep = "\n"
  ))
  value <- list(a = c(1.5, NaN), b = "t", c = list(d = TRUE))
  py_assign("x", value)
  expect_identical(py_get_var("x", json = TRUE), value)
  py_exec_code("class T:\n    def tolist(self):\n        return [1, 2]\nt = {'s': {3}, 't': T()}")
  expect_identical(py_get_var("t", json = TRUE), list(s = 3L, t = 1:2))
  rl_expect_python(paste(
    "globals_now() == expected('x', 't', 'T', 'before', 'globals_now', 'expected',",
    "'list', 'str', 'dict', 'json', 'base64', 'keyword', 'isinstance', 'getattr',",
    "'sorted', 'globals', '__import__', 'namespace', 'check_name', 'store_json')"
  ))
  rl_expect_python("(list, json, sorted, globals, __import__, store_json) == (0, 3, 8, 9, 10, 13)")
})

test_that("assignment targets the named instance only", {
  rl_local_python(c("", "other"))
  py_assign("x", "default")
  py_assign("x", "other", instance = "other")
  py_assign("y", 2L, instance = "other")
  expect_identical(py_get_var("x", json = TRUE), "default")
  expect_identical(py_get_var("x", instance = "other", json = TRUE), "other")
  err <- tryCatch(py_get_var("y"), tarnvel_error = identity)
  expect_identical(conditionMessage(err), "NameError: name 'y' is not defined")
})

test_that("values outside the mapping are refused with where they are", {
  rl_local_python()
  cases <- list(
    list(1i, "value", "complex"),
    list(as.raw(1:3), "value", "raw"),
    list(mean, "value", "closure"),
    list(new.env(), "value", "environment"),
    list(quote(x), "value", "symbol"),
    list(list(a = 1, b = list(2, sum)), "value$b[[2]]", "builtin"),
    list(data.frame(z = 1i), "value$z", "complex")
  )
  for (case in cases) {
    err <- tryCatch(py_assign("x", case[[1]]), error = identity)
    label <- case[[3]]
    expect_s3_class(err, "error")
    expect_false(inherits(err, "tarnvel_error"), info = label)
    expect_match(conditionMessage(err), sprintf("cannot send %s to Python", case[[2]]),
                 fixed = TRUE, info = label)
    expect_match(conditionMessage(err), case[[3]], fixed = TRUE, info = label)
  }
  rl_expect_python("'x' not in globals()")
})
