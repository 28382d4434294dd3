# py_assign: an R value into a Python variable, as JSON decoded in Python by
# the helper `assign` (inst/python/tarnvel_helpers.py), which checks the name
# again before binding it in the user's namespace.

py_assign <- function(name, value, instance = "") {
  name <- check_py_name(name)
  check_instance(instance)
  text <- enc2utf8(as.character(to_json(value)))
  run_helper("assign", list(charToRaw(name), charToRaw(text)), instance)
  invisible(NULL)
}
