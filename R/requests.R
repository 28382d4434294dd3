# py_exec_code and py_get_var, and the two module requests every other
# function is built from. A failed request signals a "tarnvel_error".

py_exec_code <- function(code, instance = "") {
  # Every request passes here, so the usual arguments are let through
  # without calling the full checks.
  if (!is.character(code) || length(code) != 1L || is.na(code)) {
    check_string(code, "code")
  }
  if (!identical(instance, "")) instance <- check_instance(instance)
  exec_request(code, instance)
  invisible(TRUE)
}

py_get_var <- function(name, instance = "", json = FALSE) {
  json <- check_flag(json, "json")
  if (json) {
    return(get_json(check_py_name(name), check_instance(instance)))
  }
  name <- check_string(name, "name")
  getvar_request(name, check_instance(instance))
}

# `instance` is already checked: a string, or character(0) for the default.
exec_request <- function(code, instance) {
  res <- .C(C_py_exec_code, code, instance,
            status = integer(1), message = character(1))
  if (res$status != 0L) signal_tarnvel_error(res$message, instance)
  invisible(NULL)
}

getvar_request <- function(name, instance) {
  res <- .C(C_py_get_var, name, instance,
            status = integer(1), value = character(1))
  if (res$status != 1L) signal_tarnvel_error(res$value, instance)
  value <- res$value
  # A str arrives as its UTF-8 bytes; marking it keeps it readable in a
  # locale that is not UTF-8. In a UTF-8 locale the native reading is the
  # same, so the two passes over a possibly large value are skipped. Bytes
  # that are not UTF-8 stay as they came.
  if (!l10n_info()[["UTF-8"]] && validUTF8(value)) Encoding(value) <- "UTF-8"
  value
}
