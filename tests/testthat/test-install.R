# The install compiles the Python worker and its helpers ahead of time, so
# that instances do not compile them whenever they load them.

test_that("the installed worker and helpers come compiled, matching their sources, for the python3 on the PATH", {
  python <- unname(Sys.which("python3"))
  skip_if(!nzchar(python), "no python3 on the PATH when the package was installed")
  dir <- dirname(wrapper_script())
  # Each compiled form must be the checked-hash kind (flags 3) and carry the
  # hash of the installed source: a stale one would be ignored at every load.
  check <- c(
    "import importlib.util, os, sys",
    "d, name = sys.argv[1:]",
    "pyc = os.path.join(d, '__pycache__', '%s.%s.pyc' % (name, sys.implementation.cache_tag))",
    "data = open(pyc, 'rb').read(16)",
    "source = open(os.path.join(d, name + '.py'), 'rb').read()",
    "print(data[:4] == importlib.util.MAGIC_NUMBER,",
    "      int.from_bytes(data[4:8], 'little'),",
    "      data[8:16] == importlib.util.source_hash(source))"
  )
  for (name in c("tarnvel_worker", "tarnvel_helpers")) {
    out <- system2(python, c("-c", shQuote(paste(check, collapse = "\n")), shQuote(dir),
                             name),
                   stdout = TRUE, stderr = TRUE)
    expect_identical(out, "True 3 True", info = name)
  }
})
