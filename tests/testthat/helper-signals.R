# Signal and process-group state of processes, read from /proc, and a small
# shared object that lets an R process ignore or block signals itself.

# The signal numbers of a /proc/<pid>/status mask (SigIgn, SigBlk, SigCgt,
# SigPnd, ShdPnd: hexadecimal, bit n - 1 for signal n).
signal_set <- function(hex) {
  digits <- rev(strtoi(strsplit(hex, "")[[1]], 16L))
  bits <- unlist(lapply(digits, function(d) bitwAnd(d, c(1L, 2L, 4L, 8L)) != 0L))
  which(bits)
}

# Ignored, blocked, caught and pending signals of a process, from the lines
# of its /proc/<pid>/status (read now, or given as `lines`).
signal_state <- function(pid, lines = NULL) {
  if (is.null(lines)) lines <- readLines(sprintf("/proc/%d/status", pid), warn = FALSE)
  field <- function(name) {
    line <- grep(paste0("^", name, ":"), lines, value = TRUE)
    if (length(line) != 1L) stop("no ", name, " line in the status")
    signal_set(sub("^[A-Za-z]+:\\s*", "", line))
  }
  list(ignored = field("SigIgn"), blocked = field("SigBlk"), caught = field("SigCgt"),
       pending = sort(unique(c(field("SigPnd"), field("ShdPnd")))))
}

# The process group of a process: the third field after the command name in
# /proc/<pid>/stat.
process_group <- function(pid) {
  stat <- readLines(sprintf("/proc/%d/stat", pid), warn = FALSE)
  as.integer(strsplit(sub("^.*\\) ", "", stat[1]), " ")[[1]][3])
}

# Signal numbers by name, as the test interpreter's signal module has them.
signal_numbers <- function(names) {
  code <- sprintf("import signal; print(' '.join(str(int(getattr(signal, 'SIG' + n))) for n in %s))",
                  paste0("[", paste0("'", names, "'", collapse = ", "), "]"))
  out <- system2(test_python, c("-c", shQuote(code)), stdout = TRUE)
  stats::setNames(as.integer(strsplit(out, " ")[[1]]), names)
}

# Builds, once per test run, a shared object with two .C routines for an R
# process to change its own signal state:
#   .C("tarnvel_test_ignore_signal", signal, ok = 0L)  sets SIG_IGN
#   .C("tarnvel_test_block_signal", signal, ok = 0L)   adds it to the mask
# Skips the test when no shared object can be built.
signal_shim <- local({
  built <- NULL
  function() {
    if (!is.null(built) && file.exists(built)) return(built)
    dir <- tempfile("signal-shim-")
    dir.create(dir)
    writeLines(c(
      "#include <pthread.h>",
      "#include <signal.h>",
      "#include <string.h>",
      "void tarnvel_test_ignore_signal(int *sig, int *ok) {",
      "  struct sigaction action;",
      "  memset(&action, 0, sizeof action);",
      "  action.sa_handler = SIG_IGN;",
      "  sigemptyset(&action.sa_mask);",
      "  *ok = sigaction(*sig, &action, NULL) == 0;",
      "}",
      "void tarnvel_test_block_signal(int *sig, int *ok) {",
      "  sigset_t set;",
      "  sigemptyset(&set);",
      "  sigaddset(&set, *sig);",
      "  *ok = pthread_sigmask(SIG_BLOCK, &set, NULL) == 0;",
      "}"
    ), file.path(dir, "signal_shim.c"))
    log <- suppressWarnings(system(
      sprintf("cd %s && %s CMD SHLIB signal_shim.c 2>&1", shQuote(dir),
              shQuote(file.path(R.home("bin"), "R"))),
      intern = TRUE))
    so <- file.path(dir, paste0("signal_shim", .Platform$dynlib.ext))
    if (!file.exists(so)) {
      skip(paste("cannot build the signal shim:", paste(log, collapse = "\n")))
    }
    built <<- so
    so
  }
})
