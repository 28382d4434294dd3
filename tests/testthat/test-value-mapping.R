# The value commands end to end: every row of the mapping R -> Python -> R
# and Python -> R, with NumPy and pandas (the test interpreter) and without
# them (a venv of it), the cases where fidelity is easily lost, values that
# are refused before anything is sent, py_eval, py_call, warnings, and
# replies that break the format.

# A venv of the test interpreter: the same Python without NumPy and pandas.
plain_python <- local({
  made <- NULL
  function() {
    if (is.null(made)) {
      dir <- file.path(tempdir(), "tarnvel-plain-venv")
      if (!file.exists(file.path(dir, "bin", "python3"))) {
        system2(test_python, c("-m", "venv", "--without-pip", shQuote(dir)),
                stdout = FALSE, stderr = FALSE)
      }
      made <<- file.path(dir, "bin", "python3")
    }
    made
  }
})

# Starts the default instance with `python`: the test interpreter, or the
# venv (skipped when it cannot be made).
local_values_python <- function(plain, env = parent.frame()) {
  local_module(env)
  if (plain) {
    python <- plain_python()
    skip_if_not(file.exists(python), "no venv of the test interpreter (python3-venv)")
    py_set_default_exec(python)
  }
  utils::capture.output(py_exec_code("pass"))
  has <- py_eval("__import__('importlib.util').util.find_spec('pandas') is not None")
  expect_identical(has, !plain)
  invisible(NULL)
}

when <- as.POSIXct("2024-01-02 03:04:05.25", tz = "Europe/Berlin")

