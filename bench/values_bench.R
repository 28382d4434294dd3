# Values both ways: Tarnvel side by side with reticulate (in-process
# Python, when it is installed) and with the pipe floor, in one R process.
#   Rscript values_bench.R <results dir> <python> <build dir>
# Each figure is measured in rounds that alternate the sides, so both see
# the same load on the machine; a ratio is the ratio of the medians.
# Writes <results dir>/values.md and prints it.
args <- commandArgs(trailingOnly = TRUE)
results <- args[1]; python <- args[2]; build <- args[3]
suppressPackageStartupMessages(library(Tarnvel))

have_reticulate <- requireNamespace("reticulate", quietly = TRUE)
if (have_reticulate) {
  Sys.setenv(RETICULATE_PYTHON = python)
  suppressPackageStartupMessages(library(reticulate))
  main <- import_main(convert = FALSE)
  invisible(reticulate::py_eval("0"))
}
py_set_default_exec(python)
py_exec_code("import numpy, pandas")  # imports outside the timings
if (have_reticulate) py_run_string("import numpy, pandas")

now <- function() as.numeric(Sys.time())

# Median seconds per call of each side of `sides` (a named list of
# functions), in `rounds` rounds of `batch` calls each that alternate the
# sides; gc() runs untimed before each batch of a large value.
compare <- function(sides, rounds, batch = 1L, large = FALSE) {
  times <- matrix(NA_real_, rounds, length(sides),
                  dimnames = list(NULL, names(sides)))
  for (f in sides) f()  # warm-up
  for (r in seq_len(rounds)) {
    for (s in names(sides)) {
      f <- sides[[s]]
      if (large) invisible(gc())
      t0 <- now()
      for (i in seq_len(batch)) f()
      times[r, s] <- (now() - t0) / batch
    }
  }
  apply(times, 2, stats::median)
}

# The pipe floor for one payload size: floor_parent's fetch from the C++
# echo child, one sample per line.
pipe_floor <- function(bytes, samples) {
  lines <- system2(file.path(build, "floor_parent"),
                   c("pipe", '""', "size", format(bytes, scientific = FALSE),
                     sprintf("raw=%d", samples), "--",
                     file.path(build, "echo_child")), stdout = TRUE)
  stats::median(as.numeric(sapply(strsplit(lines, "\t"), `[`, 4)))
}

rows <- list()
add <- function(what, ours, peer, limit, against = "reticulate") {
  rows[[length(rows) + 1L]] <<- data.frame(
    what = what, ours = ours, peer = peer, against = against,
    ratio = ours / peer, limit = limit, stringsAsFactors = FALSE)
}
peer_or_na <- function(t, name) if (name %in% names(t)) t[[name]] else NA_real_

ret <- function(f) if (have_reticulate) list(reticulate = f) else list()

# ---- small values ----------------------------------------------------------
py_exec_code("x = 42")
if (have_reticulate) py_run_string("x = 42")
# reticulate exports a py_eval of its own: ours is named with its package.
t <- compare(c(list(ours = function() Tarnvel::py_eval("x")),
               ret(function() reticulate::py_eval("x"))), rounds = 15, batch = 200)
add("scalar py_eval", t[["ours"]], peer_or_na(t, "reticulate"), 2.5)

# ---- references: a method call and a module attribute ---------------------
# Against the same function through py_call and the same attribute through
# py_eval; reticulate's `$` on the same objects beside them (no limit).
methods_code <- "class O:\n    def method(self, x):\n        return x\nobj = O()\nimport math"
py_exec_code(methods_code)
obj <- Tarnvel::py_eval("obj")
tmath <- Tarnvel::py_import("math")
if (have_reticulate) {
  py_run_string(methods_code)
  robj <- reticulate::import_main()$obj
  rmath <- reticulate::import("math")
}
t <- compare(c(list(ours = function() obj$method(1),
                    py_call = function() Tarnvel::py_call("obj.method", 1)),
               ret(function() robj$method(1))), rounds = 15, batch = 200)
add("obj$method(1)", t[["ours"]], t[["py_call"]], 1.3, against = "py_call")
add("obj$method(1)", t[["ours"]], peer_or_na(t, "reticulate"), NA_real_)
t <- compare(c(list(ours = function() tmath$pi,
                    py_eval = function() Tarnvel::py_eval("math.pi")),
               ret(function() rmath$pi)), rounds = 15, batch = 200)
add("module$pi", t[["ours"]], t[["py_eval"]], 1.2, against = "py_eval")
add("module$pi", t[["ours"]], peer_or_na(t, "reticulate"), NA_real_)
rm(obj, tmath)

for (v in list(list("scalar", 1.5), list("1:10", 1:10))) {
  value <- v[[2]]
  t <- compare(c(list(ours = function() py_assign("y", value)),
                 ret(function() py_set_attr(main, "y", value))),
               rounds = 15, batch = 200)
  add(sprintf("py_assign %s", v[[1]]), t[["ours"]],
      peer_or_na(t, "reticulate"), 2.5)
}

