# Large values through shared regions: they round trip, they did travel in
# regions, and nothing is left in /dev/shm, also when the child is killed
# part-way or names a region that is not there.

skip_without_shm <- function() {
  skip_if_not(dir.exists("/dev/shm"), "no /dev/shm to look at")
}

regions_of <- function(pid) {
  list.files("/dev/shm", pattern = sprintf("^tarnvel-%d-", pid))
}

# The worker's regions module (inst/python/tarnvel/regions.py), loaded with
# the value code at the first value command.
load_regions <- function() invisible(py_eval("None"))

# Wraps the regions module's function `name` so that it counts its calls in
# `_calls_<name>` and then runs `then` (Python, with `result` bound).
wrap_worker <- function(name, then = "") {
  load_regions()
  quietly(py_exec_code(paste(
    "import sys",
    "_g = sys.modules['_tarnvel.regions'].__dict__",
    sprintf("_calls_%s = 0", name),
    sprintf("_original = _g['%s']", name),
    "def _wrapped(*args, _original=_original, _ns=globals()):",
    sprintf("    _ns['_calls_%s'] += 1", name),
    "    result = _original(*args)",
    if (nzchar(then)) paste0("    ", then) else "",
    "    return result",
    sprintf("_g['%s'] = _wrapped", name),
    sep = "\n"
  )))
}

calls <- function(name) py_eval(sprintf("_calls_%s", name))

# Counts, in `_calls_view_of`, the messages of R's the worker reads from a
# region: through a mapping it keeps, so open_region runs only for a region
# it has not mapped yet.
count_region_reads <- function() {
  load_regions()
  quietly(py_exec_code(paste(
    "import sys",
    "_R = sys.modules['_tarnvel.regions'].Regions",
    "_calls_view_of = 0",
    "def _view_of(self, *args, _original=_R.view_of, _ns=globals()):",
    "    _ns['_calls_view_of'] += 1",
    "    return _original(self, *args)",
    "_R.view_of = _view_of",
    sep = "\n"
  )))
}

test_that("large values of every kind travel in regions both ways and round trip", {
  skip_without_shm()
  local_module()
  pid <- child_pid()
  count_region_reads()
  wrap_worker("region_reference")
  # Each above the 1 MiB from which messages travel in regions.
  values <- list(
    raw = as.raw(rep_len(0:255, 3e6)),
    string = strrep("\u00e9x", 1e6),
    doubles = c(runif(2e5), NA, NaN, Inf),
    integers = c(1:300000, NA),
    matrix = matrix(runif(250000), 500),
    frame = data.frame(a = runif(1e5), b = 1:1e5, c = rep(c("u", NA), 5e4),
                       stringsAsFactors = FALSE),
    # Logical and date columns, and NA at either end of each.
    logicals = c(NA, rep(c(TRUE, FALSE), 2e5), NA),
    dated = data.frame(d = as.Date("2020-01-01") + c(NA, 1:199998, NA),
                       i = c(NA, 2:199999, NA), l = c(NA, rep(TRUE, 199999)))
  )
  for (name in names(values)) {
    before <- c(calls("view_of"), calls("region_reference"))
    py_assign("v", values[[name]])
    back <- py_get_var("v", convert = TRUE)
    after <- c(calls("view_of"), calls("region_reference"))
    expect_identical(after - before, c(1L, 1L), info = name)
    if (is.data.frame(values[[name]])) {
      expect_equal(back, values[[name]], info = name)
    } else {
      expect_identical(back, values[[name]], info = name)
    }
    # Regions are kept for the next large values: one of the worker's, and
    # up to four of ours (values of different sizes keep their own, and one
    # a NumPy array lies in is the array's).
    expect_true(length(regions_of(Sys.getpid())) %in% 1:4, info = name)
    expect_length(regions_of(pid), 1)
  }
  # Smaller values use the pipe, and leave the kept regions be.
  kept <- c(regions_of(Sys.getpid()), regions_of(pid))
  py_assign("v", 1:1000)
  expect_identical(py_get_var("v", convert = TRUE), 1:1000)
  expect_identical(c(calls("view_of"), calls("region_reference")),
                   c(length(values), length(values)))
  expect_identical(c(regions_of(Sys.getpid()), regions_of(pid)), kept)
  py_close()
  expect_identical(regions_of(pid), character(0))
  expect_identical(regions_of(Sys.getpid()), character(0))
})

