# Launch attributes of a child: a process group of its own, every signal
# disposition at its default and an empty signal mask, whatever R's own
# signal state is when the child starts.

test_that("a child starts in its own process group with default signal dispositions and an empty mask, whatever R's signal state", {
  skip_on_os("windows")
  skip_without_python()
  skip_without_proc()
  shim <- signal_shim()
  sig <- signal_numbers(c("HUP", "INT", "QUIT", "USR1", "PIPE", "TERM", "XFSZ", "RTMIN"))
  # The signals between the kernel's first real-time signal (32) and the C
  # library's SIGRTMIN are the C library's own (glibc: cancellation and
  # set*id). glibc's posix_spawn leaves them ignored in every child it
  # starts, whatever the attributes ask; they are not the host's, and no
  # program outside the C library uses them, so they are left out.
  libc_own <- if (sig[["RTMIN"]] > 32L) seq(32L, sig[["RTMIN"]] - 1L) else integer(0)

  # The interpreter command of one instance: a shell script that writes its
  # own /proc status, as the child is at the moment it was started, and
  # then becomes the interpreter (same process, same state). The shell's
  # builtins read it, so no further process is involved.
  dir <- tempfile("launch-")
  dir.create(dir)
  defer_to(unlink(dir, recursive = TRUE))
  record <- file.path(dir, "at-exec")
  recorder <- file.path(dir, "recording-python")
  writeLines(c(
    "#!/bin/sh",
    sprintf("{ while IFS= read -r line; do printf '%%s\\n' \"$line\"; done </proc/$$/status; } >%s",
            shQuote(record)),
    sprintf("exec %s \"$@\"", shQuote(test_python))
  ), recorder)
  Sys.chmod(recorder, "755")

  ignored_by_r <- sig[c("HUP", "INT", "QUIT", "PIPE", "TERM")]
  blocked_by_r <- sig[c("INT", "USR1", "PIPE", "TERM")]
  child <- run_r_child(function() {
    dyn.load(shim)
    for (s in ignored_by_r) {
      stopifnot(.C("tarnvel_test_ignore_signal", s, ok = 0L)$ok == 1L)
    }
    for (s in blocked_by_r) {
      stopifnot(.C("tarnvel_test_block_signal", s, ok = 0L)$ok == 1L)
    }
    own <- signal_state(Sys.getpid())
    report("R ignores", own$ignored)
    report("R blocks", own$blocked)
    report("R group", process_group(Sys.getpid()))

    py_set_exec(recorder, "recorded")
    invisible(capture.output({
      py_exec_code("import os\npid = os.getpid()", "recorded")
      py_exec_code("import os\npid = os.getpid()", "plain")
    }))
    for (id in c("recorded", "plain")) {
      pid <- as.integer(py_get_var("pid", id))
      state <- signal_state(pid)
      report(paste(id, "pid"), pid)
      report(paste(id, "group"), process_group(pid))
      report(paste(id, "ignores"), state$ignored)
      report(paste(id, "blocks"), state$blocked)
      report(paste(id, "catches"), state$caught)
    }
    # What an empty mask is for: SIGINT reaches user code as
    # KeyboardInterrupt (the loop is the hang guard of a blocked SIGINT).
    report("interrupt", error_text(py_exec_code(paste(
      "import os, signal, time",
      "os.kill(os.getpid(), signal.SIGINT)",
      "for _ in range(100): time.sleep(0.1)", sep = "\n"), "plain")))
    py_close()
  }, values = list(shim = shim, recorder = recorder, ignored_by_r = ignored_by_r,
                   blocked_by_r = blocked_by_r, signal_set = signal_set,
                   signal_state = signal_state, process_group = process_group))
  expect_child_ok(child)
  got <- child$reported
  shown <- paste(child$output, collapse = "\n")
  numbers <- function(key) sort(as.integer(strsplit(got[[key]], " | ", fixed = TRUE)[[1]]))

  # The set-up took: R itself ignores and blocks these signals when the
  # children start, so a child that simply inherited R's state would show it.
  expect_true(all(ignored_by_r %in% numbers("R ignores")), info = shown)
  expect_true(all(blocked_by_r %in% numbers("R blocks")), info = shown)

  # At the moment it starts, the child ignores nothing and blocks nothing.
  expect_true(file.exists(record), info = shown)
  at_exec <- signal_state(lines = readLines(record, warn = FALSE))
  expect_identical(setdiff(at_exec$ignored, libc_own), integer(0), info = "SigIgn at exec")
  expect_identical(at_exec$blocked, integer(0), info = "SigBlk at exec")

  for (id in c("recorded", "plain")) {
    pid <- as.integer(got[[paste(id, "pid")]])
    # A group of its own, led by the child: a terminal's Ctrl-C, sent to
    # R's foreground group, does not reach it.
    expect_identical(as.integer(got[[paste(id, "group")]]), pid, info = id)
    expect_false(identical(got[[paste(id, "group")]], got[["R group"]]), info = id)
    # Running the worker, it still blocks nothing. It ignores only what
    # CPython ignores itself at start-up (SIGPIPE, SIGXFSZ), and SIGINT is
    # caught by the worker's handler, not ignored.
    expect_identical(numbers(paste(id, "blocks")), integer(0), info = id)
    expect_identical(setdiff(numbers(paste(id, "ignores")), c(sig[c("PIPE", "XFSZ")], libc_own)),
                     integer(0), info = id)
    expect_true(sig[["INT"]] %in% numbers(paste(id, "catches")), info = id)
  }
  expect_match(got[["interrupt"]], "KeyboardInterrupt$")
})

