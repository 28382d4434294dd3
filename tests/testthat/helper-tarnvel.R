# Shared set-up for the suite: which interpreter to use, a clean module state
# around every test, capturing the console, reading error texts, watching
# child processes through /proc, and running a script in a separate R
# process with a time limit.

test_python <- Sys.getenv("TARNVEL_TEST_PYTHON", "/usr/bin/python3")

installed_script <- function() {
  system.file("python", "pythonwrapperscript.py", package = "Tarnvel")
}

# Every test starts with no instances, the test interpreter as the default
# command and the installed wrapper script, and leaves the module that way.
local_tarnvel <- function(env = parent.frame()) {
  skip_if_not(
    file.exists(test_python),
    sprintf("no Python interpreter at %s (set TARNVEL_TEST_PYTHON)", test_python)
  )
  reset_module()
  on_exit_of(env, reset_module())
  invisible(NULL)
}

# Runs expr when the frame of `env` ends (a test_that block evaluates its
# code in such a frame). Registered through on.exit, so it also runs when
# the test fails or errors.
on_exit_of <- function(env, expr) {
  thunk <- as.call(list(function() expr))
  do.call(base::on.exit, list(thunk, add = TRUE, after = FALSE), envir = env)
  invisible(NULL)
}

reset_module <- function() {
  py_close()
  py_set_default_exec(test_python)
  py_init(installed_script())
}

# The exact start-up line the module prints when a controller launches.
startup_line <- function(command = test_python, identifier = "") {
  shown <- if (identical(identifier, "") || is.null(identifier)) "(default)" else identifier
  sprintf("Starting python process: %s, identifier: %s", command, shown)
}

# Runs expr, capturing what reaches R's console and any error. A marker
# printed afterwards shows whether the output ended with a line feed: an
# unterminated last line comes back with "<no line feed>" appended.
run_captured <- function(expr) {
  result <- NULL
  lines <- utils::capture.output({
    result <- tryCatch(expr, error = identity)
    cat("<end>\n")
  })
  last <- lines[length(lines)]
  lines <- if (identical(last, "<end>")) {
    lines[-length(lines)]
  } else {
    sub("<end>$", "<no line feed>", lines)
  }
  error <- if (inherits(result, "error")) result else NULL
  list(value = if (is.null(error)) result, error = error, output = lines)
}

# Runs expr with its console output swallowed; fails the test on an error.
quietly <- function(expr) {
  run <- run_captured(expr)
  if (!is.null(run$error)) {
    stop("unexpected error: ", error_text(run$error), call. = FALSE)
  }
  invisible(run$value)
}

# The full text of an error raised by the package: the `text` field when the
# condition carries one, else its message.
error_text <- function(e) {
  if (is.character(e[["text"]]) && length(e[["text"]]) == 1L) e[["text"]] else conditionMessage(e)
}

# Expects expr to raise an R error whose text contains `contains`; returns
# the condition.
expect_py_error <- function(expr, contains) {
  err <- tryCatch({
    force(expr)
    NULL
  }, error = identity)
  expect(
    inherits(err, "error"),
    sprintf("expected an error containing %s, but there was none",
            encodeString(contains, quote = "\""))
  )
  if (inherits(err, "error")) {
    expect_match(error_text(err), contains, fixed = TRUE)
  }
  invisible(err)
}

# The interpreter process id of an instance, asked from Python.
child_pid <- function(instance = "") {
  quietly(py_exec_code("import os as _os; _tarnvel_pid = _os.getpid()", instance))
  as.integer(py_get_var("_tarnvel_pid", instance))
}

skip_without_proc <- function() {
  skip_if_not(dir.exists("/proc/self"), "no /proc file system")
}

# State letter and parent pid of a process from /proc/<pid>/stat, or NULL
# when there is no such process. The command name sits in parentheses and
# may hold blanks, so fields are counted after its closing parenthesis.
proc_status <- function(pid) {
  stat <- tryCatch(
    readLines(sprintf("/proc/%d/stat", pid), warn = FALSE),
    error = function(e) character(0),
    warning = function(w) character(0)
  )
  if (length(stat) == 0L) return(NULL)
  rest <- strsplit(sub("^.*\\) ", "", stat[1]), " ")[[1]]
  list(state = rest[1], ppid = as.integer(rest[2]))
}

