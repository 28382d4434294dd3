# Descriptors and processes: a child holds its standard streams, its own two
# channels and what R itself left inheritable, never another instance's
# pipes or R's ends of any pipe; a process user code starts holds neither
# channel; and many requests and restarts leave R with the descriptors and
# children it had before.

pipe_inode <- function(target) {
  ifelse(grepl("^pipe:\\[[0-9]+\\]$", target), sub("^pipe:\\[([0-9]+)\\]$", "\\1", target),
         NA_character_)
}

# R's own descriptors: number, target, access mode (0 read, 1 write) and
# whether a child started now would inherit it (no close-on-exec flag).
r_descriptors <- function() {
  paths <- list.files("/proc/self/fd", full.names = TRUE)
  targets <- Sys.readlink(paths)
  flags <- vapply(basename(paths), function(fd) {
    info <- tryCatch(readLines(file.path("/proc/self/fdinfo", fd), warn = FALSE),
                     error = function(e) character(0), warning = function(w) character(0))
    line <- grep("^flags:", info, value = TRUE)
    if (length(line) == 1L) strtoi(sub("^flags:\\s*", "", line), 8L) else NA_integer_
  }, integer(1))
  keep <- nzchar(targets) & !is.na(flags)
  data.frame(fd = as.integer(basename(paths))[keep], target = targets[keep],
             mode = (flags %% 4L)[keep],
             inheritable = (bitwAnd(flags, 0x80000L) == 0L)[keep],
             stringsAsFactors = FALSE)
}

# Run inside a child: its descriptors as the child sees them, its result
# channel's number, and the descriptors of a process it starts with every
# inheritable descriptor passed on.
child_listing <- paste(
  "import fcntl, json, os, subprocess, sys",
  "def _descriptors():",
  "    rows = []",
  "    for name in os.listdir('/proc/self/fd'):",
  "        fd = int(name)",
  "        try:",
  "            rows.append({'fd': fd, 'target': os.readlink('/proc/self/fd/' + name),",
  "                         'mode': fcntl.fcntl(fd, fcntl.F_GETFL) & os.O_ACCMODE,",
  "                         'inheritable': os.get_inheritable(fd)})",
  "        except OSError:",
  "            pass  # the descriptor os.listdir itself used",
  "    return rows",
  "_lister = ('import os, json\\n'",
  "           'targets = []\\n'",
  "           'for name in os.listdir(\"/proc/self/fd\"):\\n'",
  "           '    try: targets.append(os.readlink(\"/proc/self/fd/\" + name))\\n'",
  "           '    except OSError: pass\\n'",
  "           'print(json.dumps(targets))\\n')",
  "listing = json.dumps({",
  "    'fds': _descriptors(),",
  "    'result_fd': int(sys.orig_argv[-1], 16),",
  "    'grandchild': json.loads(subprocess.run([sys.executable, '-c', _lister],",
  "        close_fds=False, stdout=subprocess.PIPE, check=True).stdout)})",
  sep = "\n")

test_that("a child holds only its own channels, its output pipes and what R left inheritable", {
  skip_without_proc()
  local_module()
  before <- r_descriptors()

  # A failed launch leaves its pipe ends in R until py_close; no child may
  # receive them either.
  py_set_exec("/nonexistent/python", "broken")
  invisible(utils::capture.output(
    expect_error(py_exec_code("x = 1", "broken"), "Couldn't start process")
  ))

  ids <- c("h1", "h2", "h3")
  quietly(for (id in ids) py_exec_code(child_listing, id))
  children <- lapply(ids, function(id) {
    jsonlite::fromJSON(py_get_var("listing", id), simplifyVector = TRUE)
  })
  names(children) <- ids
  now <- r_descriptors()

  module_pipes <- setdiff(na.omit(pipe_inode(now$target)), pipe_inode(before$target))
  expect_gte(length(module_pipes), 4L * length(ids))
  own <- list()
  for (id in ids) {
    child <- children[[id]]
    fds <- child$fds
    inode <- pipe_inode(fds$target)
    result_inode <- inode[fds$fd == child$result_fd]
    stream_inodes <- inode[fds$fd %in% 1:2]
    own[[id]] <- unique(intersect(inode, module_pipes))

    # Exactly four of the module's pipes: its result channel and its
    # command channel, neither of them passed on to processes it starts,
    # and its standard output and error, which the module relays to R's
    # console and which processes it starts share, as they would a
    # terminal.
    expect_length(own[[id]], 4L)
    expect_true(length(result_inode) == 1L && result_inode %in% own[[id]], info = id)
    expect_length(intersect(stream_inodes, own[[id]]), 2L)
    channels <- setdiff(own[[id]], stream_inodes)
    expect_length(channels, 2L)
    expect_false(any(fds$inheritable[inode %in% channels]), info = id)
    expect_length(intersect(na.omit(pipe_inode(child$grandchild)), channels), 0L)
    expect_length(setdiff(intersect(na.omit(pipe_inode(child$grandchild)), module_pipes),
                          stream_inodes), 0L)

    # Beyond its own pipes, everything is a descriptor R holds under the
    # same number, inheritable.
    rest <- fds[fds$fd > 2L & !(inode %in% own[[id]]), ]
    from_r <- now[now$inheritable, ]
    inherited <- paste(rest$fd, rest$target) %in% paste(from_r$fd, from_r$target)
    expect_true(all(inherited), info = paste(id, "holds", paste(rest$fd[!inherited], rest$target[!inherited], collapse = ", ")))
  }
  # No pipe belongs to two instances.
  expect_length(unique(unlist(own)), 4L * length(ids))

  # Where R and a child share a pipe, each holds its own end only: R never
  # the child's end, a child never R's.
  child_ends <- do.call(rbind, lapply(children, function(child) {
    data.frame(inode = pipe_inode(child$fds$target), mode = child$fds$mode)
  }))
  r_ends <- data.frame(inode = pipe_inode(now$target), mode = now$mode)
  shared <- intersect(paste(child_ends$inode, child_ends$mode)[child_ends$inode %in% module_pipes],
                      paste(r_ends$inode, r_ends$mode))
  expect_length(shared, 0L)
})