test_that("NA is told from NaN and found at every place in vectors of every length", {
  local_module()
  # Below the size the writer copies, sent through the pipe with lists made
  # as they are copied, and in a region with lists made during its copy:
  # NA at the ends, on both sides of the edges of blocks and of copy pieces.
  for (n in c(100, 5000, 300000)) {
    at <- unique(pmin(n, c(1, 2, 31, 32, 33, 64, 4096, 4097, 8192, n - 1, n)))
    nan_at <- setdiff(c(3, 40, n - 2), at)
    d <- as.double(seq_len(n)); d[at] <- NA; d[nan_at] <- NaN
    i <- seq_len(n); i[at] <- NA
    l <- rep(c(TRUE, FALSE), length.out = n); l[at] <- NA
    z <- complex(real = seq_len(n), imaginary = 1)
    z[at[c(TRUE, FALSE)]] <- complex(real = NA, imaginary = 1)
    z[at[c(FALSE, TRUE)]] <- complex(real = 1, imaginary = NA_real_)
    m <- matrix(d, ncol = 2)
    for (v in list(d = d, i = i, l = l, z = z, m = m)) {
      py_assign("v", v)
      expect_identical(py_get_var("v", convert = TRUE), v, info = paste(n, typeof(v)))
    }
    py_assign("d", d)
    expect_identical(py_eval("[i + 1 for i, x in enumerate(d) if x is None]"),
                     as.integer(sort(at)), info = n)
    expect_identical(py_eval("[i + 1 for i, x in enumerate(d) if x is not None and x != x]"),
                     as.integer(sort(nan_at)), info = n)
  }
})

test_that("a child killed between making its region and our reading it leaves nothing after py_close", {
  skip_without_shm()
  local_module()
  pid <- child_pid()
  quietly(py_exec_code("big = b'x' * (4 << 20)"))
  wrap_worker("region_reference", "import os, signal; os.kill(os.getpid(), signal.SIGKILL)")
  expect_error(py_get_var("big", convert = TRUE))
  expect_length(regions_of(pid), 1)
  py_close()
  expect_identical(regions_of(pid), character(0))
})

test_that("a child killed before it opens our region leaves nothing of ours", {
  skip_without_shm()
  local_module()
  load_regions()
  quietly(py_exec_code(paste(
    "import sys, os, signal",
    "sys.modules['_tarnvel.regions'].open_region = lambda *a: os.kill(os.getpid(), signal.SIGKILL)",
    sep = "\n"
  )))
  expect_error(py_assign("v", runif(1e6)))
  expect_identical(regions_of(Sys.getpid()), character(0))
  py_close()
  expect_identical(regions_of(Sys.getpid()), character(0))
})

test_that("a reply naming a region that is not there is an error, and the instance goes on", {
  skip_without_shm()
  local_module()
  quietly(py_exec_code("big = b'x' * (4 << 20)"))
  load_regions()
  quietly(py_exec_code(paste(
    "import sys",
    "_g = sys.modules['_tarnvel.regions'].__dict__",
    "def _gone(pieces, length, _original=_g['region_reference'], _g=_g):",
    "    ref = _original(pieces, length)",
    "    name = _g['state'].sent[0].encode()",
    "    return ref.replace(name, b'tarnvel-1-1-' + b'0' * (len(name) - 12))",
    "_g['region_reference'] = _gone",
    sep = "\n"
  )))
  expect_py_error(py_get_var("big", convert = TRUE),
                  "Couldn't read a value from python process's shared memory")
  expect_identical(py_eval("1 + 1"), 2L)
  py_close()
})

test_that("a /dev/shm too small for the message falls back to the pipe on both sides", {
  # A private mount namespace with a 16 MiB /dev/shm, as a container has a
  # small one; only root can make one.
  small_shm <- c("unshare", "-m", "sh", "-c",
                 'mount -t tmpfs -o size=16m tmpfs /dev/shm && exec "$0" "$@"')
  skip_if_not(nzchar(Sys.which("unshare")) && identical(
    suppressWarnings(system2(small_shm[1], c(shQuote(small_shm[-1]), "true"),
                             stdout = FALSE, stderr = FALSE)), 0L),
    "cannot make a mount namespace with a small /dev/shm")
  child <- run_r_child(function() {
    library(Tarnvel)
    py_set_default_exec(Sys.getenv("TARNVEL_TEST_PYTHON"))
    b <- as.raw(rep_len(0:255, 1e8))
    py_assign("b", b)
    py_exec_code("assert len(b) == 10**8 and b[:3] == bytes([0, 1, 2])")
    stopifnot(identical(py_get_var("b", convert = TRUE), b))
    py_close()
    cat(sprintf("left=%d\n", length(list.files("/dev/shm"))))
  }, launcher = small_shm, timeout = 120)
  expect_child_ok(child)
  expect_identical(child$reported[["left"]], "0")
})

