# Failed requests as R conditions. Every one is a "tarnvel_error", and most
# are one of two kinds below it:
#
#   tarnvel_python_error   an exception raised by Python code; the message
#                          is "Type: message", from the type name and
#                          message the worker sends after the traceback's
#                          zero byte, and `text` holds the whole traceback
#   tarnvel_process_error  a fault of the child process: it could not
#                          start, did not greet, ended or had to be killed;
#                          `text` is the module's text, and the message adds
#                          the command, the system's reason, how the child
#                          ended and its last line of error output
#
# The module's remaining texts (a code text too long to frame, no memory)
# are plain tarnvel_errors. Only failed requests come here: the success
# path of a request never calls into this file.

last_error <- new.env(parent = emptyenv())

# The module's texts (src/controller/ErrorTexts.h) that tell of a fault of
# the child process: its start, its greeting, its end, or a reply that
# breaks the protocol.
process_fault_texts <- c(
  "Couldn't start process",
  "Couldn't create input channel",
  "Couldn't create result channel",
  "Couldn't set input channel inheritance flag",
  "Couldn't set result channel inheritance flag",
  "Couldn't create output channel",
  "Received bad identifier from python process",
  "Already tried to start the python process and failed",
  "Read error",
  "Short read",
  "Internal error: bad result code",
  "Interrupted: the python process did not stop and was terminated"
)
process_fault_prefixes <- c("Internal error: bad result line: ", "Error code ")
bad_greeting_text <- "Received bad identifier from python process"
interrupt_kill_text <- "Interrupted: the python process did not stop and was terminated"

new_tarnvel_error <- function(kind, message, text, instance, ...) {
  structure(
    class = c(kind, "tarnvel_error", "error", "condition"),
    list(message = message, call = NULL, instance = instance, text = text, ...)
  )
}

# An exception raised by Python code. `message` is str() of the exception,
# which may be empty or span lines.
python_error <- function(text, type, message, instance) {
  new_tarnvel_error(
    "tarnvel_python_error",
    if (nzchar(message)) paste0(type, ": ", message) else type,
    text, instance, type = type, traceback = text
  )
}

# The condition for a failed request's error text. `detail` is what the
# child sent after the text's zero byte ("Type\nmessage"), `failure` what
# py_last_failure reported of the request.
tarnvel_error <- function(text, instance, detail = "", failure = list()) {
  if (nzchar(detail)) {
    cut <- regexpr("\n", detail, fixed = TRUE)
    if (cut > 0L) {
      return(python_error(text, substr(detail, 1L, cut - 1L),
                          substr(detail, cut + 1L, nchar(detail)), instance))
    }
    return(python_error(text, detail, "", instance))
  }
  if (text %in% process_fault_texts || any(startsWith(text, process_fault_prefixes))) {
    return(process_error(text, instance, failure))
  }
  lines <- sub("\r$", "", strsplit(text, "\n", fixed = TRUE)[[1]])
  lines <- lines[nzchar(trimws(lines))]
  if (length(lines) == 0L) {
    return(new_tarnvel_error(character(0), "Python request failed without an error text",
                             text, instance))
  }
  last <- lines[length(lines)]
  # A worker that sends no type and message (a script of its own chosen
  # with py_init, say) still ends a traceback with "Type: message".
  parts <- regmatches(last, regexec("^([A-Za-z_][A-Za-z0-9_.]*)(: (.*))?$", last))[[1]]
  if (length(parts) > 0L) {
    return(python_error(text, parts[2L], parts[4L], instance))
  }
  new_tarnvel_error(character(0), last, text, instance)
}

# A fault of the child process, with what the module knew of it.
process_error <- function(text, instance, failure) {
  known <- function(x) if (is.character(x) && length(x) == 1L && nzchar(x)) x else NA_character_
  command <- instance_command(instance)
  reason <- known(failure$reason)
  exit <- known(failure$end)
  stderr <- error_output_lines(known(failure$tail))
  new_tarnvel_error(
    "tarnvel_process_error",
    process_message(text, command, reason, exit, stderr),
    text, instance, command = command, reason = reason, exit = exit,
    stderr = stderr
  )
}

# `Couldn't start process: "python9": No such file or directory`, `Read
# error: "python3" was killed by signal 9 (Killed)`: the module's text and
# what went wrong with which command. The system's reason goes without the
# name of the call that failed ("posix_spawnp: "); the child's error output
# is shown for a start, where all of it belongs to that start. A child
# killed after a second interrupt needs no more words than the text has.
process_message <- function(text, command, reason, exit, stderr) {
  if (identical(text, interrupt_kill_text) || is.na(command)) return(text)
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
  if (identical(text, bad_greeting_text) && !is.na(stderr)) {
    lines <- strsplit(stderr, "\n", fixed = TRUE)[[1]]
    context <- paste0(context, ": ", lines[length(lines)])
  }
  paste0(text, ": ", context)
}

# The command the instance runs (or was to run), as py_instances() shows
# it; NA when R does not know the instance.
instance_command <- function(instance) {
  known <- py_instances()
  row <- match(instance, known$identifier)
  if (is.na(row)) NA_character_ else known$command[[row]]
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

# What the module kept of the request that has just failed.
last_failure <- function() {
  got <- .C(C_py_last_failure, "", "", "", "")
  list(reason = as_text(got[[1L]]), tail = got[[2L]], end = got[[3L]],
       detail = as_text(got[[4L]]))
}

# Signals the condition for a failed request; remembered for
# py_last_error(). Called at once after the failing .C call, while the
# module still holds what it knew of the failure.
signal_tarnvel_error <- function(text, instance) {
  failure <- last_failure()
  condition <- tarnvel_error(as_text(text), instance_label(instance),
                             failure$detail, failure)
  signal_condition(condition)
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
