# Requests: Python errors as R errors, the instance surviving them, the
# argument checks that keep bad input away from the module, and Python's own
# output on the console.

test_that("a Python exception becomes an R error carrying the traceback's last line", {
  local_module()
  cases <- list(
    list(code = "1/0", last = "ZeroDivisionError: division by zero",
         traceback = TRUE),
    list(code = "nope", last = "NameError: name 'nope' is not defined",
         traceback = TRUE),
    list(code = "def f(:\n    pass", last = "SyntaxError:", traceback = FALSE),
    list(code = "raise ValueError('caf\u00e9 \u20ac')",
         last = "ValueError: caf\u00e9 \u20ac", traceback = TRUE),
    list(code = "import sys\nsys.exit(4)", last = "SystemExit: 4", traceback = TRUE),
    list(code = "def inner():\n    {}['k']\ninner()", last = "KeyError: 'k'",
         traceback = TRUE)
  )
  quietly(py_exec_code("pass"))
  for (case in cases) {
    err <- expect_py_error(py_exec_code(case$code), case$last)
    expect_s3_class(err, "error")
    text <- error_text(err)
    lines <- strsplit(text, "\n", fixed = TRUE)[[1]]
    # The reported line is the last one, as Python prints it.
    expect_true(startsWith(lines[length(lines)], case$last), info = case$code)
    expect_identical(grepl("Traceback (most recent call last):", text, fixed = TRUE),
                     case$traceback, info = case$code)
    # The wrapper's own frames are not shown to the user.
    expect_false(grepl("pythonwrapperscript", text, fixed = TRUE), info = case$code)
  }
  # The syntax error names the offending line of the user's code.
  err <- expect_py_error(py_exec_code("ok = 1\nx = = 2"), "SyntaxError")
  expect_match(error_text(err), "line 2", fixed = TRUE)
})

test_that("an instance keeps working, and keeps its state, after errors", {
  local_module()
  quietly(py_exec_code("x = 1"))
  pid <- child_pid()

  # Statements before the failing one have run; a syntax error runs nothing.
  expect_py_error(py_exec_code("x = 2\n1/0\nx = 3"), "ZeroDivisionError: division by zero")
  expect_identical(py_get_var("x"), "2")
  expect_py_error(py_exec_code("x = 4\ndef ("), "SyntaxError")
  expect_identical(py_get_var("x"), "2")
  # SystemExit from user code ends the code, not the interpreter.
  expect_py_error(py_exec_code("raise SystemExit(0)"), "SystemExit")

  quietly(py_exec_code("x += 10"))
  expect_identical(py_get_var("x"), "12")
  expect_identical(child_pid(), pid)
})

test_that("each failure reports its own text whatever succeeded in between", {
  local_module()
  quietly(py_exec_code("a = 'value of a'", instance = "A"))
  quietly(py_exec_code("b = 'value of b'", instance = "B"))

  first <- expect_py_error(py_exec_code("1/0", instance = "A"),
                           "ZeroDivisionError: division by zero")
  # Successes on either instance return their values, not the error text.
  expect_identical(py_get_var("b", instance = "B"), "value of b")
  expect_identical(py_get_var("a", instance = "A"), "value of a")
  quietly(py_exec_code("c = 1", instance = "B"))

  # The next failures carry their own texts, not the earlier one.
  second <- expect_py_error(py_get_var("nope", instance = "B"),
                            "NameError: name 'nope' is not defined")
  expect_false(grepl("ZeroDivisionError", error_text(second), fixed = TRUE))
  third <- expect_py_error(py_exec_code("raise KeyError('x')", instance = "A"),
                           "KeyError: 'x'")
  expect_false(grepl("NameError", error_text(third), fixed = TRUE))
  # The error already handed to R is unchanged by what came later.
  expect_match(error_text(first), "ZeroDivisionError: division by zero", fixed = TRUE)
  expect_false(grepl("KeyError", error_text(first), fixed = TRUE))

  # A short value after a long error text comes back whole and alone.
  expect_py_error(py_exec_code(sprintf("raise ValueError('%s')", strrep("e", 5000)),
                               instance = "A"), strrep("e", 5000))
  expect_identical(py_get_var("b", instance = "B"), "value of b")
})

