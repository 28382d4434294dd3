# A broken child never crashes R or hands it a wrong value: a worker whose
# own code spoils the shared region of a reply after its reference went
# out, and replies R has no memory for. Each runs in a child R process, so
# a crash fails the test instead of ending the suite.

# Python for the worker: after each reply that names a region, wait
# `_spoil_delay` seconds, then run `action` on the region (its name
# `name`, the worker's mapping `region`, the message's size `length`). The
# regions module (inst/python/tarnvel/regions.py) is wrapped as
# test-regions.R's wrap_worker does; the reply protocol writes a
# reference with one os.write, which is watched for it.
spoil_after_reply <- function(action) {
  paste(
    "import sys, os, time",
    "_regions = sys.modules['_tarnvel.regions']",
    "_protocol = sys.modules['_tarnvel.protocol']",
    "_spoil_delay = 0.0",
    "_sizes = []",
    "_spoiled = 0",
    "def _reference(pieces, length, _original=_regions.region_reference):",
    "    result = _original(pieces, length)",
    "    if result is not None: _sizes.append(length)",
    "    return result",
    "def _write(fd, data, _ns=globals()):",
    "    written = os.write(fd, data)",
    "    if not _sizes: return written",
    "    length = _sizes.pop()",
    "    name, region, pid = _regions.state.sent",
    "    time.sleep(_ns['_spoil_delay'])",
    paste0("    ", action),
    "    _ns['_spoiled'] += 1",
    "    return written",
    "class _Os:",
    "    write = staticmethod(_write)",
    "    def __getattr__(self, attribute): return getattr(os, attribute)",
    "_regions.region_reference = _reference",
    "_protocol.os = _Os()",
    sep = "\n"
  )
}

# Fetches `name` once after each delay, the worker spoiling the region as
# it goes; reports how many fetches came back whole, how many failed and
# the other outcomes, and whether the request after each was answered.
spoiled_fetches <- function() {
  outcomes <- character(0)
  in_step <- TRUE
  for (delay in c(0, 0, 0.001, 0.002, 0.005, 0.01, 0.02, 0.05)) {
    py_exec_code(sprintf("_spoil_delay = %g", delay))
    got <- value_or_error(py_get_var(name, convert = TRUE))
    outcomes <- c(outcomes, if (identical(got, expected)) "whole"
                  else if (is.character(got) && length(got) == 1 &&
                           grepl(error_pattern, got)) "refused"
                  else paste("wrong:", substr(paste(format(got), collapse = " "), 1, 80)))
    in_step <- in_step && identical(py_eval("40 + 2"), 42L)
  }
  report("whole", sum(outcomes == "whole"))
  report("refused", sum(outcomes == "refused"))
  report("other", outcomes[!outcomes %in% c("whole", "refused")])
  report("in_step", in_step)
  report("spoiled", py_eval("_spoiled"))
}

expect_spoiled_fetches_survive <- function(child) {
  expect_child_ok(child)
  got <- unname(child$reported[c("whole", "refused", "other", "in_step", "spoiled")])
  expect_identical(got[3:5], c("", "TRUE", "8"))
  expect_identical(sum(as.integer(got[1:2])), 8L)
}

test_that("a region the worker shrinks after its reply is the value or an error, never a crash", {
  skip_if_not(dir.exists("/dev/shm"), "no /dev/shm")
  child <- run_r_child(list(
    quote({
      invisible(py_eval("None"))  # loads the value code and its regions
      py_exec_code("big = bytes(range(256)) * 40000")
      expected <- as.raw(rep_len(0:255, 256 * 40000))
      name <- "big"
      error_pattern <- "shared memory"
    }),
    bquote(py_exec_code(.(spoil_after_reply(paste(
      "import _posixshmem; fd = _posixshmem.shm_open('/' + name, os.O_RDWR, mode=0);",
      "os.ftruncate(fd, 0); os.close(fd); _regions.state.drop_sent()"))))),
    body(spoiled_fetches),
    quote(py_close())
  ), values = list(), timeout = 120)
  expect_spoiled_fetches_survive(child)
})

test_that("an NA position the worker rewrites after its reply is never read again", {
  skip_if_not(dir.exists("/dev/shm"), "no /dev/shm")
  # The message ends with the NA count, the one NA position and the u32
  # count of warnings: the position lies 12 to 4 bytes before its end.
  child <- run_r_child(list(
    quote({
      invisible(py_eval("None"))
      py_exec_code("v = [0.5] * 1000000 + [None]")
      expected <- c(rep(0.5, 1e6), NA)
      name <- "v"
      error_pattern <- "bad value"
    }),
    bquote(py_exec_code(.(spoil_after_reply(
      "region[length - 12:length - 4] = (1 << 40).to_bytes(8, 'little')")))),
    body(spoiled_fetches),
    quote(py_close())
  ), timeout = 120)
  expect_spoiled_fetches_survive(child)
})

test_that("a reply R has no memory for fails alone and the next request reads its own reply", {
  skip_if_not(nzchar(Sys.which("sh")))
  # R's address space is capped at 600 MB (it starts near 100 MB); the
  # worker lifts the cap for itself, makes values of 700 MB whose first
  # bytes look like a reply, and sends them through the pipe (text form)
  # and through a region (a value).
  limited <- c("sh", "-c", 'ulimit -S -v 600000 && exec "$0" "$@"')
  child <- run_r_child(quote({
    py_exec_code(paste(
      "import resource",
      "resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))",
      "s = '0,2\\n66' + 'x' * 700000000",
      "b = s.encode()",
      sep = "\n"))
    report("text", error_text(py_get_var("s")))
    report("after_text", value_or_error(py_eval("40 + 2")))
    report("value", error_text(py_get_var("b", convert = TRUE)))
    report("after_value", value_or_error(py_eval("40 + 2")))
    py_exec_code("del s, b")
    py_close()
  }), launcher = limited, timeout = 120)
  expect_child_ok(child)
  got <- unname(child$reported[c("text", "after_text", "value", "after_value")])
  expect_match(got[c(1, 3)], "^Out of memory")
  expect_identical(got[c(2, 4)], c("42", "42"))
})
