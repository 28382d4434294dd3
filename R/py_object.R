# `py` and py_instance(): an instance's namespace as an R object, so that
# py$x reads the Python variable x as an R value, py$x <- value assigns it
# and the R front end completes py$<Tab> with the namespace's names.
#
# Values go through the value format both ways: py$x is py_get_var(x,
# convert = TRUE) and py$x <- value is py_assign(). A Python object the
# format has no mapping for arrives as a reference to it (a tarnvel_ref).

py_instance <- function(instance = "") {
  instance <- check_instance(instance)
  structure(list(), instance = instance_label(instance), class = "tarnvel_namespace")
}

py <- structure(list(), instance = "", class = "tarnvel_namespace")

namespace_instance <- function(x) attr(x, "instance", exact = TRUE)

# Starting an instance prints its start-up line; while knitr runs, that
# line would land in the document through the R chunk that asked first.
quiet_start_in_documents <- function(instance) {
  if (isTRUE(getOption("knitr.in.progress"))) start_quietly(instance)
}

`$.tarnvel_namespace` <- function(x, name) {
  instance <- namespace_instance(x)
  quiet_start_in_documents(instance)
  get_value(name, instance)
}

`[[.tarnvel_namespace` <- function(x, i, ...) {
  i <- check_string(i, "name")
  `$.tarnvel_namespace`(x, i)
}

`$<-.tarnvel_namespace` <- function(x, name, value) {
  instance <- namespace_instance(x)
  quiet_start_in_documents(instance)
  py_assign(name, value, instance)
  x
}

`[[<-.tarnvel_namespace` <- function(x, i, value) {
  i <- check_string(i, "name")
  `$<-.tarnvel_namespace`(x, i, value)
}

# The names of the instance's namespace, without the dunder names the
# worker and Python put there; none for an instance that has not started,
# which completion never starts. Completion must not fail or print.
namespace_names <- function(instance) {
  if (instance_state(instance) != "running") return(character(0))
  names <- tryCatch(
    suppressMessages(py_eval("sorted(k for k in globals() if not k.startswith('__'))",
                             instance = instance)),
    error = function(e) NULL)
  if (is.character(names)) names else character(0)
}

.DollarNames.tarnvel_namespace <- function(x, pattern = "") {
  names <- namespace_names(namespace_instance(x))
  if (nzchar(pattern)) names <- names[grepl(pattern, names)]
  names
}

print.tarnvel_namespace <- function(x, ...) {
  cat(sprintf("<Python namespace of instance %s>\n",
              instance_shown(namespace_instance(x))))
  invisible(x)
}
