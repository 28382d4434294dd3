# What a text fetch (py_get_var without convert) makes of a value whose
# tolist() fails: an Exception falls back to str(); a failing __str__, or a
# SystemExit or KeyboardInterrupt from tolist(), fails the fetch as a Python
# error, and the instance goes on.

test_that("a tolist() that raises falls back to str(), and only what str() cannot mend fails", {
  local_module()
  quietly(py_exec_code(paste(sep = "\n",
    "class Fallback:",
    "    def tolist(self):",
    "        raise ValueError('no list')",
    "    def __str__(self):",
    "        return 'fallback str'",
    "class Neither(Fallback):",
    "    def __str__(self):",
    "        raise RuntimeError('bad str')",
    "class Leaves(Fallback):",
    "    def tolist(self):",
    "        raise SystemExit(3)",
    "fallback, neither, leaves = Fallback(), Neither(), Leaves()")))
  expect_identical(py_get_var("fallback"), "fallback str")
  cases <- list(neither = c("RuntimeError", "RuntimeError: bad str"),
                leaves = c("SystemExit", "SystemExit: 3"))
  for (name in names(cases)) {
    err <- tryCatch(py_get_var(name), tarnvel_error = identity)
    expect_s3_class(err, "tarnvel_python_error")
    expect_identical(err$type, cases[[name]][[1]], info = name)
    expect_identical(conditionMessage(err), cases[[name]][[2]], info = name)
  }
  expect_identical(py_get_var("fallback"), "fallback str")
})
