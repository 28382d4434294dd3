# End-to-end figures from R, and R's own floor, in one R process.
#   Rscript r_bench.R <results file> <python> <bench dir> <rbench.so>
# Large values run gc() before each sample, untimed, so every fetch builds
# its string anew instead of finding the previous one in R's string cache.
args <- commandArgs(trailingOnly = TRUE)
out <- args[1]; python <- args[2]; bench_dir <- args[3]; so <- args[4]
source(file.path(bench_dir, "common.R"))
suppressPackageStartupMessages(library(Tarnvel))
dyn.load(so)

sizes <- c(1024, 65536, 2^20, 2^24, 2^26, 2^28)
between_for <- function(size) if (size >= 2^20) function() invisible(gc()) else NULL

# R's floor: a ready buffer handed back through a char** argument.
for (size in sizes) {
  stopifnot(.C("bench_prepare", as.integer(size), ok = integer(1))$ok == 1L)
  f <- function() .C("bench_ready_buffer", value = character(1))$value
  stopifnot(nchar(f(), type = "bytes") == size)
  emit(out, "rfloor", "fetch", size,
       time_batches(f, batch_for(size), samples_for(size), between_for(size)))
}
stopifnot(.C("bench_prepare", 0L, ok = integer(1))$ok == 1L)

py_set_default_exec(python)
py_exec_code("pass")  # launch outside the timings
emit(out, "r", "rtt", 0,
     time_batches(function() py_exec_code("pass"), 200, 101))
for (size in sizes) {
  py_exec_code(sprintf("v = 'x' * %.0f", size))
  f <- function() py_get_var("v")
  stopifnot(nchar(f(), type = "bytes") == size)
  emit(out, "r", "fetch", size,
       time_batches(f, batch_for(size), samples_for(size), between_for(size)))
}
py_exec_code("del v")
py_close()

# First request of a new instance, interleaved with the bare start so that
# both see the same machine.
script <- file.path(bench_dir, "bare_start.py")
bare <- ours <- numeric(0)
for (i in 1:21) {
  t <- .C("bench_bare_start", python, script, seconds = double(1))$seconds
  stopifnot(t > 0)
  bare <- c(bare, t)
  id <- sprintf("first%d", i)
  t0 <- now()
  py_exec_code("pass", instance = id)
  ours <- c(ours, now() - t0)
  py_close()
}
emit(out, "start", "bare", 0, bare)
emit(out, "start", "first", 0, ours)
