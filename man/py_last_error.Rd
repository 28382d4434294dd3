\name{py_last_error}
\alias{py_last_error}
\title{The last failed request}
\description{
Returns the \code{"\link{tarnvel_error}"} condition of the most recent
failed request, so that the whole Python traceback, or everything known of
a process that failed, can be read after an error that was not caught (R
shows only the condition's message).
}
\usage{
py_last_error()
}
\value{
A \code{"tarnvel_error"} condition, or \code{NULL} when no request has
failed in this session. \code{\link{py_close}} does not clear it. After
a request that a time limit ended with R's own error, it is the
\code{KeyboardInterrupt} the Python side reported.
}
\seealso{\code{\link{tarnvel_error}}}
\examples{
if (nzchar(Sys.which("python3"))) {
  py_set_exec("python3", instance = "last-error-example")
  try(py_exec_code("def f():\n    return {}['key']\nf()", instance = "last-error-example"))
  print(py_last_error())   # the instance and the whole traceback
  py_close("last-error-example")
}
}
