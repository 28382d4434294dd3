# Tarnvel in a minute: two named instances on two interpreters, code and
# values in both directions, a Python error caught as an R condition, and
# the end of every instance.
#
# Run with `make demo`, or, after `make install`,
#   R_LIBS=build/Rlib Rscript examples/demo.R
# TARNVEL_TEST_PYTHON picks the first interpreter. Every answer is checked:
# a wrong one stops the demo with an error (and Rscript with a non-zero
# exit status).

library(Tarnvel)

section <- function(title) cat("\n==", title, "==\n")

# Prints what was checked and stops at the first wrong answer.
check <- function(what, ok) {
  cat(what, if (isTRUE(ok)) "yes" else "NO", "\n")
  if (!isTRUE(ok)) stop("the demo got a wrong answer: ", what, call. = FALSE)
  invisible(TRUE)
}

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
  who <- py_get_var("who", instance = instance)
  cat(instance, "runs", who, "\n")
  check(sprintf("  instance \"%s\" answered:", instance), grepl(" at ", who, fixed = TRUE))
}

# ---- Values --------------------------------------------------------------------

section("Values back as text and as R objects")
py_exec_code("answer = 6 * 7\nflag = 'true'\nconfig = {'name': 'demo', 'sizes': [1, 2, 3], 'ok': True}",
             instance = "main")
answer <- py_get_var("answer", instance = "main")
flag <- py_get_var("flag", instance = "main", convert = TRUE)
config <- py_get_var("config", instance = "main", convert = TRUE)
cat("py_get_var('answer')                 ->", answer, "\n")
cat("py_get_var('flag', convert = TRUE)   ->", deparse(flag), "\n")
cat("py_get_var('config', convert = TRUE) ->\n")
str(config)
check("the text of 6 * 7 is \"42\":", identical(answer, "42"))
check("the str 'true' stays a string:", identical(flag, "true"))
check("the dict is a named list with an integer vector:",
      identical(config, list(name = "demo", sizes = 1:3, ok = TRUE)))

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
# A list of dicts comes back as a list of named lists, one per species.
summary <- py_get_var("summary", instance = "main", convert = TRUE)
table <- data.frame(species = vapply(summary, `[[`, "", "species"),
                    n = vapply(summary, `[[`, 0L, "n"),
                    mean_petal = vapply(summary, `[[`, 0, "mean_petal"))
print(table)
check("the same means as R's tapply():",
      isTRUE(all.equal(table$mean_petal,
                       as.vector(tapply(iris$Petal.Length, iris$Species, mean)))))
check("the same species and counts:",
      identical(table$species, levels(iris$Species)) && all(table$n == 50L))

section("Numbers keep every digit")
py_assign("v", c(0.1, 0.2, NA, Inf), instance = "second")
py_exec_code("total = v[0] + v[1]\nkinds = [type(x).__name__ for x in v]", instance = "second")
check("0.1 + 0.2 computed in Python equals R's:",
      identical(py_get_var("total", instance = "second", convert = TRUE), 0.1 + 0.2))
kinds <- py_get_var("kinds", instance = "second", convert = TRUE)
cat("Python sees:", kinds, "\n")
check("NA arrives as None, the others as float:",
      identical(kinds, c("float", "float", "NoneType", "float")))

section("Instances share nothing")
err <- tryCatch(py_get_var("flowers", instance = "second"), tarnvel_error = identity)
cat("'flowers' in instance \"second\":", conditionMessage(err), "\n")
check("instance \"second\" has no 'flowers':",
      inherits(err, "tarnvel_python_error") && identical(err$type, "NameError"))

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
check("a ZeroDivisionError of instance \"main\":",
      inherits(err, "tarnvel_python_error") && identical(err$type, "ZeroDivisionError") &&
        identical(err$instance, "main"))
check("the instance lives on, answer is still \"42\":",
      identical(py_get_var("answer", instance = "main"), "42"))

# ---- The end -----------------------------------------------------------------

section("py_close()")
py_close()
err <- tryCatch(py_get_var("answer", instance = "main"), tarnvel_error = identity)
cat("after py_close(), a new \"main\" instance starts and answer is gone:",
    conditionMessage(err), "\n")
check("answer is gone:", inherits(err, "tarnvel_python_error") && identical(err$type, "NameError"))
py_close()
cat("\nEvery answer was right.\n")
