# Runs R code in a separate Rscript process with a time limit, for cases that
# could hang or crash the R process under test. The child finds the package
# through the same library paths and the same test interpreter as this one.
#
#   code     an R function whose body is run (its arguments are ignored),
#            or a character vector of R source lines
#   values   named list of values defined in the child before the code runs
#   timeout  seconds before the child is killed (a bound for hang detection)
#
# Returns list(status, output, timed_out): the exit status (124 when the
# time limit was hit), the merged standard output and error lines, and
# whether the limit was hit.
run_r_isolated <- function(code, values = list(), timeout = 60) {
  if (is.function(code)) {
    code <- deparse(body(code), width.cutoff = 500L)
  }
  preamble <- vapply(names(values), function(name) {
    paste0(name, " <- ", paste(deparse(values[[name]], control = "all"),
                                collapse = "\n"))
  }, character(1))
  script <- tempfile("isolated-", fileext = ".R")
  on.exit(unlink(script), add = TRUE)
  writeLines(c(preamble, code), script)

  env <- c(
    R_LIBS = paste(normalizePath(.libPaths()), collapse = .Platform$path.sep),
    TARNVEL_TEST_PYTHON = Sys.getenv("TARNVEL_TEST_PYTHON", "/usr/bin/python3")
  )
  rscript <- file.path(R.home("bin"), "Rscript")
  output <- suppressWarnings(system2(
    rscript, c("--vanilla", shQuote(script)),
    stdout = TRUE, stderr = TRUE, timeout = timeout,
    env = paste0(names(env), "=", shQuote(env))
  ))
  status <- attr(output, "status")
  status <- if (is.null(status)) 0L else as.integer(status)
  list(status = status, output = as.character(output),
       timed_out = identical(status, 124L))
}

# Fails the test with the child's whole output when it did not end normally
# or did not reach its last line (which prints `marker`).
expect_isolated_ok <- function(result, marker = "ISOLATED-DONE") {
  shown <- paste(result$output, collapse = "\n")
  testthat::expect(
    !result$timed_out,
    sprintf("The R process hit its time limit. Output:\n%s", shown)
  )
  testthat::expect(
    result$status == 0L && marker %in% result$output,
    sprintf("The R process ended with status %d before its end. Output:\n%s",
            result$status, shown)
  )
  invisible(result)
}

# The value printed by the child as a line "<key>: <value>", or NA.
isolated_value <- function(result, key) {
  prefix <- paste0(key, ": ")
  hits <- result$output[startsWith(result$output, prefix)]
  if (length(hits) == 0L) return(NA_character_)
  substring(hits[[length(hits)]], nchar(prefix) + 1L)
}
