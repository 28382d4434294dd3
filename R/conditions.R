# Failed requests as R conditions, built from the failure the module
# recorded (a kind and fields, see src/controller/Failure.h): the kind
# decides the condition, never the text. Every one is a "tarnvel_error"
# with the fields `kind`, `text` and `instance`, and most are one of two
# classes below it:
#
#   tarnvel_python_error   an exception raised by Python code (kind
#                          "python_exception"); the message is "Type:
#                          message", from the type name and message the
#                          worker sends after the traceback's zero byte,
#                          and `text` holds the whole traceback
#   tarnvel_process_error  a fault of the child process (process_kinds): it
#                          could not start, did not greet, ended, broke the
#                          protocol or had to be killed; `text` is the
#                          module's text, and the message adds the command,
#                          the system's reason, how the child ended and its
#                          last line of error output
#
# The module's own refusals (a code text too long to frame, no memory, a
# value reply it cannot read) are plain tarnvel_errors; a value that cannot
# be sent is an ordinary R error. Only failed requests come here: the
# success path of a request never calls into this file.

last_error <- new.env(parent = emptyenv())

# The kinds of failure by the names the module gives them: the same names
# in the same order as kFailureKindNames in src/controller/Failure.h (the
# native test constants_agree_across_languages compares the two).
failure_kinds <- c(
  "could_not_start",
  "bad_greeting",
  "start_failed_before",
  "child_ended",
  "protocol",
  "interrupted",
  "python_exception",
  "bad_value",
  "limit",
  "out_of_memory",
  "unsendable",
  "stale_reference",
  "stale_task"
)

# The kinds that are faults of the child process.
process_kinds <- c("could_not_start", "bad_greeting", "start_failed_before",
                   "child_ended", "protocol", "interrupted")

new_tarnvel_error <- function(class, kind, message, text, instance, ...) {
  structure(
    class = c(class, "tarnvel_error", "error", "condition"),
    list(message = message, call = NULL, instance = instance, text = text, kind = kind, ...)
  )
}

# An exception raised by Python code. `message` is str() of the exception,
# which may be empty or span lines.
python_error <- function(text, type, message, instance) {
  new_tarnvel_error(
    "tarnvel_python_error", "python_exception",
    if (nzchar(message)) paste0(type, ": ", message) else type,
    text, instance, type = type, traceback = text
  )
}

# The condition for a failure as the module reports it (py_last_failure's
# list: kind, text, type, message, traceback, command, reason, exit,
# stderr, instance; "" for what is not known), for `instance` as the caller
# gave it.
failure_condition <- function(failure, instance) {
  kind <- failure$kind
  text <- as_text(failure$text)
  if (identical(kind, "python_exception")) {
    if (nzchar(failure$type)) {
      return(python_error(text, as_text(failure$type), as_text(failure$message), instance))
    }
    # No type in what the child sent: the message is the traceback's last
    # line that is not blank, as the module found it.
    message <- if (nzchar(failure$message)) as_text(failure$message)
               else "Python request failed without an error text"
    return(new_tarnvel_error(character(0), kind, message, text, instance))
  }
  if (kind %in% process_kinds) return(process_error(kind, text, instance, failure))
  new_tarnvel_error(character(0), kind, text, text, instance)
}

# A fault of the child process, with what the module knew of it.
process_error <- function(kind, text, instance, failure) {
  known <- function(x) if (is.character(x) && length(x) == 1L && nzchar(x)) x else NA_character_
  command <- if (is.character(failure$command)) as_text(failure$command) else NA_character_
  reason <- known(as_text(failure$reason))
  exit <- known(failure$exit)
  stderr <- error_output_lines(known(failure$stderr))
  new_tarnvel_error(
    "tarnvel_process_error", kind,
    process_message(kind, text, command, reason, exit, stderr),
    text, instance, command = command, reason = reason, exit = exit,
    stderr = stderr
  )
}

