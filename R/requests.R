# py_exec_code and py_get_var: each is the one R function behind its module
# request (the value commands are in values.R). A failed request signals a
# "tarnvel_error".
#
# Every request passes here, so the usual arguments are let through by
# inline tests and only the unusual ones call the full checks; each R
# function call adds most of a microsecond to a round trip of a few tens.
# The condition of a failed request carries `instance` as the caller gave
# it, never the bytes sent in its place.

py_exec_code <- function(code, instance = "") {
  if (!is.character(code) || length(code) != 1L || is.na(code)) {
    # Lines of code, joined as writeLines() would write them.
    if (is.character(code) && length(code) != 1L && !anyNA(code)) {
      code <- paste(code, collapse = "\n")
    } else {
      check_string(code, "code")
    }
  }
  if (!is.character(instance) || length(instance) != 1L || is.na(instance)) {
    instance <- check_instance(instance)
  }
  # Status and message start as the constants 0L and "" (.C hands the
  # routine copies, never the constants themselves): calling integer(1) and
  # character(1) would cost more than the rest of .C. They go by position,
  # since names would cost .C a names attribute at every call.
  res <- if (l10n_info()[["UTF-8"]]) {
    .C(C_py_exec_code, code, instance, 0L, "")
  } else {
    .C(C_py_exec_code, as_wire(code), as_wire(instance), 0L, "")
  }
  if (!is.null(lines <- .Call(C_py_take_error_output))) {
    signal_error_output(lines, instance)
  }
  if (res[[3L]] != 0L) signal_tarnvel_error(last_failure(), instance)
  invisible(TRUE)
}

py_get_var <- function(name, instance = "", convert = FALSE, json = FALSE) {
  if (!identical(convert, FALSE) || !identical(json, FALSE)) {
    # json = TRUE is another name for convert = TRUE.
    convert <- check_flag(convert, "convert")
    if (check_flag(json, "json") || convert) return(get_value(name, instance))
  }
  if (!is.character(name) || length(name) != 1L || is.na(name)) {
    check_string(name, "name")
  }
  if (!is.character(instance) || length(instance) != 1L || is.na(instance)) {
    instance <- check_instance(instance)
  }
  # 0L and "": see py_exec_code.
  utf8_locale <- l10n_info()[["UTF-8"]]
  res <- if (utf8_locale) {
    .C(C_py_get_var, name, instance, 0L, "")
  } else {
    .C(C_py_get_var, as_wire(name), as_wire(instance), 0L, "")
  }
  if (!is.null(lines <- .Call(C_py_take_error_output))) {
    signal_error_output(lines, instance)
  }
  if (res[[3L]] != 1L) signal_tarnvel_error(last_failure(), instance)
  value <- res[[4L]]
  # A str arrives as its UTF-8 bytes; marking it keeps it readable in a
  # locale that is not UTF-8. In a UTF-8 locale the native reading is the
  # same, so the two passes over a possibly large value are skipped. Bytes
  # that are not UTF-8 stay as they came.
  if (!utf8_locale && validUTF8(value)) Encoding(value) <- "UTF-8"
  value
}

# Python reads code, names and identifiers as UTF-8 bytes, but .C hands
# strings over in the native encoding and writes characters the locale
# cannot hold as "<U+00E9>". In a locale that is not UTF-8 the strings
# therefore go as their UTF-8 bytes, declared native so that .C passes them
# unchanged. In a UTF-8 locale nothing needs doing.
# Called in such locales only; on_wire() tests the locale first, for the
# functions off the request path.
on_wire <- function(x) if (l10n_info()[["UTF-8"]]) x else as_wire(x)

as_wire <- function(x) {
  if (length(x) == 0L || !(Encoding(x) %in% c("UTF-8", "latin1"))) {
    return(x)  # native strings already are the bytes .C will pass
  }
  x <- enc2utf8(x)
  Encoding(x) <- "unknown"
  x
}
