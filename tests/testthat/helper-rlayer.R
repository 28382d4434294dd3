# Set-up for the tests of the R layer (assignment, JSON, conditions): a
# clean module with started instances around each test, and assertions run
# in Python. The module set-up itself is in helper-tarnvel.R.

# Skips the test when there is no interpreter; otherwise every instance the
# test uses starts fresh with test_python and is ended afterwards. The
# start-up lines are swallowed by starting the instances here.
rl_local_python <- function(instances = "", env = parent.frame()) {
  local_module(env)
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
