# py_exec_code and py_get_var, and the two module requests every other
# function is built from. A failed request signals a "tarnvel_error".

py_exec_code <- function(code, instance = "") {
  # Every request passes here, so the usual arguments are let through by
  # inline tests; only the unusual ones call the full checks.
  if (!is.character(code) || length(code) != 1L || is.na(code)) {
    check_string(code, "code")
  }
  if (!is.character(instance) || length(instance) != 1L || is.na(instance)) {
    instance <- check_instance(instance)
  }
  # exec_request() written out: every request passes here, and each R
  # function call adds most of a microsecond to a round trip of a few tens.
  if (!l10n_info()[["UTF-8"]]) {
    code <- as_wire(code)
    instance <- as_wire(instance)
  }
  # Status and message start as the constants 0L and "" (.C hands the
  # routine copies, never the constants themselves): calling integer(1) and
  # character(1) would cost more than the rest of .C. They go by position,
  # since names would cost .C a names attribute at every call.
  res <- .C(C_py_exec_code, code, instance, 0L, "")
  if (res[[3L]] != 0L) signal_tarnvel_error(res[[4L]], instance)
  invisible(TRUE)
}

py_get_var <- function(name, instance = "", json = FALSE) {
  if (!identical(json, FALSE)) {
    json <- check_flag(json, "json")
    if (json) {
      return(get_json(check_py_name(name), check_instance(instance)))
    }
  }
  if (!is.character(name) || length(name) != 1L || is.na(name)) {
    check_string(name, "name")
  }
  if (!is.character(instance) || length(instance) != 1L || is.na(instance)) {
    instance <- check_instance(instance)
  }
  getvar_request(name, instance)
}

# Python reads code, names and identifiers as UTF-8 bytes, but .C hands
# strings over in the native encoding and writes characters the locale
# cannot hold as "<U+00E9>". In a locale that is not UTF-8 the strings
# therefore go as their UTF-8 bytes, declared native so that .C passes them
# unchanged. In a UTF-8 locale nothing needs doing.
# Called in such locales only.
as_wire <- function(x) {
  if (length(x) == 0L || !(Encoding(x) %in% c("UTF-8", "latin1"))) {
    return(x)  # native strings already are the bytes .C will pass
  }
  x <- enc2utf8(x)
  Encoding(x) <- "unknown"
  x
}

# `instance` is already checked: a string, or character(0) for the default.
exec_request <- function(code, instance) {
  # One test of the locale for both strings: every request passes here.
  if (!l10n_info()[["UTF-8"]]) {
    code <- as_wire(code)
    instance <- as_wire(instance)
  }
  res <- .C(C_py_exec_code, code, instance, status = 0L, message = "")
  if (res$status != 0L) signal_tarnvel_error(res$message, instance)
  invisible(NULL)
}

getvar_request <- function(name, instance) {
  utf8_locale <- l10n_info()[["UTF-8"]]
  if (!utf8_locale) {
    name <- as_wire(name)
    instance <- as_wire(instance)
  }
  # 0L and "": see py_exec_code.
  res <- .C(C_py_get_var, name, instance, status = 0L, value = "")
  if (res$status != 1L) signal_tarnvel_error(res$value, instance)
  value <- res$value
  # A str arrives as its UTF-8 bytes; marking it keeps it readable in a
  # locale that is not UTF-8. In a UTF-8 locale the native reading is the
  # same, so the two passes over a possibly large value are skipped. Bytes
  # that are not UTF-8 stay as they came.
  if (!utf8_locale && validUTF8(value)) Encoding(value) <- "UTF-8"
  value
}
