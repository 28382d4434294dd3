# R values to and from Python in the binary value format
# (doc/value-format.md): py_assign, py_get_var(convert = TRUE), py_eval and
# py_call. The module encodes and decodes in C++ (src/module/RValues.cpp);
# each function here checks its arguments, makes its one .Call request and
# turns the routine's list(status, result, warnings) into R's answer.

# The routine's result: the value on success, R warnings for the worker's
# warnings; a failed request signals a tarnvel_error, a value the format
# cannot hold (refused before anything was sent) a plain error.
value_result <- function(res, instance) {
  status <- res[[1L]]
  if (status == 1L) signal_tarnvel_error(res[[2L]], instance)
  if (status == 2L) stop(res[[2L]], call. = FALSE)
  for (text in res[[3L]]) warning(tarnvel_warning(text, instance))
  res[[2L]]
}

tarnvel_warning <- function(message, instance) {
  structure(class = c("tarnvel_warning", "warning", "condition"),
            list(message = message, call = NULL, instance = instance_label(instance)))
}

# POSIXlt is a list of fields: it goes as the POSIXct of the same instants.
as_sendable <- function(value) {
  if (inherits(value, "POSIXlt")) as.POSIXct(value) else value
}

py_assign <- function(name, value, instance = "") {
  name <- check_py_name(name)
  instance <- check_instance(instance)
  value_result(.Call(C_py_assign_value, name, as_sendable(value), instance), instance)
  invisible(NULL)
}

# py_get_var(convert = TRUE) and its alias json = TRUE.
get_value <- function(name, instance) {
  name <- check_string(name, "name")
  instance <- check_instance(instance)
  value_result(.Call(C_py_get_value, name, instance), instance)
}

py_eval <- function(expr, instance = "", convert = TRUE) {
  expr <- check_string(expr, "expr")
  instance <- check_instance(instance)
  convert <- check_flag(convert, "convert")
  value <- value_result(.Call(C_py_eval_value, expr, instance, !convert), instance)
  # The text form is py_get_var's, read the same way.
  if (convert) value else as_text(value)
}

py_call <- function(fun, ..., instance = "") {
  fun <- check_string(fun, "fun")
  instance <- check_instance(instance)
  args <- lapply(list(...), as_sendable)
  value_result(.Call(C_py_call_value, fun, args, instance), instance)
}
