# Configuration and shutdown: which instances each setting reaches, failed
# launches and their single attempt, what the child is started with, and
# py_close ending and reaping every child.

# A second name for the test interpreter, in a folder whose name has blanks,
# so the start-up line can show which command an instance was started with.
local_python_link <- function(env = parent.frame()) {
  dir <- tempfile("python link dir ")
  dir.create(dir)
  link <- file.path(dir, "python3 link")
  skip_if_not(file.symlink(test_python, link), "cannot create a symbolic link")
  defer_to(unlink(dir, recursive = TRUE), envir = env)
  link
}

# Descriptors of this R process that are pipes a child would inherit (no
# close-on-exec flag), from /proc/self/fdinfo.
inheritable_pipes <- function() {
  fds <- sort(as.integer(list.files("/proc/self/fd")))
  inherited <- vapply(fds, function(fd) {
    target <- Sys.readlink(sprintf("/proc/self/fd/%d", fd))
    if (!isTRUE(startsWith(target, "pipe:"))) return(FALSE)
    info <- tryCatch(readLines(sprintf("/proc/self/fdinfo/%d", fd), warn = FALSE),
                     error = function(e) character(0),
                     warning = function(w) character(0))
    flags <- grep("^flags:", info, value = TRUE)
    if (length(flags) == 0L) return(FALSE)
    flags <- strtoi(sub("^flags:[[:space:]]*", "", flags[1]), 8L)
    bitwAnd(flags, strtoi("2000000", 8L)) == 0L
  }, logical(1))
  fds[inherited]
}

test_that("py_set_default_exec reaches only instances created afterwards", {
  local_module()
  link <- local_python_link()
  quietly(py_exec_code("v = 'early'", instance = "early"))

  py_set_default_exec(link)
  # The running instance goes on with its interpreter; no new start.
  run <- run_captured(py_get_var("v", instance = "early"))
  expect_identical(run$value, "early")
  expect_identical(run$output, character(0))
  # A new instance starts with the new default.
  run <- run_captured(py_exec_code("import sys; exe = sys.executable", instance = "late"))
  expect_null(run$error)
  expect_identical(run$output, startup_line(link, "late"))
  expect_identical(py_get_var("exe", instance = "late"), link)

  # After py_close the default still holds, for every instance.
  py_close()
  expect_identical(run_captured(py_exec_code("v = 1", instance = "early"))$output,
                   startup_line(link, "early"))
})

test_that("py_set_exec before the first request sets that instance's command, until py_close", {
  local_module()
  link <- local_python_link()

  py_set_exec(link, instance = "own")
  py_set_exec(link, instance = NULL)
  run <- run_captured(py_exec_code("import sys; exe = sys.executable", instance = "own"))
  expect_null(run$error)
  expect_identical(run$output, startup_line(link, "own"))
  expect_identical(py_get_var("exe", instance = "own"), link)
  # NULL named the default instance.
  expect_identical(run_captured(py_exec_code("x = 1", instance = ""))$output,
                   startup_line(link, ""))
  # Other instances keep the default command.
  expect_identical(run_captured(py_exec_code("x = 1", instance = "other"))$output,
                   startup_line(test_python, "other"))
  # A later default does not override the instance's own command.
  py_set_exec(link, instance = "kept")
  py_set_default_exec("/nonexistent/python")
  run <- run_captured(py_exec_code("x = 1", instance = "kept"))
  expect_null(run$error)
  expect_identical(run$output, startup_line(link, "kept"))
  py_set_default_exec(test_python)

  # py_close forgets the command: the instance comes back with the default.
  py_close()
  expect_identical(run_captured(py_exec_code("x = 1", instance = "own"))$output,
                   startup_line(test_python, "own"))
})

test_that("py_set_exec on a running instance leaves its child serving requests", {
  local_module()
  quietly(py_exec_code("state = 'kept'", instance = "run"))
  pid <- child_pid("run")

  expect_warning(py_set_exec("/nonexistent/python", instance = "run"),
                 "py_close(\"run\") forgets the instance and this command; set it again after the close", fixed = TRUE)
  run <- run_captured(py_get_var("state", instance = "run"))
  expect_identical(run$value, "kept")
  expect_identical(run$output, character(0))
  expect_identical(child_pid("run"), pid)
})

