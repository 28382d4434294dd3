\name{py_call}
\alias{py_call}
\title{Call a Python function}
\description{
Calls a Python callable with R values as its arguments and returns the
result as an R object.
}
\usage{
py_call(fun, ..., instance = "")
}
\arguments{
  \item{fun}{a single string: the callable's dotted name, \samp{a.b.c}.
    \samp{a} is looked up in the instance's namespace, then among the
    builtins, then imported as a module; each further part is an
    attribute.}
  \item{...}{the arguments, converted as \code{\link{py_assign}} converts
    values: unnamed ones are positional, named ones keyword arguments, in
    order. R matches names against this function's own arguments first:
    \code{fun} partially, so a name that is a prefix of it (\code{f},
    \code{fu}, \code{fun}) is taken as \code{fun}, while a longer one such
    as \code{funny} is passed on; \code{instance} only when spelt out in
    full (\code{inst} is passed on). A keyword argument of such a name
    cannot be passed here: bind the arguments in Python with
    \code{\link{py_assign}} and call the function with
    \code{\link{py_eval}} instead.}
  \item{instance}{a single string naming the instance; \code{""} (or
    \code{NULL}) is the default instance.}
}
\value{
The result, converted as \code{\link{py_eval}} converts values. A value
that cannot be sent is refused before anything is sent
(\samp{cannot send args$key to Python: ...}); a Python exception signals a
\code{"\link{tarnvel_python_error}"}.
}
\seealso{
\code{\link{py_eval}}, \code{\link{py_assign}}
}
\examples{
if (nzchar(Sys.which("python3"))) {
  id <- "call-example"
  py_set_exec("python3", instance = id)
  print(py_call("math.floor", 2.7, instance = id))            # 2
  print(py_call("sorted", c(3L, 1L, 2L), reverse = TRUE, instance = id))
  py_close(id)
}
}
