# Many instances at work at once, from R: tasks on several instances
# against one call, py_map over a pool against one instance, py_start of
# many against one start, and a task's own cost against the synchronous
# request. Rounds alternate the two sides of each ratio, so both see the
# same load on the machine.
#   Rscript tasks_bench.R <results file> <python> <bench dir> <build dir>
args <- commandArgs(trailingOnly = TRUE)
out <- args[1]; python <- args[2]; bench_dir <- args[3]; build <- args[4]
source(file.path(bench_dir, "common.R"))
suppressPackageStartupMessages(library(Tarnvel))
dyn.load(file.path(build, "rlib", "rbench.so"))
py_set_default_exec(python)
quiet <- function(expr) invisible(capture.output(expr))

# CPU-bound work of a fixed amount of the child's own processor time.
spin_code <- paste(
  "import time",
  "def spin(seconds):",
  "    end = time.process_time() + seconds",
  "    n = 0",
  "    while time.process_time() < end:",
  "        n += 1",
  "    return n",
  sep = "\n")
timed <- function(expr) {
  t0 <- now()
  force(expr)
  now() - t0
}

# Four 1 s calls on four instances through tasks, against one such call.
four <- paste0("cpu", 1:4)
quiet(py_start(four))
for (id in four) py_exec_code(spin_code, instance = id)
one_call <- numeric(0)
four_calls <- numeric(0)
for (round in 1:3) {
  one_call <- c(one_call, timed(py_call("spin", 1, instance = four[[1]])))
  four_calls <- c(four_calls, timed(py_wait(lapply(four, function(id) {
    py_call_async("spin", 1, instance = id)
  }))))
}
emit(out, "tasks", "one_1s_call", 0, one_call)
emit(out, "tasks", "four_1s_tasks", 0, four_calls)

# py_map of 10 ms calls: 1,000 over 8 instances against 200 on one
# instance, as calls per second.
pool <- paste0("map", 1:8)
quiet(py_start(pool))
for (id in pool) py_exec_code(spin_code, instance = id)
one_rate <- numeric(0)
pool_rate <- numeric(0)
for (round in 1:3) {
  one_rate <- c(one_rate, 200 / timed(py_map(rep(0.01, 200), "spin", instances = pool[[1]])))
  pool_rate <- c(pool_rate, 1000 / timed(py_map(rep(0.01, 1000), "spin", instances = pool)))
}
emit(out, "tasks", "map_one_rate", 0, one_rate)
emit(out, "tasks", "map_pool_rate", 0, pool_rate)
py_close()

# py_start of 32 instances against the start of one, and, for the
# machine's own share, 32 bare starts at once against one bare start.
script <- file.path(bench_dir, "bare_start.py")
bare_one <- numeric(0)
bare_many <- numeric(0)
start_one <- numeric(0)
start_many <- numeric(0)
for (round in 1:5) {
  bare_one <- c(bare_one, .C("bench_bare_starts", python, script, 1L, seconds = double(1))$seconds)
  bare_many <- c(bare_many, .C("bench_bare_starts", python, script, 32L, seconds = double(1))$seconds)
  start_one <- c(start_one, timed(quiet(py_start("single"))))
  py_close()
  start_many <- c(start_many, timed(quiet(py_start(paste0("many", 1:32)))))
  py_close()
}
emit(out, "tasks", "start_one", 0, start_one)
emit(out, "tasks", "start_32", 0, start_many)
emit(out, "tasks", "bare_one", 0, bare_one)
emit(out, "tasks", "bare_32", 0, bare_many)

# A task's own cost: py_eval_async then py_wait of `1`, against py_eval.
quiet(py_start(""))
sync <- numeric(0)
async <- numeric(0)
for (round in 1:11) {
  sync <- c(sync, time_inline(py_eval("1"), 200, 5))
  async <- c(async, time_inline(py_wait(py_eval_async("1")), 200, 5))
}
emit(out, "tasks", "eval_sync", 0, sync)
emit(out, "tasks", "eval_task", 0, async)
py_close()
