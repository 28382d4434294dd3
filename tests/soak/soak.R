# Soak run: many requests on one instance, and many close-and-restart cycles
# over three instances. Afterwards the R process must hold the descriptors
# and child processes it started with, no zombie, and about the same memory.
#   SOAK_REQUESTS  requests on one instance   (default 10000)
#   SOAK_CYCLES    py_close/restart cycles    (default 1000)
library(Tarnvel)

requests <- as.integer(Sys.getenv("SOAK_REQUESTS", "10000"))
cycles <- as.integer(Sys.getenv("SOAK_CYCLES", "1000"))
python <- Sys.getenv("TARNVEL_TEST_PYTHON", "/usr/bin/python3")
py_set_default_exec(python)

fd_count <- function() length(list.files("/proc/self/fd"))

# Children of this R process, with their state letters from /proc/<pid>/stat.
children <- function() {
  me <- Sys.getpid()
  states <- character(0)
  for (dir in list.files("/proc", pattern = "^[0-9]+$")) {
    stat <- tryCatch(readLines(file.path("/proc", dir, "stat"), warn = FALSE),
                     error = function(e) character(0))
    if (length(stat) == 0) next
    # Fields after the command name, which is in parentheses and may hold
    # blanks: state, then parent pid.
    rest <- strsplit(sub("^.*\\) ", "", stat), " ")[[1]]
    if (as.integer(rest[2]) == me) states[dir] <- rest[1]
  }
  states
}

rss_kib <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmRSS:", status, value = TRUE)))
}

# Children are reaped synchronously, but the kernel may take a moment to
# drop the last /proc entry; wait a bounded time for that.
settle <- function(expected) {
  for (i in 1:50) {
    if (length(children()) == expected) break
    Sys.sleep(0.1)
  }
}

results <- logical(0)
check <- function(what, ok, detail = "") {
  cat(sprintf("%s %s %s\n", if (ok) "ok  " else "FAIL", what, detail))
  results[what] <<- ok
}

fd0 <- fd_count()
kids0 <- length(children())

invisible(capture.output({
  py_exec_code("counter = 0")
  # Warm up so the value buffer and Python's own caches reach their sizes.
  for (i in 1:200) py_exec_code("counter += 1")
  rss0 <- rss_kib()
  for (i in seq_len(requests)) {
    if (i %% 2 == 0) py_exec_code("counter += 1") else py_get_var("counter")
  }
  got <- py_get_var("counter")
  rss1 <- rss_kib()
}))
check("requests answered", got == as.character(200 + requests %/% 2), got)
check("memory flat over requests", rss1 - rss0 < 8 * 1024,
      sprintf("(%+.0f KiB)", rss1 - rss0))
check("one child while running", length(children()) == kids0 + 1)

invisible(capture.output({
  for (i in seq_len(cycles)) {
    for (id in c("", "a", "b")) py_exec_code("v = 1", instance = id)
    py_close()
  }
}))
settle(kids0)
kids <- children()
check("descriptors back to start", fd_count() == fd0,
      sprintf("(%d -> %d)", fd0, fd_count()))
check("children back to start", length(kids) == kids0,
      sprintf("(%d -> %d)", kids0, length(kids)))
check("no zombie", !any(kids == "Z"))

cat(sprintf("%d passed, %d failed\n", sum(results), sum(!results)))
quit(status = if (all(results)) 0L else 1L)