# R value, a Python condition on x that must hold, and what comes back when
# it is not the value itself. Where NumPy and pandas change the answer,
# `py` and `back` hold both: c(numpy = ..., plain = ...) or
# list(numpy = ..., plain = ...).
r_cases <- list(
  null = list(NULL, "x is None"),
  true = list(TRUE, "x is True"),
  logical_na = list(NA, "x is None", back = NULL),
  logicals = list(c(TRUE, NA, FALSE), "x == [True, None, False]"),
  integer = list(7L, "type(x) is int and x == 7"),
  integers = list(c(1L, NA, .Machine$integer.max), "x == [1, None, 2**31 - 1]"),
  double = list(1, "type(x) is float and x == 1.0"),
  doubles = list(c(0.1 + 0.2, 5e-324, -0, 1e308), "x == [0.1 + 0.2, 5e-324, -0.0, 1e308]"),
  specials = list(c(NA, NaN, Inf, -Inf),
                  "x[0] is None and x[1] != x[1] and x[2] == float('inf') and x[3] == -x[2]"),
  complex = list(c(1 + 2i, NA), "x == [1+2j, None]"),
  string = list("h\u00e9 \u20ac \U0001F600", "x == 'h\\u00e9 \\u20ac \\U0001F600'"),
  strings = list(c("a", NA, "", "quote ' \" \\"), "x == ['a', None, '', 'quote \\' \" \\\\']"),
  raw = list(as.raw(c(0, 1, 0, 255)), "x == b'\\x00\\x01\\x00\\xff'"),
  empty_strings = list(character(0), "x == []", back = list()),
  boxed = list(I(5L), "x == [5]", back = 5L),
  boxed_string = list(I("a"), "x == ['a']", back = "a"),
  named_vector = list(c(a = 1.5, b = 2.5), "x == {'a': 1.5, 'b': 2.5}", back = list(a = 1.5, b = 2.5)),
  # A Python list of one kind of scalar (None allowed) comes back a vector.
  list = list(list(1L, "b", list(2.5, NULL)), "x == [1, 'b', [2.5, None]]",
              back = list(1L, "b", c(2.5, NA))),
  named_list = list(list(a = 1L, b = list(c = "d")), "x == {'a': 1, 'b': {'c': 'd'}}"),
  empty_list = list(list(), "x == []"),
  empty_named = list(stats::setNames(list(), character(0)), "x == {}"),
  matrix = list(matrix(1:6, nrow = 2),
                c(numpy = "x.shape == (2, 3) and x[1, 2] == 6", plain = "x == [[1, 3, 5], [2, 4, 6]]"),
                back = list(numpy = matrix(1:6, nrow = 2), plain = list(c(1L, 3L, 5L), c(2L, 4L, 6L)))),
  # NumPy has no NA for doubles: it becomes NaN.
  matrix_na = list(matrix(c(1.5, NA), nrow = 1),
                   c(numpy = "x.shape == (1, 2) and x[0, 1] != x[0, 1]", plain = "x == [[1.5, None]]"),
                   back = list(numpy = matrix(c(1.5, NaN), nrow = 1), plain = list(c(1.5, NA)))),
  array = list(array(1:8, c(2, 2, 2)),
               c(numpy = "x.shape == (2, 2, 2) and x[1, 0, 1] == 6",
                 plain = "x == [[[1, 5], [3, 7]], [[2, 6], [4, 8]]]"),
               back = list(numpy = array(1:8, c(2, 2, 2)),
                           plain = list(list(c(1L, 5L), c(3L, 7L)), list(c(2L, 6L), c(4L, 8L))))),
  # Unused levels and order survive with pandas; without, the labels go.
  factor = list(factor(c("b", NA, "b"), levels = c("a", "b", "z")),
                c(numpy = "list(x.categories) == ['a', 'b', 'z'] and list(x.codes) == [1, -1, 1]",
                  plain = "x == ['b', None, 'b']"),
                back = list(numpy = factor(c("b", NA, "b"), levels = c("a", "b", "z")),
                            plain = c("b", NA, "b"))),
  ordered = list(factor(c("lo", "hi"), levels = c("lo", "hi"), ordered = TRUE),
                 c(numpy = "x.ordered and list(x.categories) == ['lo', 'hi']",
                   plain = "x == ['lo', 'hi']"),
                 back = list(numpy = factor(c("lo", "hi"), levels = c("lo", "hi"), ordered = TRUE),
                             plain = c("lo", "hi"))),
  # A factor with no levels (factor(NA)): an empty Categorical with a
  # missing value, alone and as a column.
  factor_no_levels = list(factor(NA),
                          c(numpy = "len(x.categories) == 0 and list(x.codes) == [-1]",
                            plain = "x == [None]"),
                          back = list(numpy = factor(NA), plain = list(NULL))),
  frame_factor_no_levels = list(data.frame(f = factor(c(NA, NA))),
                                c(numpy = "len(x['f'].cat.categories) == 0 and x['f'].isna().all()",
                                  plain = "x == {'f': [None, None]}"),
                                back = list(numpy = data.frame(f = factor(c(NA, NA))),
                                            plain = list(f = list(NULL, NULL)))),
  date = list(as.Date("2024-02-29"), "x == __import__('datetime').date(2024, 2, 29)"),
  dates = list(as.Date(c("1969-12-31", NA)), "x == [__import__('datetime').date(1969, 12, 31), None]"),
  integer_date = list(structure(19782L, class = "Date"), "x == __import__('datetime').date(2024, 2, 29)",
                      back = as.Date("2024-02-29")),
  datetime = list(when, paste("x.utcoffset().total_seconds() == 3600 and x.microsecond == 250000",
                              "and str(x.tzinfo) == 'Europe/Berlin'")),
  datetime_utc = list(as.POSIXct(c(0.5, NA), origin = "1970-01-01", tz = "UTC"),
                      "x[0].timestamp() == 0.5 and x[1] is None"),
  posixlt = list(as.POSIXlt("2024-01-02 12:34:05", tz = "Asia/Kolkata"),
                 "str(x.tzinfo) == 'Asia/Kolkata' and x.hour == 12",
                 back = as.POSIXct("2024-01-02 12:34:05", tz = "Asia/Kolkata")),
  frame = list(data.frame(n = c(1.5, NA), i = c(1L, NA), s = c("x", NA), l = c(TRUE, NA),
                          f = factor(c("u", NA), levels = c("u", "w"))),
               c(numpy = "list(x.columns) == ['n', 'i', 's', 'l', 'f'] and str(x['i'].dtype) == 'Int32'",
                 plain = "x == {'n': [1.5, None], 'i': [1, None], 's': ['x', None], 'l': [True, None], 'f': ['u', None]}"),
               back = list(numpy = data.frame(n = c(1.5, NA), i = c(1L, NA), s = c("x", NA), l = c(TRUE, NA),
                                              f = factor(c("u", NA), levels = c("u", "w"))),
                           plain = list(n = c(1.5, NA), i = c(1L, NA), s = c("x", NA), l = c(TRUE, NA),
                                        f = c("u", NA)))),
  frame_row_names = list(data.frame(a = 1:2, row.names = c("r1", "r2")),
                         c(numpy = "list(x.index) == ['r1', 'r2']", plain = "x == {'a': [1, 2]}"),
                         back = list(numpy = data.frame(a = 1:2, row.names = c("r1", "r2")),
                                     plain = list(a = 1:2))),
  # Integer row names other than 1 to n travel as their text.
  frame_subset = list(data.frame(a = c(1.5, 2.5, 3.5))[2:3, , drop = FALSE],
                      c(numpy = "list(x.index) == ['2', '3']", plain = "x == {'a': [2.5, 3.5]}"),
                      back = list(numpy = data.frame(a = c(2.5, 3.5), row.names = c("2", "3")),
                                  plain = list(a = c(2.5, 3.5)))),
  all_na_columns = list(data.frame(d = c(NA_real_, NA), i = c(NA_integer_, NA), l = c(NA, NA)),
                        c(numpy = "x.shape == (2, 3)", plain = "x == {'d': [None, None], 'i': [None, None], 'l': [None, None]}"),
                        back = list(numpy = data.frame(d = c(NA_real_, NA), i = c(NA_integer_, NA), l = c(NA, NA)),
                                    plain = list(d = list(NULL, NULL), i = list(NULL, NULL), l = list(NULL, NULL)))),
  # A character column of only NA is pandas' string dtype, which comes back
  # character (an object column of None would come back logical).
  all_na_text = list(data.frame(s = c(NA_character_, NA), n = 1:2),
                     c(numpy = "str(x['s'].dtype) == 'string' and x['s'].isna().all()",
                       plain = "x == {'s': [None, None], 'n': [1, 2]}"),
                     back = list(numpy = data.frame(s = c(NA_character_, NA), n = 1:2),
                                 plain = list(s = list(NULL, NULL), n = 1:2))),
  # A Date column is one of datetime.date (None for NA), years 1 to 9999,
  # and comes back Date.
  frame_dates = list(data.frame(d = as.Date(c("2024-02-29", NA, "1500-06-01")), n = 1:3),
                     c(numpy = paste("str(x['d'].dtype) == 'object' and x['d'][1] is None and",
                                     "list(x['d'][[0, 2]]) == [__import__('datetime').date(2024, 2, 29),",
                                     "__import__('datetime').date(1500, 6, 1)]"),
                       plain = paste("x['d'] == [__import__('datetime').date(2024, 2, 29), None,",
                                     "__import__('datetime').date(1500, 6, 1)]")),
                     back = list(numpy = data.frame(d = as.Date(c("2024-02-29", NA, "1500-06-01")), n = 1:3),
                                 plain = list(d = as.Date(c("2024-02-29", NA, "1500-06-01")), n = 1:3))),
  zero_rows = list(data.frame(a = integer(0), b = numeric(0), f = factor(character(0), levels = "q"),
                              s = character(0)),
                   c(numpy = "x.shape == (0, 4) and str(x['a'].dtype) == 'int32'",
                     plain = "x == {'a': [], 'b': [], 'f': [], 's': []}"),
                   back = list(numpy = data.frame(a = integer(0), b = numeric(0),
                                                  f = factor(character(0), levels = "q"), s = character(0)),
                               plain = list(a = list(), b = list(), f = list(), s = list())))
)