test_that("a missing interpreter fails once with the start-up line, then without retrying, until py_close", {
  local_module()
  py_set_exec("/nonexistent/python", instance = "m")

  first <- run_captured(py_exec_code("x = 1", instance = "m"))
  expect_identical(first$output, startup_line("/nonexistent/python", "m"))
  expect_match(error_text(first$error), "Couldn't start process", fixed = TRUE)

  # No second attempt, for either request, and a new command changes nothing.
  expect_warning(py_set_exec(test_python, instance = "m"), "forgets the instance and this command")
  for (attempt in list(function() py_exec_code("x = 1", instance = "m"),
                       function() py_get_var("x", instance = "m"))) {
    again <- run_captured(attempt())
    expect_identical(again$output, character(0))
    expect_match(error_text(again$error),
                 "Already tried to start the python process and failed", fixed = TRUE)
  }
  # Other instances are not affected.
  expect_null(run_captured(py_exec_code("y = 1", instance = "fine"))$error)

  py_close()
  fresh <- run_captured(py_exec_code("x = 'works'", instance = "m"))
  expect_null(fresh$error)
  expect_identical(fresh$output, startup_line(test_python, "m"))
  expect_identical(py_get_var("x", instance = "m"), "works")
})

test_that("an interpreter command is one program name, never a command line", {
  local_module()
  commands <- c(paste(test_python, "-S"), paste0("'", test_python, "'"),
                paste0(test_python, " "), "")
  for (i in seq_along(commands)) {
    id <- paste0("cmd", i)
    py_set_exec(commands[i], instance = id)
    run <- run_captured(py_exec_code("x = 1", instance = id))
    expect_identical(run$output, startup_line(commands[i], id), info = commands[i])
    expect_false(is.null(run$error), info = commands[i])
    if (!is.null(run$error)) {
      expect_match(error_text(run$error), "Couldn't start process", fixed = TRUE,
                   info = commands[i])
    }
  }
})

test_that("py_init reaches only later instances; a missing script gives a bad greeting", {
  local_module()
  missing <- file.path(tempdir(), "no-such-wrapper-script.py")
  quietly(py_exec_code("v = 'running'", instance = "before"))
  py_set_exec(test_python, instance = "created")

  py_init(missing)
  # Existing controllers, started or not, keep the script they were created with.
  expect_identical(py_get_var("v", instance = "before"), "running")
  run <- run_captured(py_exec_code("v = 'created'", instance = "created"))
  expect_null(run$error)
  expect_identical(py_get_var("v", instance = "created"), "created")

  # A new one runs the missing script: the interpreter exits without greeting.
  run <- run_captured(py_exec_code("v = 1", instance = "after"))
  expect_identical(run$output, startup_line(test_python, "after"))
  expect_match(error_text(run$error), "Received bad identifier from python process",
               fixed = TRUE)
  again <- run_captured(py_get_var("v", instance = "after"))
  expect_identical(again$output, character(0))
  expect_match(error_text(again$error),
               "Already tried to start the python process and failed", fixed = TRUE)

  # Back to the installed script: fresh instances work again.
  py_close()
  py_init(wrapper_script())
  expect_null(run_captured(py_exec_code("v = 1", instance = "after"))$error)
})

