\name{Tarnvel-package}
\alias{Tarnvel-package}
\alias{Tarnvel}
\docType{package}
\title{Run Python Code in Separate Interpreter Processes}
\description{
Tarnvel runs Python code from R, reads back the values of Python variables
and assigns R values to Python variables. Each named interpreter instance is
a separate Python child process spoken to over two pipes, so a crash in
Python never takes R down, and several interpreters (different Python
versions or environments) can be used side by side.
}
\details{
\itemize{
  \item \code{\link{py_exec_code}} runs code; \code{\link{py_get_var}}
    fetches a value, as text or (\code{json = TRUE}) as an R object;
    \code{\link{py_assign}} binds an R value to a Python variable.
  \item An instance is named by a string; \code{""} (or \code{NULL}) is the
    default instance. An instance starts at its first request, printing
    \samp{Starting python process: <command>, identifier: <id>} once, and
    keeps its variables until \code{\link{py_close}}.
  \item \code{\link{py_set_default_exec}} and \code{\link{py_set_exec}}
    choose the interpreter; \code{\link{py_init}} the wrapper script (the
    installed one is used unless you change it).
  \item A failed request signals a condition of class
    \code{"\link{tarnvel_error}"}: a \code{"tarnvel_python_error"} with
    the exception's type and message for an exception raised by Python
    code, a \code{"tarnvel_process_error"} with the command and what the
    system and the process said for a process that could not start or has
    ended.
}
}
\seealso{
\code{\link{py_exec_code}}, \code{\link{py_get_var}},
\code{\link{py_assign}}, \code{\link{py_close}}, \code{\link{tarnvel_error}}
}
\keyword{package}
