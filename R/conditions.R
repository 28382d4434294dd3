# Failed requests as R conditions of class "tarnvel_error". The message is
# the last non-empty line of the error text (for a Python exception the
# "Type: message" line); the whole text, traceback included, stays in the
# `text` field and is what print() shows.

last_error <- new.env(parent = emptyenv())

tarnvel_error <- function(text, instance) {
  lines <- sub("\r$", "", strsplit(text, "\n", fixed = TRUE)[[1]])
  lines <- lines[nzchar(trimws(lines))]
  message <- if (length(lines) > 0L) {
    lines[length(lines)]
  } else {
    "Python request failed without an error text"
  }
  structure(
    class = c("tarnvel_error", "error", "condition"),
    list(message = message, call = NULL, instance = instance, text = text)
  )
}

# Signals the condition for a failed request; remembered for py_last_error().
signal_tarnvel_error <- function(text, instance) {
  # Error texts are UTF-8, like fetched values (see py_get_var).
  if (!l10n_info()[["UTF-8"]] && validUTF8(text)) Encoding(text) <- "UTF-8"
  condition <- tarnvel_error(text, instance_label(instance))
  last_error$condition <- condition
  stop(condition)
}

format.tarnvel_error <- function(x, ...) {
  shown <- if (identical(x$instance, "")) "(default)" else x$instance
  c(sprintf("<tarnvel_error in Python instance %s>", shown),
    strsplit(x$text, "\n", fixed = TRUE)[[1]])
}

print.tarnvel_error <- function(x, ...) {
  writeLines(format(x, ...))
  invisible(x)
}

py_last_error <- function() {
  last_error$condition
}
