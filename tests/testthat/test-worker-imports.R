# The worker's own imports (its package, and the standard-library modules it
# and its value code use) come from its folder and the standard library,
# never from R's working directory, which user code's imports still search
# first, as under python -c.

test_that("modules planted in R's working directory never run for the worker, while user code imports them", {
  local_module()
  dir <- tempfile("planted-")
  dir.create(dir)
  ran <- file.path(dir, "ran")
  # Each notes in `ran` that it ran.
  for (name in c("json", "traceback", "struct", "datetime", "keyword", "linecache")) {
    writeLines(c("import os",
                 "with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), 'ran'), 'a') as f:",
                 "    f.write(__name__ + '\\n')",
                 "PLANTED = True"),
               file.path(dir, paste0(name, ".py")))
  }
  old <- setwd(dir)
  on.exit({
    setwd(old)
    unlink(dir, recursive = TRUE)
  }, add = TRUE)

  # User code's `import json` finds the planted one, as under python -c.
  quietly(py_exec_code("import json\nmine = json.PLANTED", "planted"))
  expect_identical(readLines(ran), "json")

  # The worker's errors, JSON texts and value code run as anywhere else,
  # with its own json and none of the other planted files.
  err <- expect_py_error(py_exec_code("def f():\n    raise ValueError('boom')\nf()", "planted"),
                         "ValueError: boom")
  expect_match(error_text(err), "line 3, in <module>", fixed = TRUE)
  quietly(py_exec_code("xs = [1, {'a': None}]", "planted"))
  expect_identical(py_get_var("xs", "planted"), "[1, {\"a\": null}]")
  py_assign("d", as.Date("2020-01-01"), "planted")
  expect_identical(py_eval("d.isoformat()", "planted"), "2020-01-01")
  expect_identical(py_eval("d", "planted"), as.Date("2020-01-01"))
  expect_true(py_eval("mine", "planted"))
  expect_identical(readLines(ran), "json")
})