# ---- bulk values ----------------------------------------------------------
both_ways <- function(label, value, name, limit, rounds = 7) {
  t <- compare(c(list(ours = function() py_assign(name, value)),
                 ret(function() py_set_attr(main, name, r_to_py(value)))),
               rounds = rounds, large = TRUE)
  add(sprintf("%s to Python", label), t[["ours"]],
      peer_or_na(t, "reticulate"), limit)
  if (have_reticulate) py_set_attr(main, name, r_to_py(value))
  t <- compare(c(list(ours = function() py_get_var(name, convert = TRUE)),
                 ret(function() py_to_r(py_get_attr(main, name)))),
               rounds = rounds, large = TRUE)
  add(sprintf("%s to R", label), t[["ours"]],
      peer_or_na(t, "reticulate"), limit)
  stopifnot(identical(py_get_var(name, convert = TRUE), value))
}

n <- 1e6
df <- data.frame(a = stats::runif(n), b = stats::runif(n), c = stats::runif(n),
                 d = stats::runif(n))
both_ways("1e6 x 4 numeric data frame (pandas)", df, "df", 1.0)
rm(df)
m <- matrix(stats::runif(1e6), 1000, 1000)
both_ways("1000 x 1000 double matrix (NumPy)", m, "m", 1.0)
rm(m)
# A plain vector arrives as a Python list on both sides.
both_ways("1e6 doubles (a list)", stats::runif(n), "v", 1.5, rounds = 9)
py_exec_code("del df, m, v")
if (have_reticulate) py_run_string("del df, m, v")

# ---- 100 MB of text and of bytes, against the pipe floor -------------------
size <- 1e8
floor <- pipe_floor(size, 9)
text <- strrep("x", size)
t <- compare(list(ours = function() py_assign("s", text)), rounds = 7,
             large = TRUE)
add("100 MB string to Python", t[["ours"]], floor, 1.2, "pipe floor")
t <- compare(list(ours = function() py_get_var("s", convert = TRUE)),
             rounds = 7, large = TRUE)
add("100 MB string to R", t[["ours"]], floor, 1.2, "pipe floor")
stopifnot(identical(py_get_var("s", convert = TRUE), text))
rm(text)
bytes <- as.raw(rep_len(0:255, size))
t <- compare(list(ours = function() py_assign("b", bytes)), rounds = 7,
             large = TRUE)
add("100 MB raw to Python", t[["ours"]], floor, 1.2, "pipe floor")
t <- compare(list(ours = function() py_get_var("b", convert = TRUE)),
             rounds = 7, large = TRUE)
add("100 MB raw to R", t[["ours"]], floor, 1.2, "pipe floor")
stopifnot(identical(py_get_var("b", convert = TRUE), bytes))
rm(bytes)
py_close()

# ---- peak memory: a 256 MiB double vector each way, each in a fresh R -------
peak_script <- function(direction) {
  sprintf('
    suppressPackageStartupMessages(library(Tarnvel))
    kib <- function(f) as.numeric(sub("^[^:]+:\\\\s*([0-9]+) kB$", "\\\\1",
      grep(paste0("^", f, ":"), readLines("/proc/self/status"), value = TRUE)))
    py_set_default_exec("%s")
    n <- 2^28 / 8
    if ("%s" == "to Python") {
      x <- stats::runif(n); invisible(gc())
      base <- kib("VmRSS"); py_assign("x", x)
    } else {
      py_exec_code(sprintf("import array; x = array.array(\\"d\\", bytes(%%d)).tolist()", 2^28))
      invisible(gc()); base <- kib("VmRSS")
      x <- py_get_var("x", convert = TRUE); stopifnot(length(x) == n)
    }
    cat((kib("VmHWM") - base) * 1024 / 2^28, "\\n")
    py_close()', python, direction)
}
for (direction in c("to Python", "to R")) {
  file <- tempfile(fileext = ".R")
  writeLines(peak_script(direction), file)
  # The last line: the start-up line of the instance comes first.
  printed <- system2(file.path(R.home("bin"), "Rscript"), file, stdout = TRUE)
  ratio <- as.numeric(utils::tail(printed, 1L))
  rows[[length(rows) + 1L]] <- data.frame(
    what = sprintf("peak memory, 256 MiB doubles %s", direction),
    ours = ratio, peer = 1, against = "value size", ratio = ratio,
    limit = 2.5, stringsAsFactors = FALSE)
}

# ---- report ------------------------------------------------------------------
tab <- do.call(rbind, rows)
fmt_time <- function(s) {
  ifelse(is.na(s), "-", ifelse(s < 1e-3, sprintf("%.1f us", s * 1e6),
                               ifelse(s < 1, sprintf("%.1f ms", s * 1e3),
                                      sprintf("%.2f s", s))))
}
memory <- grepl("^peak memory", tab$what)
lines <- c(
  sprintf("Values, %s; Python %s; reticulate %s", format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"),
          python, if (have_reticulate) as.character(utils::packageVersion("reticulate")) else "not installed"),
  "",
  "| operation | Tarnvel | compared with | its figure | ratio | limit | met |",
  "|---|---|---|---|---|---|---|",
  sprintf("| %s | %s | %s | %s | %s | %s | %s |", tab$what,
          ifelse(memory, sprintf("%.2f x value", tab$ours), fmt_time(tab$ours)),
          tab$against, ifelse(memory, "-", fmt_time(tab$peer)),
          ifelse(is.na(tab$ratio), "-", sprintf("%.2f", tab$ratio)),
          ifelse(is.na(tab$limit), "-", sprintf("%.2f", tab$limit)),
          ifelse(is.na(tab$ratio) | is.na(tab$limit), "-",
                 ifelse(tab$ratio <= tab$limit, "yes", "no"))))
writeLines(lines, file.path(results, "values.md"))
writeLines(lines)
