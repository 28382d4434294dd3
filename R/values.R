# R values to and from Python in the binary value format
# (doc/value-format.md): py_assign, py_get_var(convert = TRUE), py_eval and
# py_call. The module encodes and decodes in C++ (src/module/RValues.cpp);
# each function here checks its arguments, makes its one .Call request and
# turns the routine's list(status, result, warnings) into R's answer.

# The routine's result: the value on success, R warnings for the worker's
# warnings; a failed request (status 1, the failure as its result) signals
# a tarnvel_error, a value the format cannot hold (refused before anything
# was sent) a plain error. The functions below take a plain success
# (status 0, no warnings) straight from the routine's list and call this
# for everything else.
value_result <- function(res, instance) {
  if (res[[1L]] != 0L) signal_tarnvel_error(res[[2L]], instance)
  for (text in res[[3L]]) warning(tarnvel_warning(text, instance))
  res[[2L]]
}

tarnvel_warning <- function(message, instance) {
  structure(class = c("tarnvel_warning", "warning", "condition"),
            list(message = message, call = NULL, instance = instance_label(instance)))
}

# POSIXlt is a list of fields: it goes as the POSIXct of the same instants.
as_sendable <- function(value) {
  if (is.list(value) && inherits(value, "POSIXlt")) as.POSIXct(value) else value
}

# The usual arguments pass inline tests, as in R/requests.R; the full checks
# run only for the others. A name that passed check_py_name is remembered
# among the last few, so a loop that assigns the same names again skips the
# regular expression, which costs more than the rest of the R side.
recent_names <- new.env(parent = emptyenv())
recent_names$names <- rep(NA_character_, 16L)
recent_names$next_slot <- 1L

checked_py_name <- function(name) {
  name <- check_py_name(name)
  slot <- recent_names$next_slot
  recent_names$names[[slot]] <- name
  recent_names$next_slot <- slot %% length(recent_names$names) + 1L
  name
}

py_assign <- function(name, value, instance = "") {
  if (!is.character(name) || length(name) != 1L || is.na(name) ||
      match(name, recent_names$names, 0L) == 0L) {
    name <- checked_py_name(name)
  }
  if (!is.character(instance) || length(instance) != 1L || is.na(instance)) {
    instance <- check_instance(instance)
  }
  if (is.list(value) && inherits(value, "POSIXlt")) value <- as.POSIXct(value)
  res <- .Call(C_py_assign_value, name, value, instance)
  if (res[[1L]] != 0L || length(res[[3L]])) value_result(res, instance)
  invisible(NULL)
}

# py_get_var(convert = TRUE) and its alias json = TRUE.
get_value <- function(name, instance) {
  if (!is.character(name) || length(name) != 1L || is.na(name)) {
    check_string(name, "name")
  }
  if (!is.character(instance) || length(instance) != 1L || is.na(instance)) {
    instance <- check_instance(instance)
  }
  res <- .Call(C_py_get_value, name, instance)
  if (res[[1L]] != 0L || length(res[[3L]])) return(value_result(res, instance))
  res[[2L]]
}

py_eval <- function(expr, instance = "", convert = TRUE) {
  if (!is.character(expr) || length(expr) != 1L || is.na(expr)) {
    check_string(expr, "expr")
  }
  if (!is.character(instance) || length(instance) != 1L || is.na(instance)) {
    instance <- check_instance(instance)
  }
  if (!isTRUE(convert)) {
    # The text form is py_get_var's, read the same way.
    convert <- check_flag(convert, "convert")
    if (!convert) {
      return(as_text(value_result(.Call(C_py_eval_value, expr, instance, TRUE),
                                  instance)))
    }
  }
  res <- .Call(C_py_eval_value, expr, instance, FALSE)
  if (res[[1L]] != 0L || length(res[[3L]])) return(value_result(res, instance))
  res[[2L]]
}

py_call <- function(fun, ..., instance = "") {
  fun <- check_string(fun, "fun")
  instance <- check_instance(instance)
  args <- lapply(list(...), as_sendable)
  value_result(.Call(C_py_call_value, fun, args, instance), instance)
}
