# Tarnvel in a minute: two named instances on two interpreters, code and
# values in both directions, a Python error caught as an R condition, and
# the end of every instance.
#
# Run with `make demo`, or Rscript examples/demo.R with the package
# installed. TARNVEL_TEST_PYTHON picks the first interpreter.

library(Tarnvel)

section <- function(title) cat("\n==", title, "==\n")

# ---- Two interpreters --------------------------------------------------------

first <- Sys.getenv("TARNVEL_TEST_PYTHON", "/usr/bin/python3")
if (!file.exists(first)) first <- unname(Sys.which("python3"))
if (!nzchar(first)) stop("no Python interpreter found: set TARNVEL_TEST_PYTHON")

# A second interpreter: PyPy or another CPython version on the PATH (not a
# launcher shim, which only forwards to some other Python and starts
# slowly); failing that, a virtual environment of the first; failing that,
# the first one again.
find_second <- function(first) {
  candidates <- Sys.which(c("pypy3", sprintf("python3.%d", 14:8)))
  candidates <- candidates[nzchar(candidates) & !grepl("/shims/", candidates)]
  candidates <- candidates[normalizePath(candidates) != normalizePath(first)]
  if (length(candidates) > 0L) {
    return(list(command = unname(candidates[1]), what = names(candidates)[1]))
  }
  venv <- file.path(tempdir(), "demo-venv")
  status <- suppressWarnings(system2(first, c("-m", "venv", "--without-pip", shQuote(venv)),
                                     stdout = FALSE, stderr = FALSE))
  python <- file.path(venv, "bin", "python")
  if (identical(status, 0L) && file.exists(python)) {
    return(list(command = python,
                what = sprintf("a virtual environment of %s (no second interpreter found)", first)))
  }
  list(command = first,
       what = "the same interpreter again (no second interpreter, no venv)")
}
second <- find_second(first)

section("Instances")
cat("instance \"main\":  ", first, "\n")
cat("instance \"second\":", second$command, "-", second$what, "\n")
# The default serves "main" and any instance started later; "second" gets
# its own command.
py_set_default_exec(first)
py_set_exec(second$command, instance = "second")

# Each instance prints its start-up line at its first request.
for (instance in c("main", "second")) {
  py_exec_code("import sys, platform\nwho = '%s %s at %s' % (platform.python_implementation(), platform.python_version(), sys.prefix)",
               instance = instance)
  cat(instance, "runs", py_get_var("who", instance = instance), "\n")
}

# ---- Values --------------------------------------------------------------------

section("Values back as text and as R objects")
py_exec_code("answer = 6 * 7\nflag = 'true'\nconfig = {'name': 'demo', 'sizes': [1, 2, 3], 'ok': True}",
             instance = "main")
cat("py_get_var('answer')              ->", py_get_var("answer", instance = "main"), "\n")
cat("py_get_var('flag', json = TRUE)   ->", deparse(py_get_var("flag", instance = "main", json = TRUE)), "\n")
cat("py_get_var('config', json = TRUE) ->\n")
str(py_get_var("config", instance = "main", json = TRUE))

# ---- A data frame into Python and a result back ----------------------------

section("A data frame assigned, summarised in Python")
py_assign("flowers", iris, instance = "main")
py_exec_code(paste(
  "groups = {}",
  "for species, length in zip(flowers['Species'], flowers['Petal.Length']):",
  "    groups.setdefault(species, []).append(length)",
  "summary = [{'species': s, 'n': len(v), 'mean_petal': sum(v) / len(v)}",
  "           for s, v in sorted(groups.items())]",
  sep = "\n"
), instance = "main")
summary <- py_get_var("summary", instance = "main", json = TRUE)
print(summary)
cat("the same means as R's tapply():",
    isTRUE(all.equal(summary$mean_petal,
                     as.vector(tapply(iris$Petal.Length, iris$Species, mean)))), "\n")

section("Numbers keep every digit")
py_assign("v", c(0.1, 0.2, NA, Inf), instance = "second")
py_exec_code("total = v[0] + v[1]\nkinds = [type(x).__name__ for x in v]", instance = "second")
cat("0.1 + 0.2 computed in Python equals R's:",
    identical(py_get_var("total", instance = "second", json = TRUE), 0.1 + 0.2), "\n")
cat("Python sees:", py_get_var("kinds", instance = "second", json = TRUE), "\n")

section("Instances share nothing")
err <- tryCatch(py_get_var("flowers", instance = "second"), tarnvel_error = identity)
cat("'flowers' in instance \"second\":", conditionMessage(err), "\n")

# ---- Errors ------------------------------------------------------------------

section("A Python error as an R condition")
err <- tryCatch(
  py_exec_code("def ratio(a, b):\n    return a / b\nratio(1, 0)", instance = "main"),
  tarnvel_error = function(e) e
)
cat("class:  ", paste(class(err), collapse = ", "), "\n")
cat("message:", conditionMessage(err), "\n")
cat("instance:", err$instance, "\n")
print(err)
cat("the instance lives on: answer =", py_get_var("answer", instance = "main"), "\n")

# ---- The end -----------------------------------------------------------------

section("py_close()")
py_close()
err <- tryCatch(py_get_var("answer", instance = "main"), tarnvel_error = identity)
cat("after py_close(), a new \"main\" instance starts and answer is gone:",
    conditionMessage(err), "\n")
py_close()