test_that("bad arguments raise an R error and reach no instance", {
  local_module()
  bad <- list(`NA` = NA_character_, `two strings` = c("a", "b"), number = 1,
              `NULL` = NULL)
  # Each call with the argument it checks; NULL is a valid instance, naming
  # the default one.
  calls <- list(
    list(arg = "code", null_ok = FALSE, call = function(x) py_exec_code(x)),
    list(arg = "name", null_ok = FALSE, call = function(x) py_get_var(x)),
    list(arg = "instance", null_ok = TRUE,
         call = function(x) py_exec_code("touched = 1", instance = x)),
    list(arg = "instance", null_ok = TRUE,
         call = function(x) py_get_var("touched", instance = x)),
    list(arg = "command", null_ok = FALSE, call = function(x) py_set_exec(x)),
    list(arg = "instance", null_ok = TRUE,
         call = function(x) py_set_exec("/nonexistent/python", instance = x)),
    list(arg = "command", null_ok = FALSE, call = function(x) py_set_default_exec(x)),
    list(arg = "path", null_ok = FALSE, call = function(x) py_init(x))
  )
  for (i in seq_along(calls)) {
    check <- calls[[i]]
    for (what in names(bad)) {
      if (check$null_ok && what == "NULL") next
      # Lines of code are code.
      if (check$arg == "code" && what == "two strings") next
      run <- run_captured(check$call(bad[[what]]))
      label <- sprintf("call %d, %s given %s", i, check$arg, what)
      expect_false(is.null(run$error), info = label)
      if (!is.null(run$error)) {
        expect_match(conditionMessage(run$error), check$arg, fixed = TRUE, info = label)
      }
      # Nothing started: no start-up line.
      expect_identical(run$output, character(0), info = label)
    }
  }
  # No setting changed and no instance was created or started: the first
  # real request starts the default instance with the test interpreter and
  # the installed script.
  run <- run_captured(py_exec_code("touched = 0"))
  expect_null(run$error)
  expect_identical(run$output, startup_line())
  for (id in c("NA", "a", "b", "1")) {
    run <- run_captured(py_get_var("touched", instance = id))
    expect_identical(run$output, startup_line(identifier = id), info = id)
  }
})

test_that("Python's prints reach R's console and leave requests alone", {
  local_module()
  child <- run_r_child(quote({
    out <- capture.output(py_exec_code("print('hello')"))
    report("startup", out)
    # Text that looks like protocol replies, on both of Python's streams.
    py_exec_code(paste0("import sys\nprint('0,5')\nprint('1,3\\nabc')\n",
                        "sys.stderr.write('2,0\\nto stderr\\n')\nx = 'after'"))
    report("value", py_get_var("x"))
    py_exec_code("print('caf\u00e9 ' * 3, end='')\nprint()\ny = 'still fine'")
    report("second", py_get_var("y"))
    py_close()
  }))
  expect_child_ok(child)
  out <- child$stdout
  # Captured with R's own output, after the start-up line.
  expect_identical(unname(child$reported["startup"]),
                   paste(startup_line(), "hello", sep = " | "))
  expect_identical(unname(child$reported["value"]), "after")
  expect_identical(unname(child$reported["second"]), "still fine")

  expect_false("hello" %in% out)
  # Python's output appears in order with the R side's.
  expect_true(all(c("0,5", "1,3", "abc") %in% out))
  expect_true(match("startup=", sub("=.*", "=", out)) < match("0,5", out))
  expect_true(match("value=after", out) > match("abc", out))
  expect_true(paste(rep("caf\u00e9 ", 3), collapse = "") %in% out)
  expect_true("to stderr" %in% child$stderr)
})