test_that("forked workers neither take nor spoil the parent's kept region", {
  skip_without_shm()
  skip_on_os("windows")
  child <- run_r_child(function() {
    library(parallel)
    py_set_default_exec(Sys.getenv("TARNVEL_TEST_PYTHON"))
    big <- as.raw(rep_len(0:255, 3e6))
    other <- rev(big)
    py_assign("a", big) # the parent keeps its region for its next message
    kept <- list.files("/dev/shm", pattern = sprintf("^tarnvel-%d-", Sys.getpid()))
    forks <- unlist(mclapply(1:2, function(i) {
      py_assign("a", other)
      identical(py_get_var("a", convert = TRUE), other)
    }, mc.cores = 2))
    report("forks", sum(forks))
    report("kept", identical(
      list.files("/dev/shm", pattern = sprintf("^tarnvel-%d-", Sys.getpid())), kept))
    py_assign("a", big) # fills the kept region again
    report("parent", identical(py_get_var("a", convert = TRUE), big))
    py_close()
  }, timeout = 120)
  expect_child_ok(child)
  expect_identical(child$reported[["forks"]], "2")
  expect_identical(child$reported[["kept"]], "TRUE")
  expect_identical(child$reported[["parent"]], "TRUE")
})

test_that("values read from a kept region stay as they were when the region is filled again", {
  skip_without_shm()
  local_module()
  pid <- child_pid()
  first <- runif(3e5)
  second <- rev(first)
  m <- matrix(first, 600)
  # Each fills the same region of ours, and the replies the same region of
  # the worker's; what was made from the last message is the worker's own,
  # and so is what R made from the last reply.
  py_assign("a", first)
  ours <- regions_of(Sys.getpid())
  py_assign("b", second)
  py_eval("1")
  py_assign("m", m)
  expect_identical(regions_of(Sys.getpid()), ours)
  got_a <- py_get_var("a", convert = TRUE)
  theirs <- regions_of(pid)
  got_b <- py_get_var("b", convert = TRUE)
  expect_identical(regions_of(pid), theirs)
  expect_identical(got_a, first)
  expect_identical(got_b, second)
  expect_identical(py_get_var("m", convert = TRUE), m)
  expect_true(py_eval("a == list(reversed(b))"))
  py_close()
  expect_identical(regions_of(pid), character(0))
  expect_identical(regions_of(Sys.getpid()), character(0))
})

test_that("NumPy arrays made over our regions keep their data through later requests", {
  skip_without_shm()
  local_module()
  has_numpy <- py_eval("__import__('importlib.util').util.find_spec('numpy') is not None")
  skip_if_not(isTRUE(has_numpy), "NumPy is not installed")
  py_exec_code("import numpy")
  pid <- child_pid()
  m1 <- matrix(runif(4e5), 800)
  m2 <- matrix(runif(4e5), 800)
  m3 <- m1 * 3
  # Each array lies in one of our regions and holds it: the next message
  # goes in another, never over an array that is still there.
  py_assign("a", m1)
  expect_false(py_eval("a.flags.owndata or a.base.flags.owndata"))
  py_assign("b", m2)
  py_eval("1")
  py_assign("c", m3)
  py_assign("v", runif(3e5))
  # No more than the four R keeps.
  expect_lte(length(regions_of(Sys.getpid())), 4)
  expect_identical(py_get_var("a", convert = TRUE), m1)
  expect_identical(py_get_var("b", convert = TRUE), m2)
  expect_identical(py_get_var("c", convert = TRUE), m3)
  # Writes stay the worker's; once an array goes, its region is filled
  # again.
  py_exec_code("a[0, 0] = -1.0\ndel b")
  py_assign("d", m2 + 1)
  expect_identical(py_eval("float(a[0, 0])"), -1)
  expect_identical(py_get_var("c", convert = TRUE), m3)
  expect_identical(py_get_var("d", convert = TRUE), m2 + 1)
  expect_lte(length(regions_of(Sys.getpid())), 4)
  py_close()
  expect_identical(regions_of(Sys.getpid()), character(0))
  expect_identical(regions_of(pid), character(0))
})

