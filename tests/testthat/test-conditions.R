# Failed requests as conditions: a tarnvel_python_error with the
# exception's type and message for Python exceptions, a
# tarnvel_process_error with the command and what the system and the child
# said for process faults; their fields, messages and printed form. The
# class follows the failure's kind, never its text.

python_error_class <- c("tarnvel_python_error", "tarnvel_error", "error", "condition")
process_error_class <- c("tarnvel_process_error", "tarnvel_error", "error", "condition")

# The last line of a text, as the traceback ends.
last_line <- function(text) {
  lines <- strsplit(text, "\n", fixed = TRUE)[[1]]
  lines[length(lines)]
}

test_that("a Python exception's message is its type and whole message, and text the whole traceback", {
  rl_local_python()
  cases <- list(
    plain = list("1 / 0", "ZeroDivisionError", "division by zero"),
    non_ascii = list("raise ValueError('caf\u00e9 \u2260 tea')", "ValueError", "caf\u00e9 \u2260 tea"),
    # Every line of the message, not its last one.
    multi_line = list("raise ValueError('line one\\nline two')", "ValueError", "line one\nline two"),
    empty = list("raise ValueError()", "ValueError", ""),
    keyboard = list("raise KeyboardInterrupt", "KeyboardInterrupt", ""),
    system_exit = list("import sys\nsys.exit('bye')", "SystemExit", "bye"),
    # File and line as str() of the exception gives them.
    syntax = list("x = = 1", "SyntaxError", "invalid syntax (<string>, line 1)"),
    # The module path, as the traceback spells the type.
    module_path = list("class Oops(Exception):\n    pass\nOops.__module__ = 'pkg.errors'\nraise Oops('bad thing')",
                       "pkg.errors.Oops", "bad thing"),
    # Bytes that are not UTF-8 and a zero character, spelt as escapes
    # rather than cutting or spoiling the text.
    not_utf8 = list("raise ValueError(b'caf\\xe9'.decode('utf-8', 'surrogateescape'))",
                    "ValueError", "caf\\udce9"),
    zero = list("raise ValueError('a\\x00b')", "ValueError", "a\\x00b")
  )
  py_exec_code("import sys\nv = sys.version_info >= (3, 11)")
  if (identical(py_get_var("v"), "true")) {
    # The traceback of a group ends in its frame art, not in a message.
    cases$group <- list("raise ExceptionGroup('two problems', [ValueError('a'), TypeError('b')])",
                        "ExceptionGroup", "two problems (2 sub-exceptions)")
  }
  for (name in names(cases)) {
    case <- cases[[name]]
    err <- tryCatch(py_exec_code(case[[1]]), error = identity)
    expected <- if (nzchar(case[[3]])) paste0(case[[2]], ": ", case[[3]]) else case[[2]]
    expect_identical(class(err), python_error_class, info = name)
    expect_identical(err$kind, "python_exception", info = name)
    expect_identical(conditionMessage(err), expected, info = name)
    expect_identical(err$type, case[[2]], info = name)
    expect_identical(err$traceback, err$text, info = name)
    expect_true(validUTF8(err$text) && validUTF8(conditionMessage(err)), info = name)
    expect_match(err$text, 'File "<string>", line', fixed = TRUE, info = name)
    expect_identical(err$instance, "", info = name)
    expect_null(conditionCall(err))
    if (!name %in% c("multi_line", "syntax", "group")) {
      expect_identical(last_line(err$text), expected, info = name)
    }
  }
  # The instance goes on with its variables.
  expect_identical(py_get_var("v"), "true")
})

test_that("an exception is shown whole by print() and kept by py_last_error(), for any instance", {
  rl_local_python(c("", "calc"))
  for (instance in c("", "calc")) {
    caught <- tryCatch(py_exec_code("def f(d):\n    return 1 / d\nf(0)", instance = instance),
                       tarnvel_error = identity)
    expect_identical(caught$instance, instance)
    expect_match(caught$text, "^Traceback \\(most recent call last\\):\n")
    expect_match(caught$text, "line 2, in f\n", fixed = TRUE)
    shown <- utils::capture.output(print(caught))
    expect_identical(shown[1], sprintf("<tarnvel_error in Python instance %s>",
                                       if (instance == "") "(default)" else instance))
    expect_identical(shown[-1], strsplit(caught$text, "\n", fixed = TRUE)[[1]])
    expect_identical(format(caught), shown)
    expect_identical(py_last_error(), caught)
  }
  # Uncaught, R shows the message; generic handlers see the same.
  expect_error(py_exec_code("raise KeyError('k')"), "^KeyError: 'k'$",
               class = "tarnvel_python_error")
  expect_identical(tryCatch(py_exec_code("raise KeyError('k')"), error = conditionMessage),
                   "KeyError: 'k'")
})

