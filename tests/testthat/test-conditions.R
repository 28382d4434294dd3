# Failed requests as "tarnvel_error" conditions: their fields, message and
# printed form, for Python errors, fetch errors and launch failures.

test_that("the message is the last non-empty line of the error text", {
  cases <- list(
    list("Traceback (most recent call last):\n  File \"<string>\", line 1, in <module>\nZeroDivisionError: division by zero",
         "ZeroDivisionError: division by zero"),
    list("first\nlast\n\n  \n", "last"),
    list("one\r\ntwo\r\n", "two"),
    list("Couldn't start process", "Couldn't start process"),
    list("", "Python request failed without an error text"),
    list("\n \n", "Python request failed without an error text")
  )
  for (case in cases) {
    condition <- Tarnvel:::tarnvel_error(case[[1]], "inst")
    expect_identical(conditionMessage(condition), case[[2]], info = case[[1]])
    expect_identical(condition$text, case[[1]])
    expect_identical(condition$instance, "inst")
  }
})

test_that("a Python exception is a tarnvel_error carrying the whole traceback", {
  rl_local_python(c("", "calc"))
  code <- "def f(d):\n    return 1 / d\nf(0)"
  for (instance in c("", "calc")) {
    caught <- tryCatch(py_exec_code(code, instance = instance),
                       tarnvel_error = identity)
    expect_identical(class(caught), c("tarnvel_error", "error", "condition"))
    expect_identical(conditionMessage(caught), "ZeroDivisionError: division by zero")
    expect_identical(caught$instance, instance)
    expect_match(caught$text, "^Traceback \\(most recent call last\\):\n")
    expect_match(caught$text, "line 2, in f\n", fixed = TRUE)
    expect_null(conditionCall(caught))
    # print() shows the instance and every line of the traceback.
    shown <- utils::capture.output(print(caught))
    expect_identical(shown[1], sprintf("<tarnvel_error in Python instance %s>",
                                       if (instance == "") "(default)" else instance))
    expect_identical(shown[-1], strsplit(caught$text, "\n", fixed = TRUE)[[1]])
    expect_identical(py_last_error(), caught)
  }
  # A generic error handler sees it too, with the same message.
  generic <- tryCatch(py_exec_code("raise KeyError('k')"), error = conditionMessage)
  expect_identical(generic, "KeyError: 'k'")
  expect_error(py_exec_code("1/0"), "^ZeroDivisionError: division by zero$",
               class = "tarnvel_error")
})

test_that("every kind of failed request signals the same class", {
  rl_local_python()
  py_exec_code("s = 'text'")
  calls <- list(quote(py_get_var("missing")), quote(py_get_var("missing", json = TRUE)),
                quote(py_exec_code("def (")), quote(py_assign("s", "\u00e9")))
  for (call in calls[1:3]) {
    caught <- tryCatch(eval(call), tarnvel_error = identity)
    expect_s3_class(caught, "tarnvel_error")
    expect_identical(caught$instance, "", info = deparse(call))
  }
  # A child that has gone makes py_assign and the JSON fetch fail alike.
  try(py_exec_code("import os; os._exit(3)"), silent = TRUE)
  for (call in calls[c(2, 4)]) {
    caught <- tryCatch(eval(call), tarnvel_error = identity)
    expect_s3_class(caught, "tarnvel_error")
    expect_identical(conditionMessage(caught), "Read error", info = deparse(call))
  }
})

test_that("a launch failure is a tarnvel_error naming the instance", {
  local_module(needs_python = FALSE)
  py_set_exec(file.path(tempdir(), "no-such-python"), instance = "ghost")
  first <- NULL
  output <- utils::capture.output(
    first <- tryCatch(py_exec_code("1", instance = "ghost"), tarnvel_error = identity)
  )
  expect_match(output, "identifier: ghost", fixed = TRUE, all = FALSE)
  expect_s3_class(first, "tarnvel_error")
  expect_identical(first$instance, "ghost")
  expect_identical(conditionMessage(first), "Couldn't start process")
  again <- tryCatch(py_get_var("x", instance = "ghost", json = TRUE), tarnvel_error = identity)
  expect_identical(conditionMessage(again),
                   "Already tried to start the python process and failed")
})

test_that("bad arguments are plain R errors, not tarnvel_errors", {
  local_module(needs_python = FALSE)
  calls <- list(
    quote(py_exec_code(NA_character_)),
    quote(py_exec_code("1", instance = 2)),
    quote(py_get_var(c("a", "b"))),
    quote(py_assign("1x", 1)),
    quote(py_assign("x", 1i))
  )
  for (call in calls) {
    caught <- tryCatch(eval(call), error = identity)
    expect_s3_class(caught, "error")
    expect_false(inherits(caught, "tarnvel_error"), info = deparse(call))
  }
})

test_that("in a locale that is not UTF-8, a condition names the instance as the caller gave it", {
  local_module()
  child <- run_r_child(quote({
    invisible(Sys.setlocale("LC_ALL", "C"))
    word <- "caf\u00e9"
    spellings <- list(utf8 = function(x) x,
                      latin1 = function(x) iconv(x, "UTF-8", "latin1"))
    # Both spellings name one instance: Python sees the same characters.
    invisible(capture.output(py_exec_code("shared = 'one instance'", instance = word)))
    report("shared", py_get_var("shared", instance = spellings$latin1(word)))
    # py_assign fails in Python only when the child has gone.
    gone <- paste(word, "gone")
    invisible(capture.output(try(py_exec_code("import os; os._exit(0)", instance = gone),
                                 silent = TRUE)))
    failing <- list(
      exec = list(word, function(id) py_exec_code("1/0", instance = id)),
      get = list(word, function(id) py_get_var("missing", instance = id)),
      json = list(word, function(id) py_get_var("missing", instance = id, json = TRUE)),
      assign = list(gone, function(id) py_assign("x", 1, instance = id))
    )
    for (spelling in names(spellings)) {
      for (request in names(failing)) {
        id <- spellings[[spelling]](failing[[request]][[1]])
        err <- tryCatch(failing[[request]][[2]](id), tarnvel_error = identity)
        report(paste(spelling, request), c(
          Encoding(id), Encoding(err$instance), identical(err$instance, id),
          identical(py_last_error()$instance, id)))
      }
    }
    py_close()
  }))
  expect_child_ok(child)
  expect_identical(unname(child$reported["shared"]), "one instance")
  for (spelling in c("UTF-8", "latin1")) {
    for (request in c("exec", "get", "json", "assign")) {
      key <- paste(if (spelling == "UTF-8") "utf8" else spelling, request)
      expect_identical(unname(child$reported[key]),
                       sprintf("%s | %s | TRUE | TRUE", spelling, spelling), info = key)
    }
  }
})