test_that("requests, crashes and restarts leave R's descriptors and children as they were", {
  skip_without_python()
  skip_without_proc()

  result <- run_r_child(function() {
    failed <- function(expr) tryCatch({ expr; FALSE }, error = function(e) TRUE)
    script <- system.file("python", "pythonwrapperscript.py", package = "Tarnvel")
    # Answers the launch with a wrong greeting and ends.
    impostor <- tempfile(fileext = ".py")
    writeLines("import os, sys\nos.write(int(sys.argv[-1], 16), b'HELLO\\n')", impostor)

    fd0 <- fd_count()
    kids0 <- length(child_states())
    ids <- c("", "a", "b")
    wrong <- 0
    invisible(capture.output({
      for (id in ids) py_exec_code("n = 0", id)
      for (i in 1:200) {
        id <- ids[[i %% 3 + 1]]
        if (i %% 4 == 0) wrong <- wrong + !failed(py_exec_code("raise ValueError(n)", id))
        else if (i %% 4 == 1) wrong <- wrong + !failed(py_get_var("missing", id))
        else if (i %% 4 == 2) py_exec_code("n += 1", id)
        else py_get_var("n", id)
      }
      running <- length(child_states()) - kids0
      py_close()

      # Every way a launch or a child can end, in each cycle: a child that
      # works, one that crashes, a command that does not start and a
      # script that does not greet.
      for (cycle in 1:50) {
        py_exec_code("v = 1", "a")
        wrong <- wrong + !failed(py_exec_code("import os; os._exit(3)", "b"))
        py_set_exec("/nonexistent/python", "c")
        wrong <- wrong + !failed(py_exec_code("v = 1", "c"))
        py_init(impostor)
        wrong <- wrong + !failed(py_exec_code("v = 1", "d"))
        py_init(script)
        py_close()
      }
    }))
    for (i in 1:50) if (length(child_states()) == kids0) break else Sys.sleep(0.1)
    report("running children", running)
    report("requests answered as expected", wrong == 0)
    report("descriptors added", fd_count() - fd0)
    report("children added", length(child_states()) - kids0)
    report("zombies", sum(child_states() == "Z"))
  }, timeout = 120)

  shown <- paste(result$output, collapse = "\n")
  expect_child_ok(result)
  observed <- result$reported[c("running children", "requests answered as expected",
                                "descriptors added", "children added", "zombies")]
  expect_identical(unname(observed), c("3", "TRUE", "0", "0", "0"), info = shown)
})

# Body of an R process that starts two instances and leaves without
# py_close(): at the end of its script, or killed (`how`). Before it goes it
# starts a background process that outlives it, holding whatever R left
# inheritable, and names it in `outliving` for the subreaper.
leave_without_close <- function() {
  invisible(capture.output({
    for (id in c("", "b")) {
      # The child's output goes to /dev/null: one left running must not
      # hold the pipe the test reads R's output through.
      py_exec_code(paste("import os", "null = os.open(os.devnull, os.O_WRONLY)",
                         "os.dup2(null, 1)", "os.dup2(null, 2)", "pid = os.getpid()",
                         sep = "\n"), id)
    }
  }))
  pids <- vapply(c("", "b"), function(id) as.integer(py_get_var("pid", id)), integer(1))
  background <- system("sleep 120 </dev/null >/dev/null 2>&1 & echo $!", intern = TRUE)
  writeLines(background, outliving)
  report("children", pids)
  report("background", background)
  report("running before exit", all(vapply(pids, is_child_of_r, logical(1))))
  if (how == "killed") tools::pskill(Sys.getpid(), tools::SIGKILL)
}

test_that("children end by themselves when R exits or is killed without py_close", {
  skip_on_os("windows")
  skip_without_python()
  skip_without_proc()
  subreaper <- test_path("subreaper.py")

  for (how in c("script end", "killed")) {
    outliving <- tempfile("outliving-")
    defer_to(unlink(outliving))
    # R runs under a subreaper, which waits for the processes R leaves
    # behind (up to 30 s after R has gone) and reports how they ended.
    child <- run_r_child(leave_without_close, values = list(how = how, outliving = outliving),
                         launcher = c(test_python, subreaper, "--outliving", outliving, "30"),
                         timeout = 90)
    got <- child$reported
    shown <- paste(c(how, child$output), collapse = "\n")
    if (how == "killed") {
      expect_identical(child$status, 128L + tools::SIGKILL, info = shown)
    } else {
      expect_child_ok(child)
    }
    expect_identical(unname(got["running before exit"]), "TRUE", info = shown)
    pids <- strsplit(got[["children"]], " | ", fixed = TRUE)[[1]]
    expect_length(pids, 2L)
    ended <- strsplit(got[["orphans ended"]], " | ", fixed = TRUE)[[1]]
    # Both children saw their command channel reach end of data and left
    # normally; none was still there to be killed, none is a zombie: the
    # subreaper reaped every process R left behind.
    expect_true(all(paste0(pids, ":exit 0") %in% ended), info = shown)
    expect_identical(unname(got["orphans left running"]), "", info = shown)
    # The background process R started was still there when they ended,
    # holding what R left inheritable, and had to be killed.
    expect_identical(unname(got["orphans killed"]), got[["background"]], info = shown)
  }
})
