\name{py_last_error}
\alias{py_last_error}
\title{The last failed request}
\description{
Returns the \code{"\link{tarnvel_error}"} condition of the most recent
failed request, so that the whole Python traceback can be read after an
error that was not caught (R shows only its last line).
}
\usage{
py_last_error()
}
\value{
A \code{"tarnvel_error"} condition, or \code{NULL} when no request has
failed in this session. \code{\link{py_close}} does not clear it.
}
\seealso{\code{\link{tarnvel_error}}}
\examples{
if (nzchar(Sys.which("python3"))) {
  py_set_default_exec("python3")
  try(py_exec_code("def f():\n    return {}['key']\nf()"))
  py_last_error()   # prints the instance and the whole traceback
  py_close()
}
}
