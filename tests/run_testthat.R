# Runs the testthat suite against the installed package and ends with one
# plain summary line, "N passed, N failed", counting tests. Exits non-zero
# when any test failed or errored.
library(testthat)
library(Tarnvel)

# The progress reporter stops the whole run after ten failures by default,
# which would leave later tests uncounted.
options(testthat.progress.max_fails = Inf)

results <- testthat::test_dir(
  file.path("tests", "testthat"),
  package = "Tarnvel",
  load_package = "installed",
  reporter = testthat::ProgressReporter$new(show_praise = FALSE),
  stop_on_failure = FALSE
)
df <- as.data.frame(results)
if (nrow(df) == 0) stop("no tests ran")
failed <- sum(df$failed > 0 | df$error)
skipped <- sum(df$skipped & !(df$failed > 0 | df$error))
passed <- nrow(df) - failed - skipped
cat(sprintf("%d passed, %d failed\n", passed, failed))
if (skipped > 0) cat(sprintf("(%d skipped)\n", skipped))
quit(status = if (failed > 0) 1L else 0L)