test_that("a large data frame of doubles becomes pandas' block over our region, NAs in any column", {
  skip_on_os("windows")
  skip_without_shm()
  local_module()
  has_pandas <- py_eval("__import__('importlib.util').util.find_spec('pandas') is not None")
  skip_if_not(isTRUE(has_pandas), "pandas is not installed")
  # The file the mapping that holds an array's first byte maps ("" for
  # anonymous memory), from the worker's /proc/self/maps.
  py_exec_code(paste(
    "def mapped_from(a):",
    "    address = a.__array_interface__['data'][0]",
    "    with open('/proc/self/maps') as maps:",
    "        for line in maps:",
    "            parts = line.split()",
    "            low, high = (int(x, 16) for x in parts[0].split('-'))",
    "            if low <= address < high:",
    "                return parts[5] if len(parts) > 5 else ''",
    sep = "\n"))
  n <- 2e5
  base <- data.frame(x = runif(n), y = runif(n), z = runif(n))
  with_na <- function(column, rows) {
    frame <- base
    frame[[column]][rows] <- NA
    frame
  }
  # An NA list moves the columns after it: those frames are copied.
  cases <- list(
    "no NA" = list(frame = base, lent = TRUE),
    "NAs in the last column" = list(frame = with_na("z", c(1, n)), lent = TRUE),
    "an NA in a middle column" = list(frame = with_na("y", 7), lent = FALSE)
  )
  for (case in names(cases)) {
    frame <- cases[[case]]$frame
    py_assign("f", frame)
    expect_identical(py_eval("[str(t) for t in f.dtypes]"), rep("float64", 3), info = case)
    expect_identical(
      py_eval("mapped_from(f.values).startswith('/dev/shm/tarnvel-')"),
      cases[[case]]$lent, info = case)
    expect_identical(py_eval("int(f.isna().sum().sum())"), sum(is.na(frame)), info = case)
    expect_equal(py_eval("float(f['y'].sum(skipna=True))"), sum(frame$y, na.rm = TRUE),
                     tolerance = 1e-9, info = case)
  }
  # A write to a lent frame stays the worker's, and the next frame goes in
  # another region.
  py_assign("g", base)
  py_exec_code("g.iloc[0, 1] = -1.0")
  py_assign("h", base * 2)
  expect_identical(py_eval("float(g.iloc[0, 1])"), -1)
  expect_identical(py_eval("float(g.iloc[1, 1])"), base$y[2])
  expect_identical(py_eval("float(h.iloc[0, 1])"), base$y[1] * 2)
  expect_identical(py_eval("bool((h.values == g.values * 2)[1:].all())"), TRUE)
})

# Body of an R process that leaves NumPy arrays over its regions (the worker
# holds a lock on each such region) and a large reply in the worker's kept
# region, then leaves without py_close(): at the end of its script, or
# killed (`how`). `steps` are the assignments, one R expression each.
leave_locked_regions <- function() {
  py_exec_code("import numpy, os")
  for (step in steps) eval(parse(text = step))
  got <- py_get_var("a", convert = TRUE)
  report("r", Sys.getpid())
  report("worker", py_eval("os.getpid()"))
  report("a lent", !py_eval("a.flags.owndata or a.base.flags.owndata"))
  report("regions before exit",
         length(list.files("/dev/shm", pattern = sprintf("^tarnvel-%d-", Sys.getpid()))))
  if (how == "killed") tools::pskill(Sys.getpid(), tools::SIGKILL)
}

test_that("no region of R's or the worker's is left once the worker has ended after R, whatever arrays held", {
  skip_on_os("windows")
  skip_without_shm()
  skip_without_python()
  skip_if_not(identical(system2(test_python, c("-c", shQuote("import numpy")),
                                stdout = FALSE, stderr = FALSE), 0L),
              "NumPy is not installed")
  subreaper <- test_path("subreaper.py")
  a <- 'py_assign("a", matrix(runif(2e5), 400))'
  # What R holds at its exit: two regions, of which the last one it sent
  # is not the locked one (R made a new one since); in the second case all
  # four it keeps, each with an array over it, and a fifth name the worker
  # saw, which R removed when every region was locked (the array over it
  # lives on).
  matrix_of <- function(name, n) sprintf('py_assign("%s", matrix(runif(%d), 200))', name, n)
  cases <- list(
    "an array over another region" = list(c(a, 'py_assign("s", format(runif(1e5)))'), "2"),
    "arrays over all four regions, a fifth made" =
      list(c(a, matrix_of("b", 3e5), matrix_of("c", 4e5), matrix_of("d", 5e5),
             matrix_of("e", 6e5)), "4")
  )
  for (case in names(cases)) for (how in c("script end", "killed")) {
    # R runs under a subreaper, which returns once the worker R left has
    # ended (the worker's end of data on its command channel).
    child <- run_r_child(leave_locked_regions, values = list(how = how, steps = cases[[case]][[1]]),
                         launcher = c(test_python, subreaper, "30"), timeout = 90)
    got <- child$reported
    shown <- paste(c(case, how, child$output), collapse = "\n")
    if (how == "killed") {
      expect_identical(child$status, 128L + tools::SIGKILL, info = shown)
    } else {
      expect_child_ok(child)
    }
    expect_identical(unname(got["a lent"]), "TRUE", info = shown)
    expect_identical(unname(got["regions before exit"]), cases[[case]][[2]], info = shown)
    expect_true(paste0(got[["worker"]], ":exit 0") %in%
                  strsplit(got[["orphans ended"]], " | ", fixed = TRUE)[[1]], info = shown)
    expect_identical(regions_of(as.integer(got[["r"]])), character(0), info = shown)
    expect_identical(regions_of(as.integer(got[["worker"]])), character(0), info = shown)
  }
})
