# Set-up for the tests of the R layer (assignment, JSON, conditions,
# defaults): the interpreter to use and a clean module around each test.

rl_python <- local({
  python <- Sys.getenv("TARNVEL_TEST_PYTHON", "/usr/bin/python3")
  if (nzchar(python) && !grepl("/", python, fixed = TRUE)) {
    python <- unname(Sys.which(python))
  }
  python
})

rl_reset <- function() {
  py_close()
  py_set_default_exec(rl_python)
  py_init(system.file("python", "pythonwrapperscript.py", package = "Tarnvel"))
}

# Calls `fun` with `...` when the frame `env` ends, like on.exit() written
# there.
rl_defer <- function(env, fun, ...) {
  do.call(base::on.exit, list(as.call(list(fun, ...)), add = TRUE, after = FALSE),
          envir = env)
}

# A clean module for the test, and again after it.
rl_local_module <- function(env = parent.frame()) {
  rl_reset()
  rl_defer(env, rl_reset)
}

# Skips the test when there is no interpreter; otherwise every instance the
# test uses starts fresh with rl_python and is ended afterwards. The
# start-up lines are swallowed by starting the instances here.
rl_local_python <- function(instances = "", env = parent.frame()) {
  skip_if_not(nzchar(rl_python) && file.exists(rl_python),
              "no Python interpreter (set TARNVEL_TEST_PYTHON)")
  rl_local_module(env)
  for (instance in instances) {
    utils::capture.output(py_exec_code("pass", instance = instance))
  }
  invisible(NULL)
}

# Runs Python code that must hold, with the failing value in the message.
rl_expect_python <- function(condition, instance = "", info = NULL) {
  result <- tryCatch(
    py_exec_code(sprintf("assert %s", condition), instance = instance),
    tarnvel_error = function(e) e$text
  )
  expect(isTRUE(result), sprintf("Python: %s\n%s", condition,
                                 if (is.character(result)) result else ""),
         info = info)
}
