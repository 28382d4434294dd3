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

fmt_time <- function(s) {
  ifelse(is.na(s), "-", ifelse(s < 1e-3, sprintf("%.1f us", s * 1e6),
                               ifelse(s < 1, sprintf("%.1f ms", s * 1e3),
                                      sprintf("%.2f s", s))))
}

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

# The round trip of the C++ floors, one sample per line: blocking reads
# (the system wakes the sleeping side) and, with FLOOR_SPIN=1, reads that
# spin on both sides (neither ever sleeps).
rtt_floor <- function(spin, samples = 201) {
  old <- Sys.getenv("FLOOR_SPIN")
  Sys.setenv(FLOOR_SPIN = if (spin) "1" else "0")
  on.exit(Sys.setenv(FLOOR_SPIN = old))
  lines <- system2(file.path(build, "floor_parent"),
                   c("pipe", '""', "size", "0", sprintf("raw=%d", samples),
                     "--", file.path(build, "echo_child")), stdout = TRUE)
  stats::median(as.numeric(sapply(strsplit(lines, "\t"), `[`, 4)))
}

# One warm memcpy of `bytes` in this process (bench/rbench.c).
dyn.load(file.path(build, "rlib", "rbench.so"))
memcpy_floor <- function(bytes) {
  .C("bench_memcpy", as.double(bytes), seconds = double(1))$seconds
}

rows <- list()
add <- function(what, ours, peer, limit, against = "reticulate", floor = "") {
  rows[[length(rows) + 1L]] <<- data.frame(
    what = what, ours = ours, peer = peer, against = against,
    ratio = ours / peer, limit = limit, floor = floor,
    stringsAsFactors = FALSE)
}
peer_or_na <- function(t, name) if (name %in% names(t)) t[[name]] else NA_real_

ret <- function(f) if (have_reticulate) list(reticulate = f) else list()

# ---- small values ----------------------------------------------------------
# Each beside the round trip of the floors, measured in this run just
# before: what a request costs when the system wakes the other side, and
# when neither side sleeps.
floors <- c(pipe = rtt_floor(FALSE), spin = rtt_floor(TRUE))
small_floor <- sprintf("pipe %s, spin %s", fmt_time(floors[["pipe"]]),
                       fmt_time(floors[["spin"]]))
py_exec_code("x = 42")
if (have_reticulate) {
  py_run_string("x = 42")
  # The builtin fetched once, as a user would keep it.
  py_len <- import_builtins()$len
}
# reticulate exports a py_eval and a py_call of its own: ours are named
# with their package.
small <- list(
  list("py_eval(\"1\")", function() Tarnvel::py_eval("1"),
       function() reticulate::py_eval("1"), 1.5),
  list("py_eval(\"x\")", function() Tarnvel::py_eval("x"),
       function() reticulate::py_eval("x"), 1.5),
  list("py_call(\"len\", 1:10)", function() Tarnvel::py_call("len", 1:10),
       function() py_len(1:10), 1.5),
  list("py_assign scalar", function() py_assign("y", 1.5),
       function() py_set_attr(main, "y", 1.5), 2.0),
  list("py_assign 1:10", function() py_assign("y", 1:10),
       function() py_set_attr(main, "y", 1:10), 2.5))
for (case in small) {
  t <- compare(c(list(ours = case[[2]]), ret(case[[3]])), rounds = 15,
               batch = 200)
  add(case[[1]], t[["ours"]], peer_or_na(t, "reticulate"), case[[4]],
      floor = small_floor)
}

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

# ---- mixed traffic: what users see -----------------------------------------
# The figures above time one direction back to back. Here each round sends
# every value to Python and back with a small request before each transfer,
# directions alternating, on each side in turn, as a session does; every
# transfer is beside one warm memcpy of its bytes, timed in the same round.
n <- 1e6
mixed <- list(
  list(label = "1000 x 1000 double matrix (NumPy)", name = "m",
       value = matrix(stats::runif(1e6), 1000, 1000), to_py = 3, to_r = 1.0),
  list(label = "1e6 x 4 numeric data frame (pandas)", name = "df",
       value = data.frame(a = stats::runif(n), b = stats::runif(n),
                          c = stats::runif(n), d = stats::runif(n)),
       to_py = 3, to_r = 1.0),
  list(label = "100 MB raw", name = "b",
       value = as.raw(rep_len(0:255, 1e8)), to_py = 4, to_r = 1.5))
sides <- list(ours = list(
  small = function() Tarnvel::py_eval("1"),
  put = function(name, value) py_assign(name, value),
  get = function(name) py_get_var(name, convert = TRUE)))
if (have_reticulate) sides$reticulate <- list(
  small = function() reticulate::py_eval("1"),
  put = function(name, value) py_set_attr(main, name, r_to_py(value)),
  get = function(name) py_to_r(py_get_attr(main, name)))
timed <- function(expr) { t0 <- now(); force(expr); now() - t0 }
rounds <- 7
keys <- c(outer(vapply(mixed, `[[`, "", "name"),
                c("put", "get", "memcpy", "rcopy"), paste, sep = "."))
times <- array(NA_real_, c(rounds, length(sides), length(keys)),
               list(NULL, names(sides), keys))
