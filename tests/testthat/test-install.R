# The install compiles the Python worker package ahead of time, so that
# instances do not compile its modules whenever they load them.

test_that("every module of the installed worker package comes compiled, matching its source, for the python3 on the PATH", {
  python <- unname(Sys.which("python3"))
  skip_if(!nzchar(python), "no python3 on the PATH when the package was installed")
  package <- file.path(dirname(wrapper_script()), "tarnvel")
  modules <- list.files(package, pattern = "\\.py$", recursive = TRUE)
  expect_true(all(c("__init__.py", "commands.py", "helpers.py", "values/to_r.py") %in% modules))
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
  for (module in modules) {
    out <- system2(python, c("-c", shQuote(paste(check, collapse = "\n")),
                             shQuote(file.path(package, dirname(module))),
                             sub("\\.py$", "", basename(module))),
                   stdout = TRUE, stderr = TRUE)
    expect_identical(out, "True 3 True", info = module)
  }
})
