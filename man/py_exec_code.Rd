\name{py_exec_code}
\alias{py_exec_code}
\title{Run Python code in an interpreter instance}
\description{
Runs a piece of Python source code in the namespace of one interpreter
instance, starting the instance first if this is its first request.
}
\usage{
py_exec_code(code, instance = "")
}
\arguments{
  \item{code}{Python statements, UTF-8: a single string, or a character
    vector of lines, joined with line feeds as \code{writeLines} would
    write them. Several lines are fine; indentation is Python's.}
  \item{instance}{a single string naming the instance; \code{""} (or
    \code{NULL}) is the default instance.}
}
\details{
Each instance is a separate Python process with one persistent namespace,
like the globals of a script (\code{__name__} is \code{"__main__"}): what one
call defines, later calls see. Instances share nothing.

An instance starts at its first request (of any kind), which prints
\samp{Starting python process: <command>, identifier: <id>} on the console,
\samp{(default)} standing for the default instance. The line is printed once
per instance. Output of \code{print()}, errors Python writes itself, and the
output of processes the code starts go to R's console, so
\code{capture.output()} and \code{sink()} see them (see
\code{\link{py_set_output}}). The code runs in R's working directory, and
\code{import} finds modules there.

Statements before a failing one have run; a syntax error runs nothing. The
instance and its variables survive a Python exception, \code{SystemExit}
included.
}
\value{
\code{TRUE}, invisibly. A Python exception signals a
\code{"\link{tarnvel_python_error}"} condition, whose message is
\samp{Type: message} (the exception's type and its whole message) and whose
\code{text} field holds the whole traceback; an instance that could not
start or whose process has ended signals a
\code{"\link{tarnvel_process_error}"}, whose message says which command
failed and how. Both are \code{"tarnvel_error"}s.
}
\seealso{
\code{\link{py_get_var}}, \code{\link{py_assign}},
\code{\link{py_close}}, \code{\link{tarnvel_error}}
}
\examples{
if (nzchar(Sys.which("python3"))) {
  py_set_exec("python3", instance = "exec-example")
  py_set_exec("python3", instance = "exec-example-2")
  py_exec_code("import math\nx = math.factorial(10)", instance = "exec-example")
  print(py_get_var("x", instance = "exec-example"))     # "3628800"
  py_exec_code("x = 'another instance'", instance = "exec-example-2")
  print(py_get_var("x", instance = "exec-example-2"))   # "another instance"
  err <- tryCatch(py_exec_code("1 / 0", instance = "exec-example"),
                  tarnvel_error = identity)
  print(conditionMessage(err))   # "ZeroDivisionError: division by zero"
  py_close("exec-example")
  py_close("exec-example-2")
}
}