test_that("a worker starts with the allocator settings added to GLIBC_TUNABLES, and user code sees it as R has it", {
  skip_on_os("windows")
  skip_without_python()
  skip_without_proc()
  local_module()
  # glibc rewrites the variable in the process's own copy of its first
  # environment as it reads it, so the settings are told by what they do: a
  # freed large block with a live one above it stays resident when large
  # blocks come from the heap (glibc.malloc.mmap_max=0, with the trim
  # threshold above its size), and goes at once when it was a mapping.
  cases <- list(
    list(label = "none of R's", user = NA, kept = TRUE, seen = NULL),
    list(label = "one of them the user's", user = "glibc.malloc.mmap_max=5",
         kept = FALSE, seen = "glibc.malloc.mmap_max=5"),
    list(label = "others of the user's", user = "glibc.malloc.check=3:glibc.malloc.tcache_count=2",
         kept = TRUE, seen = "glibc.malloc.check=3:glibc.malloc.tcache_count=2"))
  old <- Sys.getenv("GLIBC_TUNABLES", unset = NA)
  on.exit(if (is.na(old)) Sys.unsetenv("GLIBC_TUNABLES") else Sys.setenv(GLIBC_TUNABLES = old),
          add = TRUE)
  for (case in cases) {
    if (is.na(case$user)) Sys.unsetenv("GLIBC_TUNABLES") else Sys.setenv(GLIBC_TUNABLES = case$user)
    quietly(py_exec_code(paste(
      "import os",
      "def resident():",
      "    with open('/proc/self/statm') as f:",
      "        return int(f.read().split()[1]) * os.sysconf('SC_PAGE_SIZE')",
      "block = bytearray(100 << 20)",
      "above = bytearray(64 << 10)",
      "before = resident()",
      "del block",
      "kept = before - resident() < (5 << 20)",
      sep = "\n"), instance = "tunables"))
    expect_identical(py_eval("kept", instance = "tunables"), case$kept, label = case$label)
    expect_identical(py_eval("os.environ.get('GLIBC_TUNABLES')", instance = "tunables"),
                     case$seen, label = case$label)
    expect_null(py_eval("os.environ.get('TARNVEL_ADDED_TUNABLE')", instance = "tunables"))
    py_close("tunables")
  }
})
