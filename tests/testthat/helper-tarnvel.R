# Shared set-up for the suite: which interpreter to use, a clean module state
# around every test, capturing the console, reading error texts and watching
# child processes through /proc. Running code in a separate R process is in
# helper-subprocess.R.

# The test interpreter: TARNVEL_TEST_PYTHON as a path, or a bare command
# name looked up on the PATH.
test_python <- local({
  python <- Sys.getenv("TARNVEL_TEST_PYTHON", "/usr/bin/python3")
  if (nzchar(python) && !grepl("/", python, fixed = TRUE)) {
    python <- unname(Sys.which(python))
  }
  python
})

wrapper_script <- function() {
  system.file("python", "pythonwrapperscript.py", package = "Tarnvel")
}

# Runs expr when the frame `envir` ends (a test_that block evaluates its code
# in such a frame), also when the test fails or errors.
defer_to <- if (exists("defer", envir = asNamespace("testthat"))) {
  getExportedValue("testthat", "defer")
} else {
  withr::defer
}

skip_without_python <- function() {
  skip_if_not(
    file.exists(test_python),
    sprintf("no Python interpreter at %s (set TARNVEL_TEST_PYTHON)", test_python)
  )
}

reset_module <- function() {
  py_close()
  py_set_default_exec(test_python)
  py_init(wrapper_script())
}

# Every test starts with no instances, the test interpreter as the default
# command and the installed wrapper script, and leaves the module that way.
# Tests that never start an interpreter pass needs_python = FALSE.
local_module <- function(env = parent.frame(), needs_python = TRUE) {
  if (needs_python) skip_without_python()
  reset_module()
  defer_to(reset_module(), envir = env)
  invisible(NULL)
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
  skip_if_not(dir.exists("/proc/self/fd"), "no /proc file system")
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

# State letters of the children of process `parent` (this R process by
# default), named by their pids.
child_states <- function(parent = Sys.getpid()) {
  states <- character(0)
  for (pid in list.files("/proc", pattern = "^[0-9]+$")) {
    status <- proc_status(as.integer(pid))
    if (!is.null(status) && identical(status$ppid, as.integer(parent))) {
      states[pid] <- status$state
    }
  }
  states
}

children_of_r <- function() as.integer(names(child_states()))

# Polls cond() until it is true or `seconds` have passed.
wait_until <- function(cond, seconds = 5) {
  deadline <- Sys.time() + seconds
  repeat {
    if (isTRUE(cond())) return(TRUE)
    if (Sys.time() > deadline) return(FALSE)
    Sys.sleep(0.05)
  }
}

# Writes a stand-in wrapper script (Python source lines) into a temporary
# file and returns its path.
fake_child <- function(lines, env = parent.frame()) {
  path <- tempfile("fake-child-", fileext = ".py")
  writeLines(lines, path)
  defer_to(unlink(path), envir = env)
  path
}
