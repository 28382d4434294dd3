# The child's standard error as R messages. During a request the module
# keeps what the child writes to its error stream (src/module/RHost.cpp);
# the R function that made the request signals it here, one message
# condition per line, once the module's routine has returned: before the
# request's value is returned or its error signalled. So suppressMessages(),
# tryCatch(message = ), withCallingHandlers(), capture.output(type =
# "message") and knitr see it, and a message handler may end the call (the
# request itself has finished by then).
#
# Ordering: the lines of one request keep their order among themselves,
# and come after that request's standard output, which goes to the console
# while the request runs; everything of one request comes before anything
# of the next. Error output written between requests, at R's prompt, goes
# to the console, as does the part of one request's error output beyond
# 1 MiB. A request that never returns to R code (R ending) leaves its lines
# unsaid.

# A message condition of class "tarnvel_message", with the instance's label.
tarnvel_message <- function(line, instance) {
  structure(class = c("tarnvel_message", "message", "condition"),
            list(message = paste0(line, "\n"), call = NULL,
                 instance = instance_label(instance)))
}

# Called by every request function with what .Call(C_py_take_error_output)
# returned, when it was not NULL.
signal_error_output <- function(lines, instance) {
  for (line in as_text(lines)) message(tarnvel_message(line, instance))
}

# The same for callers that have not asked the module yet.
relay_error_output <- function(instance) {
  lines <- .Call(C_py_take_error_output)
  if (!is.null(lines)) signal_error_output(lines, instance)
  invisible(NULL)
}
