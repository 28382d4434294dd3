# The install compiles the Python worker ahead of time, so that instances do
# not compile it at every start.

test_that("the installed worker comes compiled, matching its source, for the python3 on the PATH", {
  python <- unname(Sys.which("python3"))
  skip_if(!nzchar(python), "no python3 on the PATH when the package was installed")
  dir <- dirname(wrapper_script())
  # The compiled form must be the checked-hash kind (flags 3) and carry the
  # hash of the installed source: a stale one would be ignored at every start.
  check <- c(
    "import importlib.util, os, sys",
    "d = sys.argv[1]",
    "pyc = os.path.join(d, '__pycache__', 'tarnvel_worker.%s.pyc' % sys.implementation.cache_tag)",
    "data = open(pyc, 'rb').read(16)",
    "source = open(os.path.join(d, 'tarnvel_worker.py'), 'rb').read()",
    "print(data[:4] == importlib.util.MAGIC_NUMBER,",
    "      int.from_bytes(data[4:8], 'little'),",
    "      data[8:16] == importlib.util.source_hash(source))"
  )
  out <- system2(python, c("-c", shQuote(paste(check, collapse = "\n")), shQuote(dir)),
                 stdout = TRUE, stderr = TRUE)
  expect_identical(out, "True 3 True")
})
