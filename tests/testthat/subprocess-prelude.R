# Helpers for code run by run_r_child() (helper-subprocess.R), which puts
# this file at the top of every child script. Not sourced by testthat.

# Prints "key=value" for the parent to read; a vector is joined with " | "
# and line feeds become "\n", so each value stays on one line.
report <- function(key, value) {
  value <- paste(as.character(value), collapse = " | ")
  cat(key, "=", gsub("\n", "\\n", value, fixed = TRUE), "\n", sep = "")
}

# The error's own text: the `text` field when the condition carries one
# (the module's text, or a Python traceback), else its message.
text_of <- function(e) {
  if (is.character(e[["text"]]) && length(e[["text"]]) == 1L) e[["text"]] else conditionMessage(e)
}

# "ok" when expr succeeds, else the error's text.
outcome <- function(expr) {
  tryCatch({ force(expr); "ok" }, error = text_of)
}

# The value of expr, or "error: " and the error's text.
value_or_error <- function(expr) {
  tryCatch(expr, error = function(e) paste("error:", text_of(e)))
}

# The full text of the error expr raises (the `text` field when the
# condition carries one), or "<no error>".
error_text <- function(expr) {
  tryCatch({ expr; "<no error>" }, error = text_of)
}

# How many descriptors this R process holds.
fd_count <- function() length(list.files("/proc/self/fd"))
