# The default interpreter chosen at load: "python3" where the PATH has it
# but no "python", the module's "python" otherwise, and a user's own
# py_set_default_exec() winning over both.

# A directory holding executables with the given names, each a link to the
# test interpreter (or a script that fails when there is none).
local_bin_dir <- function(names, env = parent.frame()) {
  dir <- tempfile("bin-")
  dir.create(dir)
  defer_to(unlink(dir, recursive = TRUE), envir = env)
  for (name in names) {
    target <- file.path(dir, name)
    if (file.exists(test_python)) {
      file.symlink(test_python, target)
    } else {
      writeLines("#!/bin/sh\nexit 1", target)
      Sys.chmod(target, "755")
    }
  }
  dir
}

test_that("python3 is chosen only when there is no python on the PATH", {
  cases <- list(
    list(bin = "python3", chosen = "python3"),
    list(bin = c("python", "python3"), chosen = NULL),
    list(bin = "python", chosen = NULL),
    list(bin = character(0), chosen = NULL)
  )
  old_path <- Sys.getenv("PATH")
  on.exit(Sys.setenv(PATH = old_path), add = TRUE)
  for (case in cases) {
    Sys.setenv(PATH = local_bin_dir(case$bin))
    expect_identical(Tarnvel:::fallback_interpreter(), case$chosen,
                     info = paste(case$bin, collapse = " "))
  }
})

test_that("a fresh session starts the chosen default, unless the user set one", {
  skip_without_python()
  # Tools R's own start-up and clean-up scripts call.
  tools <- Sys.which(c("sh", "uname", "rm", "sed"))
  tools <- tools[nzchar(tools)]
  libs <- child_lib_paths()
  run <- function(bin, code) {
    dir <- local_bin_dir(bin, env = parent.frame())
    file.symlink(tools, file.path(dir, names(tools)))
    script <- tempfile(fileext = ".R")
    on.exit(unlink(script), add = TRUE)
    writeLines(c("library(Tarnvel)", code,
                 "py_exec_code('import sys; answer = sys.version_info[0]')",
                 "cat('answer=', py_get_var('answer'), '\\n', sep = '')"), script)
    suppressWarnings(system2(
      file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
      stdout = TRUE, stderr = TRUE, timeout = 60,
      env = c(paste0("PATH=", dir), paste0("R_LIBS=", paste(libs, collapse = ":")))
    ))
  }
  cases <- list(
    list(bin = "python3", code = character(0), command = "python3"),
    list(bin = c("python", "python3"), code = character(0), command = "python"),
    list(bin = "python3", code = sprintf("py_set_default_exec('%s')", test_python),
         command = test_python)
  )
  for (case in cases) {
    output <- run(case$bin, case$code)
    label <- paste(c(case$bin, case$code), collapse = " ")
    expect_identical(output, c(
      sprintf("Starting python process: %s, identifier: (default)", case$command),
      "answer=3"
    ), info = label)
  }
})
