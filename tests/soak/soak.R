# Soak run: many requests on one instance, and many close-and-restart cycles
# over three instances. Afterwards the R process must hold the descriptors
# and child processes it started with, no zombie, and about the same memory,
# both across the requests and across the cycles.
#   SOAK_REQUESTS  requests on one instance   (default 10000)
#   SOAK_CYCLES    py_close/restart cycles    (default 1000)
# Ends with one line "N passed, N failed" and a non-zero exit status when a
# check failed, also when an R error stopped the run early: the error
# counts as a failed check and the phases after it still run.
library(Tarnvel)

requests <- as.integer(Sys.getenv("SOAK_REQUESTS", "10000"))
cycles <- as.integer(Sys.getenv("SOAK_CYCLES", "1000"))
python <- Sys.getenv("TARNVEL_TEST_PYTHON", "/usr/bin/python3")

fd_count <- function() length(list.files("/proc/self/fd"))

# Children of this R process, with their state letters from /proc/<pid>/stat.
children <- function() {
  me <- Sys.getpid()
  states <- character(0)
  for (dir in list.files("/proc", pattern = "^[0-9]+$")) {
    stat <- tryCatch(readLines(file.path("/proc", dir, "stat"), warn = FALSE),
                     error = function(e) character(0),
                     warning = function(w) character(0))
    if (length(stat) == 0) next
    # Fields after the command name, which is in parentheses and may hold
    # blanks: state, then parent pid.
    rest <- strsplit(sub("^.*\\) ", "", stat), " ")[[1]]
    if (as.integer(rest[2]) == me) states[dir] <- rest[1]
  }
  states
}

# Resident memory after a full garbage collection, so what R itself holds
# in collectable objects does not count.
rss_kib <- function() {
  invisible(gc(full = TRUE))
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
  ok <- isTRUE(ok)
  cat(sprintf("%s %s %s\n", if (ok) "ok  " else "FAIL", what, detail))
  results[what] <<- ok
}

# Runs one phase; an R error in it is reported as that phase's failed check
# instead of ending the script before its summary.
phase <- function(name, code) {
  tryCatch(code, error = function(e) {
    check(paste(name, "ran to its end"), FALSE,
          sprintf("(R error: %s)", conditionMessage(e)))
  })
}

summarise <- function() {
  cat(sprintf("%d passed, %d failed\n", sum(results), sum(!results)))
  quit(save = "no", status = if (length(results) > 0 && all(results)) 0L else 1L)
}
# An error outside the phases still ends with the summary.
options(error = function() {
  check("soak script ran to its end", FALSE,
        sprintf("(R error: %s)", sub("^Error[^:]*: ", "", trimws(geterrmessage()))))
  summarise()
})

fd0 <- fd_count()
kids0 <- length(children())
cat(sprintf("# %d requests, %d cycles, %s\n", requests, cycles, python))

phase("requests", {
  py_set_default_exec(python)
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
})

# Each cycle starts three instances, fetches a 256 KiB value from each (the
# module's value buffer reaches that size), has each fail a request with a
# 256 KiB error text (which its controller keeps as its last error) and
# closes them all. What a closed instance leaves behind then adds up over
# the cycles: 256 KiB per instance would be 112 MiB over 150 cycles.
ids <- c("", "a", "b")
big <- 256 * 1024
cycle <- function() {
  for (id in ids) {
    py_exec_code(sprintf("v = 'c' * %d", big), instance = id)
    if (nchar(py_get_var("v", instance = id)) != big) {
      stop("instance ", encodeString(id, quote = "\""), " gave back a short value")
    }
    failed <- tryCatch({
      py_exec_code(sprintf("raise ValueError('e' * %d)", big), instance = id)
      FALSE
    }, tarnvel_error = function(e) nchar(e$text) > big)
    if (!failed) stop("instance ", encodeString(id, quote = "\""), " did not fail its request")
  }
  py_close()
}

phase("cycles", {
  py_close()
  py_set_default_exec(python)
  warm <- max(1L, min(20L, cycles %/% 4L))
  invisible(capture.output({
    # Warm up too: the first cycles reach the heap size every later cycle
    # reuses.
    for (i in seq_len(warm)) cycle()
    rss0 <- rss_kib()
    for (i in seq_len(cycles - warm)) cycle()
    rss1 <- rss_kib()
  }))
  check("memory flat over close/restart cycles", rss1 - rss0 < 8 * 1024,
        sprintf("(%+.0f KiB over %d cycles)", rss1 - rss0, cycles - warm))
})

# Values through shared regions both ways: each round sends 8 MiB to the
# child and fetches it back, both in regions, then makes a request without
# a large message, after which both sides drop their regions; so every
# round makes two new regions. A region either side fails to unmap stays
# resident in its process: 8 MiB a round, 320 MiB over 40 rounds. Both R's
# and the child's memory must stay flat.
transfers <- as.integer(Sys.getenv("SOAK_TRANSFERS", "40"))
child_rss_kib <- function(pid) {
  status <- readLines(file.path("/proc", pid, "status"))
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmRSS:", status, value = TRUE)))
}
phase("regions", {
  py_close()
  py_set_default_exec(python)
  value <- as.raw(rep_len(0:255, 8 * 1024 * 1024))
  round <- function() {
    py_assign("v", value)
    back <- py_get_var("v", convert = TRUE)
    py_exec_code("pass")
    back
  }
  invisible(capture.output({
    py_exec_code("pass")
    pid <- names(children())
    for (i in 1:3) round()
    rss0 <- rss_kib()
    child0 <- child_rss_kib(pid)
    same <- TRUE
    for (i in seq_len(transfers)) same <- identical(round(), value) && same
    rss1 <- rss_kib()
    child1 <- child_rss_kib(pid)
  }))
  check("values through regions come back whole", same)
  check("one child for the region rounds", length(pid) == 1, paste(pid))
  check("memory flat over region transfers", rss1 - rss0 < 64 * 1024,
        sprintf("(%+.0f KiB over %d rounds)", rss1 - rss0, transfers))
  check("child's memory flat over region transfers", child1 - child0 < 64 * 1024,
        sprintf("(%+.0f KiB over %d rounds)", child1 - child0, transfers))
  py_close()
  left <- list.files("/dev/shm", pattern = sprintf("^tarnvel-(%d|%s)-", Sys.getpid(),
                                                  paste(pid, collapse = "|")))
  check("no region left in /dev/shm", length(left) == 0, paste(left, collapse = " "))
})

phase("clean-up", {
  py_close()
  settle(kids0)
  kids <- children()
  check("descriptors back to start", fd_count() == fd0,
        sprintf("(%d -> %d)", fd0, fd_count()))
  check("children back to start", length(kids) == kids0,
        sprintf("(%d -> %d)", kids0, length(kids)))
  check("no zombie", !any(kids == "Z"))
})

summarise()