test_that("py_init(\"\") makes new instances run the script of that name in the working directory", {
  local_module()
  dir <- tempfile("wrapper-dir-")
  dir.create(dir)
  # The script loads the worker package in the folder beside it.
  file.copy(wrapper_script(), dir)
  file.copy(file.path(dirname(wrapper_script()), "tarnvel"), dir, recursive = TRUE)
  old <- setwd(dir)
  on.exit({
    setwd(old)
    unlink(dir, recursive = TRUE)
  }, add = TRUE)

  py_init("")
  expect_null(run_captured(py_exec_code("v = 1", instance = "here"))$error)
  expect_identical(py_get_var("v", instance = "here"), "1")

  # Without the worker beside the script, or without the script, in the
  # working directory the start fails.
  for (file in c("tarnvel", "pythonwrapperscript.py")) {
    unlink(file.path(dir, file), recursive = TRUE)
    run <- run_captured(py_exec_code("v = 1", instance = paste("without", file)))
    expect_match(error_text(run$error), "Received bad identifier from python process",
                 fixed = TRUE, info = file)
  }
})

test_that("the child gets -u, the script path, its polling budget and the result channel, and a wrong greeting ends it", {
  local_module()
  skip_without_proc()
  old <- options(tarnvel.spin = 250)
  on.exit(options(old), add = TRUE)
  record <- tempfile("fake-child-record-")
  on.exit(unlink(record), add = TRUE)
  # Records what it was started with and which pipes it holds, answers with
  # the greeting word followed by a carriage return, then waits to be ended.
  script <- fake_child(c(
    "import json, os, stat, sys, time",
    "fd = int(sys.argv[-1], 16)",
    "def is_pipe(n):",
    "    try:",
    "        return stat.S_ISFIFO(os.fstat(n).st_mode)",
    "    except OSError:",
    "        return False",
    "pipes = [int(n) for n in os.listdir('/proc/self/fd') if is_pipe(int(n))]",
    "cmdline = open('/proc/self/cmdline', 'rb').read().split(b'\\0')[:-1]",
    "info = {'argv': sys.argv, 'cmdline': [a.decode() for a in cmdline],",
    "        'pid': os.getpid(), 'fd': fd, 'pipes': sorted(pipes),",
    "        'cpus': os.cpu_count()}",
    sprintf("with open(%s, 'w') as f:", encodeString(record, quote = "'")),
    "    json.dump(info, f)",
    "os.write(fd, b'TARNVEL\\r\\n')",
    "time.sleep(30)"
  ))
  # The pipes of a running instance are close-on-exec on this side, so they
  # cannot reach the next child.
  baseline <- inheritable_pipes()
  quietly(py_exec_code("x = 1", instance = "running"))
  expect_identical(inheritable_pipes(), baseline)
  py_init(script)
  started <- Sys.time()
  run <- run_captured(py_exec_code("x = 1", instance = "fake"))
  expect_lt(as.numeric(difftime(Sys.time(), started, units = "secs")), 20)
  expect_identical(run$output, startup_line(test_python, "fake"))
  expect_match(error_text(run$error), "Received bad identifier from python process",
               fixed = TRUE)

  expect_true(file.exists(record))
  info <- jsonlite::fromJSON(paste(readLines(record, warn = FALSE), collapse = ""))
  # The script sees its path, its polling budget (the option tarnvel.spin,
  # none on one processor) and the result channel's handle; the
  # interpreter itself was given -u first.
  expect_identical(info$argv[1], script)
  expect_length(info$argv, 3L)
  expect_identical(info$argv[2], if (identical(info$cpus, 1L)) "--spin-us=0" else "--spin-us=250")
  expect_match(info$argv[3], "^0x[0-9A-F]{16}$")
  expect_identical(info$cmdline, c(test_python, "-u", script, info$argv[2:3]))
  expect_identical(strtoi(substring(info$argv[3], 3), 16L), info$fd)
  # Besides standard input and the result channel it holds only pipes that
  # this R process had already passed on to every child before any
  # instance started (standard output and error may be pipes too).
  expect_true(all(c(0L, info$fd) %in% info$pipes))
  extra <- setdiff(info$pipes, c(0L, 1L, 2L, info$fd))
  expect_true(all(extra %in% baseline), info = paste(extra, collapse = " "))
  # The controller ended and reaped the child instead of waiting for it.
  expect_true(wait_until(function() !is_child_of_r(info$pid)))
})

