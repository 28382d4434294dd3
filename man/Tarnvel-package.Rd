\name{Tarnvel-package}
\alias{Tarnvel-package}
\alias{Tarnvel}
\docType{package}
\title{Run Python Code in Separate Interpreter Processes}
\description{
Tarnvel runs Python code from R, evaluates Python expressions, calls Python
functions, reads back the values of Python variables and assigns R values
to Python variables. Each named interpreter instance is a separate Python
child process spoken to over pipes, so a crash in Python never takes R
down, several interpreters (different Python versions or environments) can
be used side by side, and an instance can be ended and started afresh
without restarting R.
}
\details{
\itemize{
  \item \code{\link{py_exec_code}} runs code (statements);
    \code{\link{py_eval}} evaluates an expression and returns its value as
    an R object; \code{\link{py_call}} calls a Python function by its
    dotted name with R values as arguments.
  \item \code{\link{py_get_var}} fetches a variable, as text or
    (\code{convert = TRUE}) as an R object; \code{\link{py_assign}} binds
    an R value to a Python variable. \code{\link{py_assign}} holds the
    mapping of values in both directions.
  \item An instance is named by a string; \code{""} (or \code{NULL}) is the
    default instance. An instance starts at its first request, printing
    \samp{Starting python process: <command>, identifier: <id>} once, and
    keeps its variables until \code{\link{py_close}}.
    \code{\link{py_instances}} lists the instances and
    \code{\link{py_config}} reports which Python one runs.
  \item \code{\link{py_set_default_exec}} and \code{\link{py_set_exec}}
    choose the interpreter (also the option \code{tarnvel.python} and the
    environment variable \env{TARNVEL_PYTHON}, read when the package
    loads); \code{\link{py_set_output}} where Python's output goes;
    \code{\link{py_init}} the wrapper script (the installed one is used
    unless you change it).
  \item Matrices and arrays become NumPy arrays and data frames and factors
    pandas objects when the interpreter has NumPy and pandas; without them
    they arrive as nested lists, dicts of columns and labels, and the first
    such value sent to an instance warns (class \code{"tarnvel_warning"}).
  \item A failed request signals a condition of class
    \code{"\link{tarnvel_error}"}: a \code{"tarnvel_python_error"} with
    the exception's type and message for an exception raised by Python
    code, a \code{"tarnvel_process_error"} with the command and what the
    system and the process said for a process that could not start or has
    ended. \code{\link{py_last_error}} returns the last one.
}
}
\seealso{
\code{\link{py_exec_code}}, \code{\link{py_eval}}, \code{\link{py_call}},
\code{\link{py_get_var}}, \code{\link{py_assign}}, \code{\link{py_close}},
\code{\link{tarnvel_error}}
}
\examples{
if (nzchar(Sys.which("python3"))) {
  id <- "package-example"
  py_set_exec("python3", instance = id)
  py_exec_code("import math", instance = id)
  print(py_eval("math.factorial(10)", instance = id))        # 3628800
  print(py_call("math.floor", 2.7, instance = id))           # 2
  py_close(id)
}
}
\keyword{package}