pick <- function(x, plain) {
  if (is.list(x) && identical(names(x), c("numpy", "plain"))) return(x[[if (plain) "plain" else "numpy"]])
  if (is.character(x) && identical(names(x), c("numpy", "plain"))) return(x[[if (plain) "plain" else "numpy"]])
  x
}

# `send` binds x to the value: py_assign, or a Python function's global
# statement given the value as an argument of py_call.
assign_x <- function(value) py_assign("x", value)
call_keep_x <- function(value) py_call("keep_x", value)
keep_x_code <- "def keep_x(value):\n    global x\n    x = value"

check_r_cases <- function(plain, send = assign_x) {
  for (label in names(r_cases)) {
    case <- r_cases[[label]]
    send(case[[1]])
    rl_expect_python(pick(case[[2]], plain), info = label)
    expected <- if ("back" %in% names(case)) pick(case[["back"]], plain) else case[[1]]
    expect_identical(py_get_var("x", convert = TRUE), expected, info = label)
  }
}

test_that("every R value maps to its Python value and back, with NumPy and pandas", {
  local_values_python(plain = FALSE)
  check_r_cases(plain = FALSE)
})

# py_call sends plain arguments without R's preparations and every other
# one with them (POSIXlt as POSIXct, the modules looked for): each value
# arrives as py_assign sends it.
test_that("every R value maps to the same Python value as an argument of py_call", {
  for (plain in c(FALSE, TRUE)) {
    local_values_python(plain = plain)
    py_exec_code(keep_x_code)
    warned <- 0L
    withCallingHandlers(check_r_cases(plain = plain, send = call_keep_x),
                        tarnvel_warning = function(w) {
                          warned <<- warned + 1L
                          invokeRestart("muffleWarning")
                        })
    expect_identical(warned, if (plain) 2L else 0L)
    py_close()
  }
})