test_that("py_close ends and reaps every child, and may be called again", {
  local_module()
  skip_without_proc()
  py_close()
  py_close()

  ids <- c("", "b", "a", "B")
  pids <- vapply(ids, child_pid, integer(1))
  expect_true(all(vapply(pids, is_child_of_r, logical(1))))
  expect_true(all(vapply(pids, function(p) proc_status(p)$state != "Z", logical(1))))

  py_close()
  gone <- wait_until(function() !any(vapply(pids, is_child_of_r, logical(1))))
  expect_true(gone, info = paste(pids, collapse = " "))
  py_close()

  # Everything starts afresh: start-up lines again, definitions gone.
  for (id in ids) {
    run <- run_captured(py_get_var("_tarnvel_pid", instance = id))
    expect_identical(run$output, startup_line(test_python, id), info = id)
    expect_match(error_text(run$error), "NameError", fixed = TRUE, info = id)
  }
})

test_that("py_close lets a child end as a program ends: atexit handlers, finally blocks, buffered writes", {
  local_module()
  dir <- tempfile("tarnvel-close-")
  dir.create(dir)
  defer_to(unlink(dir, recursive = TRUE))
  # Each of the three happens only while the interpreter shuts down: the
  # handler at exit, the suspended generator's finally when the namespace
  # is cleared, the file's buffer when the file object goes.
  quietly(py_exec_code(paste(
    "import atexit, os",
    sprintf("out = %s", encodeString(dir, quote = "'")),
    # Names are bound early: finalisation clears the namespaces first.
    "def note(path, text, open=open):",
    "    with open(path, 'w') as f:",
    "        f.write(text)",
    "atexit.register(note, os.path.join(out, 'atexit'), 'ran')",
    "def held(path=os.path.join(out, 'finally'), note=note):",
    "    try:",
    "        yield",
    "    finally:",
    "        note(path, 'ran')",
    "suspended = held()",
    "next(suspended)",
    "buffered = open(os.path.join(out, 'buffered'), 'w')",
    "buffered.write('kept')",
    sep = "\n")))
  expect_identical(file.size(file.path(dir, "buffered")), 0)
  expect_false(any(file.exists(file.path(dir, c("atexit", "finally")))))

  py_close()
  read <- function(name) {
    path <- file.path(dir, name)
    if (file.exists(path)) paste(readLines(path, warn = FALSE), collapse = "\n") else NA_character_
  }
  expect_identical(vapply(c("atexit", "finally", "buffered"), read, ""),
                   c(atexit = "ran", finally = "ran", buffered = "kept"))
})

test_that("a leading ~ in commands and the script path is the home directory, as in R's file functions", {
  local_module()
  home <- tempfile("home-")
  dir.create(file.path(home, "bin"), recursive = TRUE)
  defer_to(unlink(home, recursive = TRUE))
  skip_if_not(file.symlink(test_python, file.path(home, "bin", "py")) &&
                file.symlink(dirname(wrapper_script()), file.path(home, "wrapper")),
              "cannot create a symbolic link")
  child <- run_r_child(quote({
    home <- Sys.getenv("HOME")
    report("expanded", path.expand("~/bin/py") == file.path(home, "bin", "py"))
    py_init("~/wrapper/pythonwrapperscript.py")
    py_set_default_exec("~/bin/py")
    py_set_exec("~/bin/py", "own")
    for (id in c("", "own")) {
      report(paste("start", id), capture.output(py_exec_code("import sys\nv = sys.version_info[0]", id)))
      report(paste("value", id), py_get_var("v", id))
    }
    known <- py_instances()
    report("commands", known$command[match(c("", "own"), known$identifier)])
    py_close()
  }), env = c(HOME = home))
  expect_child_ok(child)
  got <- child$reported
  expect_identical(unname(got["expanded"]), "TRUE")
  command <- file.path(home, "bin", "py")
  for (id in c("", "own")) {
    expect_identical(unname(got[paste("start", id)]), startup_line(command, id), info = id)
    expect_identical(unname(got[paste("value", id)]), "3", info = id)
  }
  expect_identical(unname(got["commands"]), paste(command, command, sep = " | "))
})