# `Couldn't start process: "python9": No such file or directory`, `Read
# error: "python3" was killed by signal 9 (Killed)`: the module's text and
# what went wrong with which command. The system's reason goes without the
# name of the call that failed ("posix_spawnp: "); the child's error output
# is shown for a child that did not greet, where all of it belongs to that
# start. A child killed after a second interrupt needs no more words than
# the text has.
process_message <- function(kind, text, command, reason, exit, stderr) {
  if (identical(kind, "interrupted") || is.na(command)) return(text)
  context <- encodeString(command, quote = "\"")
  if (!is.na(reason)) {
    context <- paste0(context, ": ", sub("^[A-Za-z_][A-Za-z0-9_]*: ", "", reason))
  }
  if (!is.na(exit)) {
    how <- if (startsWith(exit, "exit status")) {
      "exited with"
    } else if (startsWith(exit, "killed")) {
      "was"
    } else {
      "ended:"
    }
    context <- paste(context, how, exit)
  }
  if (identical(kind, "bad_greeting") && !is.na(stderr)) {
    lines <- strsplit(stderr, "\n", fixed = TRUE)[[1]]
    context <- paste0(context, ": ", lines[length(lines)])
  }
  paste0(text, ": ", context)
}

# The last lines of the child's error output (the module keeps its last
# 2000 bytes): without a first line that the cut may have split, and
# without blank lines at the end; NA when nothing is left.
error_output_lines <- function(tail) {
  if (is.na(tail)) return(NA_character_)
  lines <- sub("\r$", "", strsplit(tail, "\n", fixed = TRUE, useBytes = TRUE)[[1]],
               useBytes = TRUE)
  if (nchar(tail, type = "bytes") >= 2000L && length(lines) > 1L) lines <- lines[-1L]
  blank <- !nzchar(trimws(lines))
  if (all(blank)) return(NA_character_)
  lines <- lines[seq_len(max(which(!blank)))]
  as_text(paste(lines, collapse = "\n"))
}

# A string from Python or the module as R text: marked UTF-8 when it is
# valid UTF-8 in a locale that is not (in a UTF-8 locale the native reading
# is the same), left as its bytes otherwise.
as_text <- function(x) {
  if (!l10n_info()[["UTF-8"]] && validUTF8(x)) Encoding(x) <- "UTF-8"
  x
}

# What the module recorded of the request that has just failed through a
# .C routine, which leaves it there until the next failing request.
last_failure <- function() .Call(C_py_last_failure)

# Signals the condition for a failed request's `failure` (last_failure(),
# or the result of a value routine); remembered for py_last_error(). A
# value that cannot be sent is an ordinary R error, raised before anything
# reached Python.
signal_tarnvel_error <- function(failure, instance) {
  if (identical(failure$kind, "unsendable")) stop(as_text(failure$text), call. = FALSE)
  signal_condition(failure_condition(failure, instance_label(instance)))
}

signal_condition <- function(condition) {
  last_error$condition <- condition
  if (identical(condition$type, "KeyboardInterrupt")) {
    limit <- time_limit_error()
    if (!is.null(limit)) stop(limit)
  }
  stop(condition)
}

# R's own error when a time limit (setTimeLimit, setSessionTimeLimit)
# passed during the request, else NULL. The module asks R for interrupts
# while it waits, inside R_ToplevelExec, so an expiring limit raises R's
# error there, where it only ends the check: the module takes it for an
# interrupt and the child answers with a KeyboardInterrupt. R clears the
# limit as it fires, so it cannot be asked again; but the error it raised
# there has set R's error message, naming the module's .C or .Call call. Once used,
# that message is replaced with the error signalled here, as try() would
# record it, so a later interrupt is not read as the same limit again.
time_limit_error <- function() {
  seen <- geterrmessage()
  if (!grepl("C_py_(exec_code|get_var|assign_value|get_value|eval_value|call_value)", seen,
             useBytes = TRUE)) {
    return(NULL)
  }
  limits <- gettext(c("reached session elapsed time limit", "reached session CPU time limit",
                      "reached elapsed time limit", "reached CPU time limit"),
                    domain = "R")
  hit <- limits[vapply(limits, function(limit) grepl(limit, seen, fixed = TRUE, useBytes = TRUE),
                       NA)]
  if (length(hit) == 0L) return(NULL)
  condition <- simpleError(hit[[1L]])
  try(stop(condition), silent = TRUE)
  condition
}

format.tarnvel_error <- function(x, ...) {
  shown <- if (identical(x$instance, "")) "(default)" else x$instance
  lines <- if (inherits(x, "tarnvel_process_error")) {
    c(x$message, if (!is.na(x$stderr)) {
      c("The child's last error output:", strsplit(x$stderr, "\n", fixed = TRUE)[[1]])
    })
  } else {
    strsplit(x$text, "\n", fixed = TRUE)[[1]]
  }
  c(sprintf("<tarnvel_error in Python instance %s>", shown), lines)
}

print.tarnvel_error <- function(x, ...) {
  writeLines(format(x, ...))
  invisible(x)
}

py_last_error <- function() {
  last_error$condition
}