# True while pid is a child of this R process, running or a zombie. A pid
# reused by an unrelated process does not count.
is_child_of_r <- function(pid) {
  status <- proc_status(pid)
  !is.null(status) && identical(status$ppid, Sys.getpid())
}

# Polls cond() until it is true or `seconds` have passed.
wait_until <- function(cond, seconds = 5) {
  deadline <- Sys.time() + seconds
  repeat {
    if (isTRUE(cond())) return(TRUE)
    if (Sys.time() > deadline) return(FALSE)
    Sys.sleep(0.05)
  }
}

# Code every child R script starts with: the package, the test interpreter,
# and helpers that print "key=value" lines for the parent to read.
child_prelude <- function() {
  helpers <- c("proc_status", "is_child_of_r", "wait_until")
  c(
    "library(Tarnvel)",
    "py_set_default_exec(Sys.getenv('TARNVEL_TEST_PYTHON'))",
    "report <- function(key, value) {",
    "  value <- paste(as.character(value), collapse = ' | ')",
    "  cat(key, '=', gsub('\\n', '\\\\n', value, fixed = TRUE), '\\n', sep = '')",
    "}",
    "error_text <- function(expr) tryCatch({ expr; '<no error>' }, error = function(e)",
    "  if (is.character(e[['text']]) && length(e[['text']]) == 1L) e[['text']] else conditionMessage(e))",
    unlist(lapply(helpers, function(name) {
      c(paste(name, "<-"), deparse(get(name, mode = "function")))
    }))
  )
}

# Runs `code` (a quoted expression) in a fresh Rscript with this package's
# library and a time limit, so a request that never returns fails the test
# instead of holding the suite. Returns the exit status, the raw output and
# the reported "key=value" pairs.
run_r_child <- function(code, timeout = 60) {
  script <- tempfile("tarnvel-child-", fileext = ".R")
  out <- tempfile("tarnvel-out-")
  err <- tempfile("tarnvel-err-")
  on.exit(unlink(c(script, out, err)), add = TRUE)
  writeLines(c(child_prelude(), deparse(code, width.cutoff = 500L)), script)
  libs <- unique(c(dirname(system.file(package = "Tarnvel")), .libPaths()))
  env <- c(
    paste0("R_LIBS=", shQuote(paste(libs, collapse = .Platform$path.sep))),
    paste0("TARNVEL_TEST_PYTHON=", shQuote(test_python))
  )
  status <- suppressWarnings(system2(
    file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
    stdout = out, stderr = err, env = env, timeout = timeout
  ))
  stdout <- if (file.exists(out)) readLines(out, warn = FALSE) else character(0)
  stderr <- if (file.exists(err)) readLines(err, warn = FALSE) else character(0)
  pairs <- grep("^[A-Za-z0-9_]+=", stdout, value = TRUE)
  reported <- stats::setNames(sub("^[^=]*=", "", pairs), sub("=.*$", "", pairs))
  list(status = status, stdout = stdout, stderr = stderr, reported = reported)
}

# Fails with the child's output when it timed out or did not exit cleanly.
expect_child_ok <- function(child) {
  expect(
    identical(as.integer(child$status), 0L),
    sprintf("child R exited with status %s (124 means it timed out)\nstdout:\n%s\nstderr:\n%s",
            format(child$status), paste(child$stdout, collapse = "\n"),
            paste(child$stderr, collapse = "\n"))
  )
  invisible(child)
}

# Writes a stand-in wrapper script (Python source lines) into a temporary
# file and returns its path.
fake_child <- function(lines, env = parent.frame()) {
  path <- tempfile("fake-child-", fileext = ".py")
  writeLines(lines, path)
  on_exit_of(env, unlink(path))
  path
}
