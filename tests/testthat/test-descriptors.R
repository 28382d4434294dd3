# What R has open when an instance starts stays R's: R opens its file() and
# pipe() connections without close-on-exec, and a child that held them would
# keep a file open and a pipe() connection's command from ever seeing the
# end of its input, so close() of that connection would wait for as long as
# the child lives.

# The targets of a process's descriptors ("pipe:[123]", "/tmp/x", ...), by
# number.
descriptor_targets <- function(pid) {
  paths <- list.files(file.path("/proc", pid, "fd"), full.names = TRUE)
  targets <- Sys.readlink(paths)
  names(targets) <- basename(paths)
  targets[nzchar(targets)]
}

test_that("a child holds neither R's file() nor its pipe() connections", {
  skip_without_proc()
  local_module()
  held <- tempfile("tarnvel-held-")
  written <- tempfile("tarnvel-cat-")
  defer_to(unlink(c(held, written)))

  before <- descriptor_targets(Sys.getpid())
  file_con <- file(held, "w")
  pipe_con <- pipe(paste("cat >", shQuote(written)), "w")
  defer_to(try(close(file_con), silent = TRUE))
  cat("kept\n", file = file_con)
  cat("through the pipe\n", file = pipe_con)
  flush(pipe_con)
  opened <- setdiff(descriptor_targets(Sys.getpid()), before)
  # The file and the pipe's write end, at least.
  expect_true(normalizePath(held) %in% opened)
  pipe_ends <- grep("^pipe:", opened, value = TRUE)
  expect_gte(length(pipe_ends), 1L)

  quietly(py_exec_code("import os\npid = os.getpid()"))
  child <- descriptor_targets(py_get_var("pid"))
  expect_false(normalizePath(held) %in% child)
  expect_length(intersect(pipe_ends, child), 0L)

  # With the child holding no end, cat sees the end of its input at close()
  # and leaves; a child that held it would keep close() waiting, so the
  # instance is ended first in that case and the test fails above.
  if (length(intersect(pipe_ends, child)) > 0L) py_close()
  close(pipe_con)
  expect_identical(readLines(written), "through the pipe")
  # The instance is still there and answers.
  expect_identical(py_get_var("pid"), py_get_var("pid"))
  close(file_con)
  expect_identical(readLines(held), "kept")
})

test_that("beyond its standard descriptors a child holds its two channels only", {
  skip_without_proc()
  local_module()
  held <- tempfile("tarnvel-held-")
  defer_to(unlink(held))
  con <- file(held, "w")
  defer_to(close(con))
  # R's own descriptors above 2 (its files, its script, its connections):
  # some of them not close-on-exec.
  r_own <- descriptor_targets(Sys.getpid())
  r_own <- r_own[as.integer(names(r_own)) > 2L]
  expect_true(normalizePath(held) %in% r_own)

  # In inherit mode the child's 1 and 2 are R's own.
  for (mode in c("console", "inherit")) {
    reset_module()
    py_set_output(mode)
    quietly(py_exec_code("import os\npid = os.getpid()"))
    child <- descriptor_targets(py_get_var("pid"))
    above <- child[as.integer(names(child)) > 2L]
    # The result channel and the command channel (which the worker moves
    # off descriptor 0), both pipes; nothing R holds but those pipes' other
    # ends.
    expect_length(above, 2L)
    expect_true(all(grepl("^pipe:\\[", above)), info = paste(mode, above))
    expect_length(intersect(above, r_own[!grepl("^pipe:", r_own)]), 0L)
  }
})
