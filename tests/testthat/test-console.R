# Zero bytes in what a child writes to its output or error stream. R's
# console and its sinks take C strings, which cannot hold a zero byte: the
# module leaves each zero byte itself out and writes every byte around it,
# so text after a zero byte is never lost.

test_that("a zero byte in the child's output is left out and nothing after it is lost", {
  local_module()
  quietly(py_exec_code("import sys"))
  cases <- list(
    list(name = "between two letters", sent = "a\\0b\\n", shown = "ab"),
    list(name = "first and last", sent = "\\0x\\0\\n\\0", shown = "x"),
    list(name = "several in a row", sent = "p\\0\\0\\0q\\n", shown = "pq"),
    list(name = "zero bytes only, then a line", sent = "\\0\\0\\nend\\n",
         shown = c("", "end"))
  )
  for (case in cases) {
    for (stream in c("stdout", "stderr")) {
      code <- sprintf("sys.%s.write('%s'); sys.%s.flush()", stream, case$sent, stream)
      shown <- utils::capture.output(py_exec_code(code),
                                     type = if (stream == "stdout") "output" else "message")
      expect_identical(shown, case$shown, info = paste(case$name, stream))
    }
  }
})

test_that("zero bytes throughout a long output cost only themselves", {
  local_module()
  quietly(py_exec_code("import sys"))
  # Far more than one read of the output channel takes, a zero byte after
  # every 999 letters, so zero bytes fall at the ends of reads too.
  shown <- utils::capture.output(py_exec_code(paste(
    "sys.stdout.write(('y' * 999 + '\\0') * 1000 + '\\n')",
    "sys.stdout.flush()", sep = "\n")))
  expect_identical(nchar(shown), 999000L)
  expect_true(identical(shown, strrep("y", 999000)))
})
