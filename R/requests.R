py_exec_code <- function(code, instance = "") {
  code <- check_string(code, "code")
  instance <- check_instance(instance)
  res <- .C(C_py_exec_code, code, instance,
            status = integer(1), message = character(1))
  if (res$status != 0L) stop(res$message, call. = FALSE)
  invisible(TRUE)
}

py_get_var <- function(name, instance = "") {
  name <- check_string(name, "name")
  instance <- check_instance(instance)
  res <- .C(C_py_get_var, name, instance,
            status = integer(1), value = character(1))
  if (res$status != 1L) stop(res$value, call. = FALSE)
  res$value
}
