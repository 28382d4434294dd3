# End-to-end figures from R, and R's own floor, in one R process.
#   Rscript r_bench.R <results file> <python> <bench dir> <build dir>
# Large values run gc() before each sample, untimed, so every fetch builds
# its string anew instead of finding the previous one in R's string cache.
# The figures the targets compare are measured once more at the end, in
# rounds that alternate floor and ours, so that both sides of each ratio
# see the same load on the machine.
args <- commandArgs(trailingOnly = TRUE)
out <- args[1]; python <- args[2]; bench_dir <- args[3]; build <- args[4]
so <- file.path(build, "rlib", "rbench.so")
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

# Where R's own share of a request goes: a .C call shaped like
# py_exec_code's to a routine that does nothing, and the UTF-8 check and
# marking that py_get_var applies to every value it returns.
noop <- getNativeSymbolInfo("bench_noop_request")
emit(out, "rpart", "noop", 0, time_inline(
  .C(noop, "pass", "", 0L, ""), 200, 101))
x <- strrep("x", 2^26)
emit(out, "rpart", "validutf8", 2^26,
     time_batches(function() validUTF8(x), 1, 15))
emit(out, "rpart", "encoding", 2^26, time_batches(function() {
  y <- x
  Encoding(y) <- "UTF-8"
}, 1, 15))
rm(x)
invisible(gc())

py_set_default_exec(python)
py_exec_code("pass")  # launch outside the timings
emit(out, "r", "rtt", 0,
     time_inline(py_exec_code("pass"), 200, 101))
for (size in sizes) {
  py_exec_code(sprintf("v = 'x' * %.0f", size))
  f <- function() py_get_var("v")
  stopifnot(nchar(f(), type = "bytes") == size)
  emit(out, "r", "fetch", size,
       time_batches(f, batch_for(size), samples_for(size), between_for(size)))
}
py_exec_code("del v")
py_close()

# Rounds for the targets. The floors come from floor_parent, started anew
# for each round (raw=: one line per sample) through bench_run.
floor_samples <- function(figure, rtt_code, mode, size, n, child) {
  argv <- c(file.path(build, "floor_parent"), figure, rtt_code, mode,
            format(size, scientific = FALSE), paste0("raw=", n), "--", child)
  res <- .C("bench_run", argv, length(argv), output = character(1),
            status = integer(1))
  stopifnot(res$status == 0L)
  lines <- strsplit(res$output, "\n", fixed = TRUE)[[1]]
  stopifnot(length(lines) == n)
  as.numeric(vapply(strsplit(lines, "\t", fixed = TRUE), `[`, "", 4))
}
python_floor <- c(python, "-u", file.path(bench_dir, "python_floor.py"))
echo_child <- file.path(build, "echo_child")
big <- 2^26
rounds <- 15
t_py <- t_r <- t_pipe <- t_rfloor <- t_big <- numeric(0)
for (round in seq_len(rounds)) {
  # A new instance each round, as each floor round gets a new child, so
  # that neither side keeps one placement of its two processes throughout.
  id <- sprintf("round%d", round)
  py_exec_code(sprintf("v = 'x' * %.0f", big), instance = id)
  t_py <- c(t_py, floor_samples("python", "pass", "name", 0, 11, python_floor))
  t_r <- c(t_r, time_inline(py_exec_code("pass", instance = id), 200, 11))
  t_pipe <- c(t_pipe, floor_samples("pipe", "", "size", big, 3, echo_child))
  stopifnot(.C("bench_prepare", as.integer(big), ok = integer(1))$ok == 1L)
  t_rfloor <- c(t_rfloor, time_batches(
    function() .C("bench_ready_buffer", value = character(1))$value, 1, 3,
    between_for(big)))
  stopifnot(.C("bench_prepare", 0L, ok = integer(1))$ok == 1L)
  t_big <- c(t_big, time_batches(function() py_get_var("v", instance = id),
                                 1, 3, between_for(big)))
  py_close()
}
emit(out, "tgt", "rounds", 0, rounds)
emit(out, "tgt_python", "rtt", 0, t_py)
emit(out, "tgt_r", "rtt", 0, t_r)
emit(out, "tgt_pipe", "fetch", big, t_pipe)
emit(out, "tgt_rfloor", "fetch", big, t_rfloor)
emit(out, "tgt_r", "fetch", big, t_big)

# First request of a new instance, interleaved with the bare start so that
# both see the same machine.
script <- file.path(bench_dir, "bare_start.py")
bare <- ours <- numeric(0)
for (i in 1:31) {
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