test_that("failed fetches and helper calls are Python errors with the same type and message", {
  rl_local_python()
  py_exec_code(paste(
    "class Bad:",
    "    def __str__(self):",
    "        raise RuntimeError('no text\\nfor you')",
    "bad = Bad()",
    "bads = [Bad()]", sep = "\n"))
  cases <- list(
    missing = list(quote(py_get_var("missing")), "NameError", "name 'missing' is not defined"),
    missing_json = list(quote(py_get_var("missing", json = TRUE)), "NameError",
                        "name 'missing' is not defined"),
    str = list(quote(py_get_var("bad")), "RuntimeError", "no text\nfor you"),
    # A value with no R form comes back as a reference; its str() raises.
    str_ref = list(quote(py_str(py_get_var("bads", json = TRUE)[[1]])), "RuntimeError",
                   "no text\nfor you"),
    # The R check bypassed: the worker refuses the name itself.
    assign = list(quote(Tarnvel:::value_result(.Call(Tarnvel:::C_py_assign_value, "1x", 1, ""), "")),
                  "ValueError", "not a Python identifier: '1x'")
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    err <- tryCatch(eval(case[[1]]), error = identity)
    expect_identical(class(err), python_error_class, info = name)
    expect_identical(err$kind, "python_exception", info = name)
    expect_identical(c(err$type, conditionMessage(err)),
                     c(case[[2]], paste0(case[[2]], ": ", case[[3]])), info = name)
    expect_identical(err$traceback, err$text, info = name)
  }
  # A fetch's traceback shows the user's __str__, not the worker.
  err <- tryCatch(py_str(py_get_var("bads", json = TRUE)[[1]]), error = identity)
  expect_match(err$text, "in __str__", fixed = TRUE)
  expect_no_match(err$text, "python/tarnvel/", fixed = TRUE)
})

# A failure as the module reports it (py_last_failure's list).
failure <- function(kind, text, type = "", message = "", command = "", reason = "",
                    exit = "", stderr = "") {
  list(kind = kind, text = text, type = type, message = message,
       traceback = if (kind == "python_exception") text else "", command = command,
       reason = reason, exit = exit, stderr = stderr, instance = "sent")
}

