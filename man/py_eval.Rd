\name{py_eval}
\alias{py_eval}
\title{Evaluate a Python expression}
\description{
Evaluates a Python expression in an instance's namespace and returns its
value as an R object, or as a reference to the Python object
(\code{\link{tarnvel_ref}}).
}
\usage{
py_eval(expr, instance = "", convert = TRUE)
}
\arguments{
  \item{expr}{a single string: a Python expression (not a statement; use
    \code{\link{py_exec_code}} for those).}
  \item{instance}{a single string naming the instance; \code{""} (or
    \code{NULL}) is the default instance.}
  \item{convert}{\code{TRUE} (the default) returns the R object the value
    maps to (see \code{\link{py_assign}}), a part of it with no R form as a
    reference; \code{FALSE} a reference to the value whatever it is
    (\code{\link{py_to_r}} converts it, \code{\link{py_str}} gives its
    text), whose operations' results stay references too.}
}
\details{
The expression is evaluated with \code{eval()} in the instance's globals,
as \code{\link{py_exec_code}} runs code: output is relayed and an
interrupt stops it. Warnings of the conversion (an \code{int} beyond 2^53)
are R warnings of class \code{"tarnvel_warning"}.
}
\value{
The value. A Python exception signals a
\code{"\link{tarnvel_python_error}"}; a reply that is not a valid value
signals a \code{"\link{tarnvel_error}"} that starts
\samp{Received bad value from python process:}, and the instance stays
usable.
}
\seealso{
\code{\link{py_call}}, \code{\link{py_get_var}}, \code{\link{py_assign}}
}
\examples{
if (nzchar(Sys.which("python3"))) {
  id <- "eval-example"
  py_set_exec("python3", instance = id)
  print(py_eval("[x * x for x in range(4)]", instance = id))   # 0 1 4 9
  print(py_eval("{'a': None}", instance = id, convert = FALSE))  # a reference
  py_close(id)
}
}
