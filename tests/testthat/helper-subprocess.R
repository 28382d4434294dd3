# Runs R code in a separate Rscript process with a time limit, for cases that
# could hang, crash or interrupt the R process under test. The child finds
# the package through the same library paths and uses the same test
# interpreter as this one.

# The library paths a child R process is given: the installed package's
# first, then this process's own.
child_lib_paths <- function() {
  unique(c(dirname(system.file(package = "Tarnvel")), .libPaths()))
}

# Printed as the last line of every child script: a child that shows it ran
# its code to the end.
child_done_marker <- "CHILD-DONE"

# Code every child script starts with: the package, the test interpreter as
# the default command, the /proc helpers of this suite, and the helpers of
# subprocess-prelude.R (report() and friends).
child_prelude <- function() {
  shared <- c("proc_status", "is_child_of_r", "child_states", "wait_until")
  c(
    "library(Tarnvel)",
    "py_set_default_exec(Sys.getenv('TARNVEL_TEST_PYTHON'))",
    unlist(lapply(shared, function(name) {
      c(paste(name, "<-"), deparse(get(name, mode = "function")))
    })),
    readLines(test_path("subprocess-prelude.R"), warn = FALSE)
  )
}

# Runs code in a fresh Rscript after child_prelude(), so a request that
# never returns or a crash fails the test instead of holding or ending the
# suite.
#
#   code     an R function whose body is run (its arguments are ignored), a
#            quoted expression, a character vector of R source lines, or a
#            list of these, run one after another
#   values   named list of values defined in the child before the code runs
#   timeout  seconds before the child is killed (a bound for hang detection)
#   launcher optional program and arguments that Rscript's own command line
#            is appended to, e.g. c(test_python, "subreaper.py", "20")
#   env      named character vector of further environment variables
#
# Returns the exit status (124 when the time limit was hit), whether the
# limit was hit, the standard output and error lines (stdout is read through
# a pipe, so a process left holding it keeps the call waiting), both
# together as `output`, and the lines written by report() as a named
# character vector `reported`.
run_r_child <- function(code, values = list(), timeout = 60, launcher = character(0),
                        env = character(0)) {
  as_lines <- function(piece) {
    if (is.function(piece)) piece <- body(piece)
    if (is.character(piece)) piece else deparse(piece, width.cutoff = 500L)
  }
  pieces <- if (is.list(code) && !is.function(code)) code else list(code)
  preamble <- vapply(names(values), function(name) {
    paste0(name, " <- ", paste(deparse(values[[name]], control = "all"),
                                collapse = "\n"))
  }, character(1))
  script <- tempfile("tarnvel-child-", fileext = ".R")
  err <- tempfile("tarnvel-err-")
  on.exit(unlink(c(script, err)), add = TRUE)
  writeLines(c(child_prelude(), preamble, unlist(lapply(pieces, as_lines)),
               sprintf("cat('%s\\n')", child_done_marker)), script)

  env <- c(
    R_LIBS = paste(child_lib_paths(), collapse = .Platform$path.sep),
    TARNVEL_TEST_PYTHON = test_python,
    env
  )
  command <- c(launcher, file.path(R.home("bin"), "Rscript"))
  stdout <- suppressWarnings(system2(
    command[1], c(shQuote(command[-1]), "--vanilla", shQuote(script)),
    stdout = TRUE, stderr = err, timeout = timeout,
    env = paste0(names(env), "=", shQuote(env))
  ))
  status <- attr(stdout, "status")
  status <- if (is.null(status)) 0L else as.integer(status)
  stdout <- as.character(stdout)
  stderr <- if (file.exists(err)) readLines(err, warn = FALSE) else character(0)
  pairs <- grep("^[A-Za-z0-9_ ']+=", stdout, value = TRUE)
  reported <- stats::setNames(sub("^[^=]*=", "", pairs), sub("=.*$", "", pairs))
  list(status = status, timed_out = identical(status, 124L), stdout = stdout,
       stderr = stderr, output = c(stdout, stderr), reported = reported)
}

# Fails the test with the child's whole output when it hit its time limit,
# did not exit cleanly or did not reach the end of its code.
expect_child_ok <- function(child) {
  shown <- sprintf("stdout:\n%s\nstderr:\n%s", paste(child$stdout, collapse = "\n"),
                   paste(child$stderr, collapse = "\n"))
  expect(
    !child$timed_out,
    sprintf("The child R process hit its time limit.\n%s", shown)
  )
  expect(
    identical(child$status, 0L) && child_done_marker %in% child$stdout,
    sprintf("The child R process ended with status %d before its end.\n%s",
            child$status, shown)
  )
  invisible(child)
}