for (r in seq_len(rounds)) {
  for (side in names(sides)) {
    f <- sides[[side]]
    for (v in mixed) {
      invisible(gc())
      f$small()
      times[r, side, paste0(v$name, ".put")] <- timed(f$put(v$name, v$value))
      f$small()
      invisible(gc())
      got <- NULL
      times[r, side, paste0(v$name, ".get")] <- timed(got <- f$get(v$name))
      if (r == 1L) stopifnot(isTRUE(all.equal(got, v$value, check.attributes = FALSE)))
      rm(got)
      bytes <- as.numeric(utils::object.size(v$value))
      times[r, side, paste0(v$name, ".memcpy")] <- memcpy_floor(bytes)
      # R's own copy into a fresh vector, the floor of a value arriving in R.
      invisible(gc())
      times[r, side, paste0(v$name, ".rcopy")] <- timed({
        y <- v$value; y[[1L]][1L] <- y[[1L]][1L]; y })
    }
  }
}
med <- apply(times, c(2, 3), stats::median)
for (v in mixed) {
  key <- function(what) paste0(v$name, ".", what)
  memcpy <- med["ours", key("memcpy")]
  rcopy <- med["ours", key("rcopy")]
  ret_put <- if (have_reticulate) med["reticulate", key("put")] else NA_real_
  ret_get <- if (have_reticulate) med["reticulate", key("get")] else NA_real_
  add(sprintf("%s to Python, mixed", v$label), med["ours", key("put")], memcpy,
      v$to_py, "warm memcpy",
      sprintf("reticulate %s", fmt_time(ret_put)))
  if (v$name == "b") {
    add(sprintf("%s to R, mixed", v$label), med["ours", key("get")], rcopy,
        v$to_r, "R's copy into a fresh vector",
        sprintf("memcpy %s, reticulate %s", fmt_time(memcpy), fmt_time(ret_get)))
  } else {
    add(sprintf("%s to R, mixed", v$label), med["ours", key("get")], ret_get,
        v$to_r, "reticulate", sprintf("memcpy %s", fmt_time(memcpy)))
  }
}
py_exec_code("del m, df, b")
if (have_reticulate) py_run_string("del m, df, b")
rm(mixed)
invisible(gc())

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

# ---- fresh memory: 100 MB raw to Python at once after a free, and later ----
# A value that must own a copy in Python gets fresh pages. A virtual
# machine may hand freed pages back to its host a moment after they are
# freed, and the host then provides them again page by page: pages freed a
# few seconds ago cost far more than pages freed just now, and the mixed
# rounds above are seconds apart. Here our transfer and Python's own copy
# into a new bytes (in the worker, from a buffer it keeps) are each timed
# at once after 100 MB was freed and 3 s after, in alternating rounds.
py_exec_code(paste(
  "import time as _time",
  "_floor_source = bytearray(b'\\x01') * 100_000_000",
  "def _fresh_copy(pause):",
  "    freed = bytes(_floor_source)",
  "    del freed",
  "    _time.sleep(pause)",
  "    t = _time.perf_counter()",
  "    b = bytes(_floor_source)",
  "    t = _time.perf_counter() - t",
  "    del b",
  "    return t", sep = "\n"))
pause <- 3
fresh <- matrix(NA_real_, 5, 4, dimnames = list(NULL, c(
  "ours.now", "ours.later", "python.now", "python.later")))
for (r in seq_len(nrow(fresh))) {
  for (later in c(FALSE, TRUE)) {
    py_assign("b", bytes)
    py_exec_code("del b")
    if (later) Sys.sleep(pause)
    fresh[r, if (later) "ours.later" else "ours.now"] <- timed(py_assign("b", bytes))
    py_exec_code("del b")
    fresh[r, if (later) "python.later" else "python.now"] <-
      Tarnvel::py_eval(sprintf("_fresh_copy(%d)", if (later) pause else 0L))
  }
}
fresh <- apply(fresh, 2, stats::median)
add("100 MB raw to Python, at once after a free", fresh[["ours.now"]],
    fresh[["python.now"]], NA_real_, "Python's copy into a fresh bytes, likewise")
add(sprintf("100 MB raw to Python, %d s after a free", pause), fresh[["ours.later"]],
    fresh[["python.later"]], NA_real_, "Python's copy into a fresh bytes, likewise")
py_exec_code("del _floor_source")
py_assign("b", bytes)  # for the rows that fetch it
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
    limit = 2.5, floor = "", stringsAsFactors = FALSE)
}

# ---- report ------------------------------------------------------------------
tab <- do.call(rbind, rows)
memory <- grepl("^peak memory", tab$what)
lines <- c(
  sprintf("Values, %s; Python %s; reticulate %s", format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"),
          python, if (have_reticulate) as.character(utils::packageVersion("reticulate")) else "not installed"),
  "",
  "| operation | Tarnvel | compared with | its figure | ratio | limit | met | floors |",
  "|---|---|---|---|---|---|---|---|",
  sprintf("| %s | %s | %s | %s | %s | %s | %s | %s |", tab$what,
          ifelse(memory, sprintf("%.2f x value", tab$ours), fmt_time(tab$ours)),
          tab$against, ifelse(memory, "-", fmt_time(tab$peer)),
          ifelse(is.na(tab$ratio), "-", sprintf("%.2f", tab$ratio)),
          ifelse(is.na(tab$limit), "-", sprintf("%.2f", tab$limit)),
          ifelse(is.na(tab$ratio) | is.na(tab$limit), "-",
                 ifelse(tab$ratio <= tab$limit, "yes", "no")),
          ifelse(tab$floor == "", "-", tab$floor)))
writeLines(lines, file.path(results, "values.md"))
writeLines(lines)