test_that("the condition's class and message follow the failure's kind, whatever its text says", {
  plain <- c("tarnvel_error", "error", "condition")
  too_long <- "Code too long: a request carries less than 2^31 bytes"
  bad_value <- "Received bad value from python process: unknown tag 0x55 at byte 1"
  cases <- list(
    list(failure("python_exception", "Traceback\n  File \"x\"\nmod.Err: went wrong\n", "mod.Err",
                 "went wrong"), python_error_class, "mod.Err: went wrong"),
    list(failure("python_exception", "KeyboardInterrupt", "KeyboardInterrupt"), python_error_class,
         "KeyboardInterrupt"),
    # No type found: the last line the module found, or a message of R's
    # own for an empty text.
    list(failure("python_exception", "it went\nwrong somehow\n", "", "wrong somehow"), plain,
         "wrong somehow"),
    list(failure("python_exception", ""), plain, "Python request failed without an error text"),
    # A child's text that reads like one of the module's stays the child's.
    list(failure("python_exception", "Read error", "", "Read error"), plain, "Read error"),
    list(failure("limit", too_long), plain, too_long),
    list(failure("out_of_memory", "Out of memory"), plain, "Out of memory"),
    list(failure("bad_value", bad_value), plain, bad_value),
    list(failure("stale_reference", "a reference to a Python builtins.object belongs to instance \"a\", not to the default instance: an object cannot leave its instance's Python"), plain,
         "a reference to a Python builtins.object belongs to instance \"a\", not to the default instance: an object cannot leave its instance's Python"),
    list(failure("stale_task", "The task's instance was closed while the task ran"), plain,
         "The task's instance was closed while the task ran"),
    # Texts worded otherwise than the module's keep the class of their kind
    # and the message the kind gives them.
    list(failure("child_ended", "The channel broke", command = "py", exit = "exit status 1"),
         process_error_class, "The channel broke: \"py\" exited with exit status 1"),
    list(failure("could_not_start", "Cannot launch", command = "py",
                 reason = "posix_spawnp: No such file or directory"),
         process_error_class, "Cannot launch: \"py\": No such file or directory"),
    list(failure("bad_greeting", "No hello", command = "py", exit = "exit status 2",
                 stderr = "first\nlast\n\n"),
         process_error_class, "No hello: \"py\" exited with exit status 2: last"),
    list(failure("start_failed_before", "Tried once", command = "py"), process_error_class,
         "Tried once: \"py\""),
    list(failure("protocol", "Odd reply: xyz", command = "py", exit = "killed by signal 9 (Killed)"),
         process_error_class, "Odd reply: xyz: \"py\" was killed by signal 9 (Killed)"),
    list(failure("interrupted", "Stopped it", command = "py", exit = "killed by signal 9 (Killed)"),
         process_error_class, "Stopped it")
  )
  for (case in cases) {
    info <- paste(case[[1]]$kind, case[[1]]$text)
    err <- Tarnvel:::failure_condition(case[[1]], "given")
    expect_identical(class(err), case[[2]], info = info)
    expect_identical(conditionMessage(err), case[[3]], info = info)
    expect_identical(c(err$kind, err$text, err$instance), c(case[[1]]$kind, case[[1]]$text, "given"),
                     info = info)
    if (inherits(err, "tarnvel_process_error")) {
      expect_identical(err$command, "py", info = info)
      expect_identical(err$exit, if (nzchar(case[[1]]$exit)) case[[1]]$exit else NA_character_,
                       info = info)
    }
  }
  # A value that cannot be sent is an ordinary R error, not a tarnvel_error.
  refused <- tryCatch(Tarnvel:::signal_tarnvel_error(
    failure("unsendable", "cannot send value to Python: a closure"), ""), error = identity)
  expect_identical(class(refused), c("simpleError", "error", "condition"))
  expect_identical(conditionMessage(refused), "cannot send value to Python: a closure")
  covered <- c(vapply(cases, function(case) case[[1]]$kind, ""), "unsendable")
  expect_setequal(covered, Tarnvel:::failure_kinds)
})

test_that("a reply that breaks the protocol is a process error of its kind", {
  local_module()
  py_init(fake_child(c(
    "import os, sys",
    "fd = int(sys.argv[-1], 16)",
    "os.write(fd, b'TARNVEL\\n')",
    "sys.stdin.buffer.readline()",
    "os.write(fd, b'hello\\n')",
    "sys.stdin.buffer.read()"
  )))
  err <- NULL
  utils::capture.output(err <- tryCatch(py_exec_code("x", "odd"), error = identity))
  expect_identical(class(err), process_error_class)
  expect_identical(err$kind, "protocol")
  expect_identical(err$text, "Internal error: bad result line: hello")
  # Nothing the child sends after such a line can be trusted, so it was
  # ended; the next request meets the ended child.
  killed <- "killed by signal 9 (Killed)"
  expect_identical(conditionMessage(err),
                   sprintf("Internal error: bad result line: hello: \"%s\" was %s",
                           test_python, killed))
  expect_identical(c(err$command, err$reason, err$exit), c(test_python, NA, killed))
  expect_identical(py_last_error(), err)
  expect_identical(py_instances()$state, "ended")
  later <- tryCatch(py_exec_code("x", "odd"), error = identity)
  expect_identical(c(later$kind, later$text, later$exit), c("child_ended", "Read error", killed))
})

