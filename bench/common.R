# Helpers shared by the R measurements: the repetition rule (the same as in
# floor_parent.cpp), batch timing and the result-line format.

batch_for <- function(size) max(1, (256 * 1024) %/% max(size, 1))
samples_for <- function(size) min(101, max(9, (2 * 1024^3) %/% max(size, 1)))

now <- function() as.numeric(Sys.time())

# Times `samples` batches of `batch` calls of f; each sample is the mean
# seconds per call of one batch. One untimed batch warms up first;
# `between` runs untimed before each timed batch.
time_batches <- function(f, batch, samples, between = NULL) {
  for (i in seq_len(batch)) f()
  out <- numeric(samples)
  for (s in seq_len(samples)) {
    if (!is.null(between)) between()
    t0 <- now()
    for (i in seq_len(batch)) f()
    out[s] <- (now() - t0) / batch
  }
  out
}

# Like time_batches, for a call written into the timed loop itself: the
# loop calls it directly, with no function of the benchmark's own around
# it, as the floors' C++ loops issue their requests directly.
time_inline <- function(expr, batch, samples) {
  loop <- eval(bquote(function() for (i in seq_len(.(batch))) .(substitute(expr))),
               parent.frame())
  loop <- compiler::cmpfun(loop)
  loop()  # one untimed batch warms up first
  out <- numeric(samples)
  for (s in seq_len(samples)) {
    t0 <- now()
    loop()
    out[s] <- (now() - t0) / batch
  }
  out
}

emit <- function(con, figure, what, bytes, samples) {
  cat(sprintf("%s\t%s\t%.0f\t%.9g\t%.9g\t%.9g\t%d\n", figure, what, bytes,
              stats::median(samples), min(samples), max(samples),
              length(samples)), file = con, append = TRUE)
}