test_that("every R value maps to its Python value and back, without NumPy and pandas", {
  local_values_python(plain = TRUE)
  # The venv lacks both modules: the first matrix and the first frame or
  # factor each warn once (test-fallback-warning.R tests the warning).
  warned <- character(0)
  withCallingHandlers(check_r_cases(plain = TRUE), tarnvel_warning = function(w) {
    warned <<- c(warned, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  expect_length(warned, 2L)
})

# Python expression (after `import datetime, zoneinfo`, and numpy as np and
# pandas as pd where `needs` says so) and the R value it becomes.
python_cases <- list(
  list("None", NULL),
  list("True", TRUE),
  list("2**31 - 1", .Machine$integer.max),
  # Beyond 32 bits an int is a double; -2**31 is R's NA, so a double too.
  list("-2**31", -2^31),
  list("2**40", 2^40),
  list("[1, 2**40, None]", c(1, 2^40, NA)),
  list("[1, 2.5]", c(1, 2.5)),
  list("float('nan')", NaN),
  list("(1.5, None)", c(1.5, NA)),
  list("'caf\\u00e9'", "caf\u00e9"),
  # A lone surrogate has no UTF-8 form: each becomes U+FFFD.
  list("'a\\udcffb'", "a\ufffdb"),
  list("['\\ud800', b'\\xe9'.decode('utf-8', 'surrogateescape')]", c("\ufffd", "\ufffd")),
  list("bytes(range(256))", as.raw(0:255)),
  list("bytearray(b'a\\x00b')", as.raw(c(0x61, 0, 0x62))),
  list("[]", list()),
  list("[1, 'a']", list(1L, "a")),
  list("{'k': [True, None], 'n': {}}", list(k = c(TRUE, NA), n = stats::setNames(list(), character(0)))),
  list("datetime.date(2024, 2, 29)", as.Date("2024-02-29")),
  list("datetime.datetime(2024, 1, 2, 3, 4, 5, 250000, tzinfo=zoneinfo.ZoneInfo('Europe/Berlin'))", when),
  list("datetime.datetime(2024, 1, 2, tzinfo=datetime.timezone.utc)",
       as.POSIXct("2024-01-02", tz = "UTC")),
  list("np.array([1.5, np.nan])", c(1.5, NaN), needs = TRUE),
  # NaT among date-times is NA; a sparse column goes as its dense values.
  list("[pd.NaT, datetime.datetime(2024, 1, 2, tzinfo=datetime.timezone.utc)]",
       as.POSIXct(c(NA, "2024-01-02"), tz = "UTC"), needs = TRUE),
  list("pd.DataFrame({'s': pd.arrays.SparseArray([0.0, 1.5, 0.0])})",
       data.frame(s = c(0, 1.5, 0)), needs = TRUE),
  list("np.int64(7)", 7L, needs = TRUE),
  list("np.arange(6, dtype='int32').reshape(2, 3)", matrix(c(0L, 3L, 1L, 4L, 2L, 5L), nrow = 2), needs = TRUE),
  list("np.array(['2024-02-29', 'NaT'], dtype='datetime64[D]')", as.Date(c("2024-02-29", NA)), needs = TRUE),
  list("pd.Series([1, pd.NA], dtype='Int64')", c(1L, NA), needs = TRUE),
  list("pd.Series(['a', pd.NA], dtype='string')", c("a", NA), needs = TRUE),
  # A series keeps an index other than 0 to n - 1 as names.
  list("pd.Series(['x', 'y', 'x']).value_counts()", c(x = 2L, y = 1L), needs = TRUE),
  list("pd.DataFrame({'k': [1, 1, 2], 'v': [1.0, 3.0, 5.0]}).groupby('k')['v'].mean()",
       c(`1` = 2, `2` = 5), needs = TRUE),
  # Extension arrays are vectors with NA.
  list("pd.array([1, None, 3], dtype='Int64')", c(1L, NA, 3L), needs = TRUE),
  list("pd.array([True, None], dtype='boolean')", c(TRUE, NA), needs = TRUE),
  list("pd.array(['a', None], dtype='string')", c("a", NA), needs = TRUE),
  list("pd.array([1.5, None], dtype='Float64')", c(1.5, NA), needs = TRUE),
  list("pd.Categorical(['b', None], categories=['a', 'b', 'c'], ordered=True)",
       factor(c("b", NA), levels = c("a", "b", "c"), ordered = TRUE), needs = TRUE),
  # In a frame NaN, pd.NA and NaT are all NA; a non-default index is the row
  # names.
  list("pd.DataFrame({'x': [1.0, np.nan], 'n': pd.array([pd.NA, 2], dtype='Int32'),
                      't': pd.to_datetime(['2024-01-02', None]).tz_localize('UTC')}, index=['a', 'b'])",
       data.frame(x = c(1, NA), n = c(NA, 2L),
                  t = as.POSIXct(c("2024-01-02", NA), tz = "UTC"), row.names = c("a", "b")),
       needs = TRUE),
  list("pd.DataFrame({'a': pd.Series([], dtype='int32'), 'b': pd.Series([], dtype='float64')})",
       data.frame(a = integer(0), b = numeric(0)), needs = TRUE),
  list("pd.DataFrame({'d': [np.nan, np.nan], 'b': pd.array([None, None], dtype='boolean')})",
       data.frame(d = c(NA_real_, NA), b = c(NA, NA)), needs = TRUE)
)

check_python_cases <- function(plain) {
  py_exec_code("import datetime, zoneinfo")
  if (!plain) py_exec_code("import numpy as np, pandas as pd")
  for (case in python_cases) {
    if (isTRUE(case$needs) && plain) next
    got <- py_eval(case[[1]])
    expect_identical(got, case[[2]], info = case[[1]])
    if (is.character(got)) expect_true(all(validUTF8(got)), info = case[[1]])
  }
}

test_that("Python values become the documented R values, with NumPy and pandas", {
  local_values_python(plain = FALSE)
  check_python_cases(plain = FALSE)
})

test_that("Python values become the documented R values, without NumPy and pandas", {
  local_values_python(plain = TRUE)
  check_python_cases(plain = TRUE)
})

test_that("an int a double cannot hold exactly comes with a warning, and a value without R form as a reference", {
  rl_local_python()
  expect_warning(big <- py_eval("2**53 + 1"), "9007199254740993", class = "tarnvel_warning")
  expect_identical(big, 2^53)
  expect_silent(py_eval("2**53"))
  py_exec_code("class Thing:\n    def __str__(self):\n        return 'a thing'\nthing = Thing()")
  got <- py_get_var("thing", convert = TRUE)
  expect_s3_class(got, "tarnvel_ref")
  expect_identical(py_str(got), "a thing")
  expect_true(py_call("isinstance", got, py_eval("Thing")))
  set <- py_eval("[{1}, 2]")
  expect_s3_class(set[[1]], "tarnvel_ref")
  expect_identical(py_repr(set[[1]]), "{1}")
  expect_identical(set[[2]], 2L)
})

test_that("json = TRUE is convert = TRUE, the text form stays the text form, and py_eval(convert = FALSE) is a reference", {
  rl_local_python()
  py_exec_code("v = {'a': [1, None], 'b': 'caf\\u00e9'}")
  expect_identical(py_get_var("v", json = TRUE), list(a = c(1L, NA), b = "caf\u00e9"))
  expect_identical(py_get_var("v", json = TRUE), py_get_var("v", convert = TRUE))
  text <- "{\"a\": [1, null], \"b\": \"caf\\u00e9\"}"
  expect_identical(py_get_var("v"), text)
  v <- py_eval("v", convert = FALSE)
  expect_s3_class(v, "tarnvel_ref")
  expect_identical(py_to_r(v), py_get_var("v", convert = TRUE))
  py_exec_code("s = 'plain \\u00e9'")
  expect_identical(py_str(py_eval("s", convert = FALSE)), py_get_var("s"))
})

test_that("values with no form in the format are refused with where they are, and nothing is sent", {
  rl_local_python()
  pid <- child_pid()
  setClass("TarnvelTestS4", representation(x = "numeric"))
  defer_to(removeClass("TarnvelTestS4"))
  bytes <- "caf\xe9"
  Encoding(bytes) <- "bytes"
  not_utf8 <- "\xed\xa0\x80"  # a surrogate's UTF-8 form
  Encoding(not_utf8) <- "UTF-8"
  cases <- list(
    list(mean, "value", "a closure"),
    list(new.env(), "value", "an environment"),
    list(quote(x), "value", "a symbol"),
    list(quote(f(x)), "value", "a language"),
    list(list(a = 1, b = list(2, sum)), "value$b[[2]]", "a builtin"),
    list(list(1, list(k = globalenv())), "value[[2]]$k", "an environment"),
    list(data.frame(a = 1:2, l = I(list(1, 2))), "value$l", "a list column"),
    list(new("TarnvelTestS4", x = 1), "value", "an object of class TarnvelTestS4"),
    list(list(x = c("ok", bytes)), "value$x", "bytes"),
    list(factor(c("a", NA), exclude = NULL), "value", "NA among its levels"),
    # Bytes that are not UTF-8 in a string declared UTF-8 or native (this
    # session's native encoding is UTF-8): refused, never sent as they are
    # nor with R's "<ff>" escapes.
    list(list(a = list("ok", "a\xffb")), "value$a[[2]]",
         "element 1 is not valid UTF-8 (byte 0xFF at offset 1)"),
    list(c("ok", not_utf8), "value", "element 2 is not valid UTF-8 (byte 0xED at offset 0)"),
    list(list(k = stats::setNames(1:2, c("a", "\xc3"))), "value$k",
         "element 2 is not valid UTF-8 (byte 0xC3 at offset 0)"),
    list(data.frame(t = .POSIXct(0, tz = "a\xffb")), "value$t",
         "its time zone is not valid UTF-8")
  )
  for (case in cases) {
    label <- case[[3]]
    err <- tryCatch(py_assign("x", case[[1]]), error = identity)
    expect_s3_class(err, "error")
    expect_false(inherits(err, "tarnvel_error"), info = label)
    expect_match(conditionMessage(err), sprintf("cannot send %s to Python: ", case[[2]]),
                 fixed = TRUE, info = label)
    expect_match(conditionMessage(err), label, fixed = TRUE, info = label)
  }
  # Text in other encodings goes as its UTF-8.
  latin <- "caf\xe9"
  Encoding(latin) <- "latin1"
  py_assign("x", c(latin, "\u00e9t\u00e9", "plain"))
  rl_expect_python("x == ['caf\\u00e9', '\\u00e9t\\u00e9', 'plain']")
  py_exec_code("del x")
  err <- tryCatch(py_call("print", 1, key = mean), error = identity)
  expect_match(conditionMessage(err), "cannot send args$key to Python: a closure", fixed = TRUE)
  # Nothing reached the instance, which goes on as before.
  rl_expect_python("'x' not in globals()")
  expect_identical(child_pid(), pid)
  py_assign("x", 1L)
  expect_identical(py_get_var("x", convert = TRUE), 1L)
})

test_that("a time zone the worker's Python does not know is an error naming it, not UTC", {
  rl_local_python()
  for (value in list(.POSIXct(0, tz = "Mars/Olympus"),
                     data.frame(t = .POSIXct(c(0, 1), tz = "Mars/Olympus")))) {
    err <- tryCatch(py_assign("x", value), error = identity)
    expect_s3_class(err, "tarnvel_python_error")
    expect_identical(conditionMessage(err),
                     "ValueError: the time zone 'Mars/Olympus' is not one this Python knows")
  }
  rl_expect_python("'x' not in globals()")
  py_assign("x", .POSIXct(0, tz = "America/Argentina/Buenos_Aires"))
  rl_expect_python("x.hour == 21 and x.tzinfo.key == 'America/Argentina/Buenos_Aires'")
})

test_that("a self-referencing list is refused with its place named once", {
  rl_local_python()
  py_exec_code("a = [1]\na.append(a)")
  err <- tryCatch(py_get_var("a", convert = TRUE), error = identity)
  expect_s3_class(err, "tarnvel_python_error")
  expect_identical(conditionMessage(err), paste(
    "ValueError: a[1] is a itself, which holds itself 1 level down:",
    "nested deeper than 512 levels"))
})

test_that("values nest 512 levels deep, and a deeper one is refused before it is sent", {
  rl_local_python()
  nest <- function(depth) {
    value <- 1L
    for (i in seq_len(depth - 1L)) value <- list(a = value)
    value
  }
  py_assign("x", nest(512))
  expect_identical(py_get_var("x", convert = TRUE), nest(512))
  err <- tryCatch(py_assign("y", nest(513)), error = identity)
  expect_match(conditionMessage(err), "nests deeper than 512 levels", fixed = TRUE)
  rl_expect_python("'y' not in globals()")
})

test_that("values built in Python nest 512 levels deep, and a deeper one is refused by the worker", {
  rl_local_python()
  # Each dict is one level and its innermost value the 512th; a list of
  # one int is a vector, so the innermost of nest(513, list) is level 512.
  py_exec_code(paste(sep = "\n",
    "def nest(n, kind):",
    "    v = 1",
    "    for _ in range(n - 1):",
    "        v = {'a': v} if kind == 'dict' else [v]",
    "    return v"))
  depth <- function(x) if (is.list(x)) 1L + depth(x[[1L]]) else 1L
  deep_dict <- py_eval("nest(512, 'dict')")
  expect_identical(depth(deep_dict), 512L)
  expect_identical(deep_dict[[c(rep("a", 511))]], 1L)
  expect_identical(depth(py_eval("nest(513, 'list')")), 512L)
  for (expr in c("nest(513, 'dict')", "nest(514, 'list')")) {
    err <- tryCatch(py_eval(expr), error = identity)
    expect_s3_class(err, "tarnvel_error")
    expect_match(conditionMessage(err), "nested deeper than 512 levels", fixed = TRUE, info = expr)
  }
  # The value sent back and forth keeps its depth; the instance goes on.
  py_exec_code("d = nest(512, 'dict')")
  py_assign("e", py_get_var("d", convert = TRUE))
  rl_expect_python("e == d")
  expect_identical(py_eval("1 + 1"), 2L)
})

test_that("R objects under construction survive a garbage collection at every allocation", {
  local_values_python(plain = FALSE)
  # Deep enough that the sink makes room for more frames while a list, a
  # dict's names, an array's extents and a frame's columns are being
  # built; gctorture() collects at every allocation, so an object not yet
  # held anywhere is lost (this crashed R before).
  py_exec_code(paste(sep = "\n",
    "import numpy, pandas",
    "def nest(n):",
    "    v = 0.5",
    "    for i in range(n):",
    "        v = [v] + [float(i)] * 63",
    "    return v",
    "def mixed(n):",
    "    v = pandas.DataFrame({'x': [1.5, 2.5], 'f': pandas.Categorical(['a', 'b'])})",
    "    for i in range(n):",
    "        v = {'k': v, 'm': numpy.arange(6.0).reshape(2, 3)}",
    "    return v",
    "lists, dicts = nest(24), mixed(24)",
    # Strings, dates and date-times, alone and as columns, each a
    # classed object or a CHARSXP the sink makes.
    "import datetime, zoneinfo",
    "berlin = zoneinfo.ZoneInfo('Europe/Berlin')",
    "texts = ['a', '\\u00e9t\\u00e9', None, ''] * 8",
    "days = [datetime.date(2024, 2, 29), None]",
    "times = [datetime.datetime(2024, 1, 2, 3, 4, 5, tzinfo=berlin), None]",
    "timed = [{'s': texts, 'd': days, 't': times, 'one': times[0], 'day': days[0],",
    "          'f': pandas.DataFrame({'d': days, 't': pandas.to_datetime(times, utc=True),",
    "                                 's': ['x', 'y']}, index=['r1', 'r2'])}",
    "         for _ in range(8)]"))
  names <- c("lists", "dicts", "texts", "timed")
  fetch <- function() lapply(names, py_get_var, convert = TRUE)
  expected <- fetch()
  gctorture(TRUE)
  got <- fetch()
  gctorture(FALSE)
  expect_identical(got, expected)
  expect_identical(dim(got[[2]]$m), c(2L, 3L))
  expect_identical(got[[3]][1:4], c("a", "\u00e9t\u00e9", NA, ""))
  expect_identical(got[[4]][[8]]$one, as.POSIXct("2024-01-02 03:04:05", tz = "Europe/Berlin"))
  expect_identical(got[[4]][[8]]$d, as.Date(c("2024-02-29", NA)))
  expect_identical(rownames(got[[4]][[8]]$f), c("r1", "r2"))
})

test_that("py_call passes positional and keyword arguments and converts the result", {
  rl_local_python()
  py_exec_code("def f(a, b=0, *rest, **kw):\n    return {'a': a, 'b': b, 'rest': list(rest), 'kw': kw}")
  expect_identical(py_call("f", 1L), list(a = 1L, b = 0L, rest = list(), kw = stats::setNames(list(), character(0))))
  got <- py_call("f", "x", 2.5, TRUE, k = c(1L, NA))
  expect_identical(got, list(a = "x", b = 2.5, rest = TRUE, kw = list(k = c(1L, NA))))
  expect_identical(py_call("f", b = 3L, a = NULL)[c("a", "b")], list(a = NULL, b = 3L))
  # Dotted names: builtins, modules, attributes.
  expect_identical(py_call("len", letters), 26L)
  expect_identical(py_call("math.floor", 2.7), 2L)
  expect_identical(py_call("os.path.join", "a", "b"), "a/b")
  err <- tryCatch(py_call("f"), tarnvel_python_error = identity)
  expect_identical(err$type, "TypeError")
  err <- tryCatch(py_call("no_such_thing", 1), tarnvel_error = identity)
  expect_s3_class(err, "tarnvel_python_error")
})

test_that("py_eval evaluates in the instance's namespace and reports Python's errors", {
  rl_local_python(c("", "other"))
  py_exec_code("base = 40")
  expect_identical(py_eval("base + 2"), 42L)
  err <- tryCatch(py_eval("base", instance = "other"), tarnvel_python_error = identity)
  expect_identical(conditionMessage(err), "NameError: name 'base' is not defined")
  err <- tryCatch(py_eval("1 +"), tarnvel_python_error = identity)
  expect_identical(err$type, "SyntaxError")
  # A statement is not an expression.
  expect_s3_class(tryCatch(py_eval("z = 1"), error = identity), "tarnvel_python_error")
  expect_identical(py_eval("base"), 40L)
})

# A stand-in child that greets, answers every command but the value ones
# with success, and answers "get value" of a name with the bytes listed for
# it in `replies`.
value_reply_child <- function(replies, env = parent.frame()) {
  entries <- vapply(names(replies), function(name) {
    sprintf("%s: bytes([%s])", encodeString(name, quote = "'"),
            paste(as.integer(replies[[name]]), collapse = ", "))
  }, "")
  fake_child(c(
    "import os, sys",
    "fd = int(sys.argv[-1], 16)",
    sprintf("replies = {%s}", paste(entries, collapse = ", ")),
    "os.write(fd, b'TARNVEL\\n')",
    "read = sys.stdin.buffer",
    "while True:",
    "    line = read.readline()",
    "    if not line:",
    "        break",
    "    code, length = line.split(b',')",
    "    payload = read.read(int(length))",
    "    body = replies[payload.decode()] if code == b'6' else b''",
    "    os.write(fd, b'0,%d\\n' % len(body) + body)"
  ), env)
}

u64 <- function(x) writeBin(c(as.integer(x), 0L), raw(), size = 4, endian = "little")
u32 <- function(x) writeBin(as.integer(x), raw(), size = 4, endian = "little")

test_that("a reply that breaks the format fails the request and leaves the instance usable", {
  local_module()
  int7 <- c(as.raw(1), as.raw(2), u64(1), u32(7), u64(0))
  py_init(value_reply_child(list(
    good = c(int7, u32(0)),
    warned = c(int7, u32(1), u64(7), charToRaw("careful")),
    unknown_tag = c(as.raw(1), as.raw(0x55), u32(0)),
    cut = c(as.raw(1), as.raw(3), u64(2), writeBin(1.5, raw(), endian = "little")),
    version = c(as.raw(2), as.raw(0), u32(0)),
    trailing = c(int7, u32(0), as.raw(0)),
    # Valid in the format's layout, but no R object R would build.
    not_utf8 = c(as.raw(1), as.raw(5), u64(2), u64(4), charToRaw("a"), as.raw(0), as.raw(0xff),
                 charToRaw("b"), u64(0), u32(0)),
    levels_repeat = c(as.raw(1), as.raw(0x0A), as.raw(0), as.raw(5), u64(2), u64(3), charToRaw("a"),
                      as.raw(0), charToRaw("a"), u64(0), as.raw(2), u64(1), u32(1), u64(0), u32(0)),
    row_names_repeat = c(as.raw(1), as.raw(0x0D), u64(1), u64(2), as.raw(5), u64(1), u64(1),
                         charToRaw("x"), u64(0), as.raw(6), u64(2), charToRaw("ab"), as.raw(1),
                         as.raw(5), u64(2), u64(3), charToRaw("r"), as.raw(0), charToRaw("r"),
                         u64(0), u32(0)),
    zone = c(as.raw(1), as.raw(0x0C), u64(7), charToRaw("UTC; rm"), as.raw(3), u64(0), u64(0), u32(0)),
    # Valid in the format, but larger than R's arrays can be.
    wide = c(as.raw(1), as.raw(9), u32(2), u64(0), writeBin(c(0L, 1L), raw(), size = 4, endian = "little"),
             as.raw(2), u64(0), u64(0), u32(0))
  )))
  quietly(py_exec_code("pass"))
  expect_identical(py_get_var("good", convert = TRUE), 7L)
  expect_warning(got <- py_get_var("warned", convert = TRUE), "careful", class = "tarnvel_warning")
  expect_identical(got, 7L)
  refused <- c(not_utf8 = "STRING element 1 is not valid UTF-8",
               levels_repeat = "FACTOR levels repeat \"a\" at elements 0 and 1",
               row_names_repeat = "DATAFRAME row names repeat \"r\" at elements 0 and 1",
               zone = "DATETIME time zone \"UTC; rm\" is not a time zone name")
  for (name in c("unknown_tag", "cut", "version", "trailing", "wide", names(refused))) {
    err <- tryCatch(py_get_var(name, convert = TRUE), error = identity)
    expect_s3_class(err, "tarnvel_error")
    expect_false(inherits(err, "tarnvel_process_error"), info = name)
    expect_identical(err$kind, "bad_value", info = name)
    expect_match(conditionMessage(err), "^Received bad value from python process: .* at byte [0-9]+",
                 info = name)
    if (name %in% names(refused)) {
      expect_match(conditionMessage(err), refused[[name]], fixed = TRUE, info = name)
    }
    expect_identical(py_get_var("good", convert = TRUE), 7L, info = name)
  }
  expect_match(conditionMessage(tryCatch(py_get_var("wide", convert = TRUE), error = identity)),
               "larger than R allows", fixed = TRUE)
})

test_that("a value the format holds but pandas cannot is refused as out of range, not malformed", {
  local_values_python(plain = FALSE)
  late <- data.frame(t = as.POSIXct("2300-01-01", tz = "UTC"))
  err <- expect_error(py_assign("x", late), class = "tarnvel_python_error")
  expect_identical(err$type, "ValueError")
  expect_match(conditionMessage(err), "cannot be held in Python: a DATETIME outside pandas' range of years 1677 to 2262",
               fixed = TRUE)
  expect_no_match(conditionMessage(err), "malformed", fixed = TRUE)
  # Alone, a time after 2262 is a datetime.datetime, which holds it.
  py_assign("x", late$t)
  expect_identical(py_eval("x.year"), 2300L)
})

test_that("every naive time form is local wall-clock time, in a zone with summer time", {
  skip_without_python()
  child <- run_r_child(function() {
    invisible(capture.output(py_exec_code("import datetime, numpy as np, pandas as pd")))
    forms <- c("datetime.datetime(2024, 1, 1, 12)", "pd.Timestamp('2024-01-01 12:00')",
               "np.datetime64('2024-01-01T12:00', 'ns')",
               "pd.Series(pd.to_datetime(['2024-01-01 12:00']))")
    for (i in seq_along(forms)) {
      got <- py_eval(forms[[i]])
      report(paste0("form", i), paste(format(got, "%Y-%m-%d %H:%M %Z"), attr(got, "tzone")))
    }
    frame <- py_eval("pd.DataFrame({'t': pd.to_datetime(['2024-07-01 12:00', None])})")
    report("frame", paste(format(frame$t, "%H:%M %Z"), collapse = ","))
    py_close()
  }, env = c(TZ = "America/New_York"), timeout = 120)
  expect_child_ok(child)
  # datetime, Timestamp, datetime64, Series: the same local time.
  for (key in paste0("form", 1:4)) {
    expect_identical(unname(child$reported[key]), "2024-01-01 12:00 EST ", info = key)
  }
  expect_identical(unname(child$reported["frame"]), "12:00 EDT,NA")
})