test_that("a command that does not exist is a process error with the system's reason", {
  local_module(needs_python = FALSE)
  command <- file.path(tempdir(), "no-such-python")
  py_set_exec(command, instance = "ghost")
  first <- NULL
  output <- utils::capture.output(
    first <- tryCatch(py_exec_code("1", instance = "ghost"), error = identity)
  )
  expect_match(output, "identifier: ghost", fixed = TRUE, all = FALSE)
  expect_identical(class(first), process_error_class)
  expect_identical(first$kind, "could_not_start")
  expect_identical(first$text, "Couldn't start process")
  expect_identical(conditionMessage(first),
                   sprintf("Couldn't start process: \"%s\": No such file or directory", command))
  expect_identical(first$reason, "posix_spawnp: No such file or directory")
  expect_identical(c(first$command, first$instance), c(command, "ghost"))
  expect_identical(c(first$exit, first$stderr), c(NA_character_, NA_character_))
  expect_identical(py_last_error(), first)

  again <- tryCatch(py_get_var("x", instance = "ghost", json = TRUE), error = identity)
  expect_identical(class(again), process_error_class)
  expect_identical(again$kind, "start_failed_before")
  expect_identical(again$text, "Already tried to start the python process and failed")
  expect_identical(conditionMessage(again),
                   sprintf("Already tried to start the python process and failed: \"%s\"", command))
  expect_identical(again$reason, NA_character_)
})

test_that("a child that ends before its greeting is a process error with its exit and last error line", {
  local_module(needs_python = FALSE)
  script <- tempfile("not-python-")
  writeLines(c("#!/bin/sh", "echo 'starting up' >&2", "echo 'no python here' >&2", "exit 1"),
             script)
  Sys.chmod(script, "755")
  defer_to(unlink(script))
  dir <- tempfile("wrapper-")
  dir.create(dir)
  defer_to(unlink(dir, recursive = TRUE))
  broken <- file.path(dir, "pythonwrapperscript.py")
  writeLines(c("import sys", "sys.stderr.write('this wrapper refuses\\n')", "sys.exit(3)"), broken)

  cases <- list(
    script = list(function() py_set_exec(script, "c"), script, "exit status 1",
                  "starting up\nno python here"),
    false = list(function() py_set_exec("/bin/false", "c"), "/bin/false", "exit status 1", NA)
  )
  if (file.exists(test_python)) {
    # A wrapper script of the user's (py_init) that stops at once.
    cases$wrapper <- list(function() { py_init(broken); py_set_exec(test_python, "c") },
                          test_python, "exit status 3", "this wrapper refuses")
  }
  for (name in names(cases)) {
    case <- cases[[name]]
    py_close()
    py_init(wrapper_script())
    case[[1]]()
    err <- NULL
    utils::capture.output(utils::capture.output(
      err <- tryCatch(py_exec_code("1", "c"), error = identity), type = "message"))
    expect_identical(class(err), process_error_class, info = name)
    expect_identical(err$kind, "bad_greeting", info = name)
    expect_identical(err$text, "Received bad identifier from python process", info = name)
    expect_identical(c(err$command, err$exit, err$stderr), c(case[[2]], case[[3]], case[[4]]),
                     info = name)
    tail <- if (is.na(case[[4]])) "" else paste0(": ", last_line(case[[4]]))
    expect_identical(conditionMessage(err), sprintf(
      "Received bad identifier from python process: \"%s\" exited with %s%s",
      case[[2]], case[[3]], tail), info = name)
    # print() shows the message and the child's error output.
    shown <- utils::capture.output(print(err))
    expect_identical(shown[2], conditionMessage(err), info = name)
    if (!is.na(case[[4]])) {
      expect_identical(shown[-(1:3)], strsplit(case[[4]], "\n")[[1]], info = name)
    }
  }
})

test_that("a child killed from outside fails the next request with Read error and the signal", {
  local_module()
  skip_without_proc()
  pid <- child_pid("victim")
  tools::pskill(pid, tools::SIGKILL)
  expect_true(wait_until(function() identical(proc_status(pid)$state, "Z")))
  for (request in list(function() py_exec_code("x = 1", "victim"),
                       function() py_get_var("x", "victim"))) {
    err <- tryCatch(request(), error = identity)
    expect_identical(class(err), process_error_class)
    expect_identical(err$kind, "child_ended")
    expect_identical(err$text, "Read error")
    expect_identical(err$command, test_python)
    expect_match(err$exit, "^killed by signal 9\\b")
    expect_identical(conditionMessage(err),
                     sprintf("Read error: \"%s\" was %s", test_python, err$exit))
  }
})
