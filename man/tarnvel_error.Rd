\name{tarnvel_error}
\alias{tarnvel_error}
\alias{tarnvel_python_error}
\alias{tarnvel_process_error}
\alias{print.tarnvel_error}
\alias{format.tarnvel_error}
\title{Conditions signalled by failed requests}
\description{
Every failed request (\code{\link{py_exec_code}}, \code{\link{py_get_var}},
\code{\link{py_eval}}, \code{\link{py_call}}, \code{\link{py_assign}},
\code{\link{py_config}}) signals a condition of
class \code{"tarnvel_error"}, and most are of one of two kinds below it:
\describe{
  \item{\code{c("tarnvel_python_error", "tarnvel_error", "error", "condition")}}{an
    exception raised by Python code;}
  \item{\code{c("tarnvel_process_error", "tarnvel_error", "error", "condition")}}{a
    fault of the instance's Python process.}
}
Bad arguments are ordinary R errors instead, raised before anything
reaches Python.
}
\usage{
\method{print}{tarnvel_error}(x, ...)

\method{format}{tarnvel_error}(x, ...)
}
\arguments{
  \item{x}{a \code{"tarnvel_error"} condition.}
  \item{...}{ignored.}
}
\details{
Every such condition has the fields
\describe{
  \item{\code{message}}{what \code{conditionMessage()} returns and what R
    shows for an uncaught error; see below.}
  \item{\code{text}}{the whole error text: for a Python exception the
    traceback as Python prints it, without the wrapper's own frames;
    otherwise the module's text, such as \samp{Couldn't start process} or
    \samp{Read error}, always the same words.}
  \item{\code{instance}}{the instance's name as the caller gave it,
    \code{""} for the default instance.}
  \item{\code{call}}{\code{NULL}.}
  \item{\code{kind}}{what went wrong, as a name: \code{"python_exception"},
    \code{"could_not_start"}, \code{"bad_greeting"},
    \code{"start_failed_before"}, \code{"child_ended"}, \code{"protocol"},
    \code{"interrupted"}, \code{"bad_value"}, \code{"limit"} or
    \code{"out_of_memory"}. The class follows from it; test it rather
    than the text.}
}

A \code{"tarnvel_python_error"} comes from an exception in the code of
\code{\link{py_exec_code}} or the expression of \code{\link{py_eval}}, in
a function \code{\link{py_call}} calls, in a \code{__str__} that a fetch
calls, in the worker's check of a name \code{\link{py_assign}} binds, or
from a variable that does not exist (\code{NameError}). (A \code{tolist()}
that raises an \code{Exception} during a text fetch is no error: the fetch
falls back to \code{str()} of the value.) Its
message is \samp{Type: message}: the exception's type as the traceback
names it (\samp{ZeroDivisionError}; \samp{pkg.errors.Oops} for a class
defined in module \code{pkg.errors}) and \code{str()} of the exception,
every line of it, which for a \code{SyntaxError} names the file and line
(\samp{SyntaxError: invalid syntax (<string>, line 1)}); the type alone when
the exception's text is empty (\samp{KeyboardInterrupt}). Its further fields
are \code{type}, the type name, and \code{traceback}, the same text as
\code{text}. Bytes of the exception's text that are not UTF-8 read as
\samp{\\udcXX} and a zero character as \samp{\\x00}, as in the traceback.

A \code{"tarnvel_process_error"} comes from a process that could not start,
ended before greeting (a program that is not Python, a wrapper script that
fails), has ended, broke the protocol, or was killed after a second
interrupt, and from every later request to an instance whose start failed.
Its message is the module's text followed by what went wrong, for example
\preformatted{Couldn't start process: "python9": No such file or directory
Received bad identifier from python process: "/bin/false" exited with exit status 1
Read error: "/usr/bin/python3" was killed by signal 9 (Killed)}
and, after a start that ended before greeting, the last line the child
wrote to its standard error. Its further fields are
\describe{
  \item{\code{command}}{the instance's interpreter command, as
    \code{\link{py_instances}} shows it.}
  \item{\code{reason}}{the system's reason, such as
    \samp{posix_spawnp: No such file or directory}, or \code{NA}.}
  \item{\code{exit}}{how the process ended, such as \samp{exit status 1}
    or \samp{killed by signal 9 (Killed)}; \code{NA} while it runs or when
    that is not known.}
  \item{\code{stderr}}{the last lines the process wrote to its standard
    error since it started (from its last 2000 bytes), or \code{NA}.}
}

A request that the module refuses itself (a code text too long to send,
no memory for a reply) signals a plain \code{"tarnvel_error"} whose message
is the module's text.

When a time limit set with \code{\link{setTimeLimit}} passes while a
request waits, the Python code is interrupted and the call ends with R's own
time-limit error instead; \code{\link{py_last_error}} then returns the
\code{KeyboardInterrupt} the Python side reported.

\code{print()} shows the instance and then the whole \code{text} (for a
process fault, the message and the last error output of the process);
\code{format()} returns those lines. Catch the conditions with
\code{tryCatch(..., tarnvel_error = function(e) ...)}, or one kind with
\code{tarnvel_python_error =} or \code{tarnvel_process_error =}; see also
\code{\link{py_last_error}}.
}
\value{\code{print()} returns \code{x} invisibly; \code{format()} a
character vector of lines.}
\examples{
if (nzchar(Sys.which("python3"))) {
  py_set_exec("python3", instance = "error-example")
  err <- tryCatch(py_exec_code("1 / 0", instance = "error-example"),
                  tarnvel_error = identity)
  print(class(err))          # "tarnvel_python_error" "tarnvel_error" "error" "condition"
  print(conditionMessage(err))   # "ZeroDivisionError: division by zero"
  print(err$type)            # "ZeroDivisionError"
  print(err$instance)        # "error-example"
  print(err)                 # the instance and the whole traceback
  py_close("error-example")

  py_set_exec(file.path(tempdir(), "no-such-python"), instance = "error-example")
  err <- tryCatch(py_exec_code("1", instance = "error-example"),
                  tarnvel_error = identity)
  print(class(err)[1])       # "tarnvel_process_error"
  print(err$text)            # "Couldn't start process"
  print(err$reason)          # "posix_spawnp: No such file or directory"
  print(conditionMessage(err))   # the text, the command and the reason
  py_close("error-example")
}
}
