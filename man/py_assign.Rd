\name{py_assign}
\alias{py_assign}
\title{Assign an R value to a Python variable}
\description{
Binds an R value to a variable in an instance's namespace. The value
travels as JSON and is decoded by Python's \code{json} module.
}
\usage{
py_assign(name, value, instance = "")
}
\arguments{
  \item{name}{a single string: a Python identifier (ASCII letters, digits
    and underscores, not starting with a digit) that is not a keyword.
    Soft keywords such as \code{match} or \code{type} are fine;
    \code{__tarnvel__} and \code{__tarnvel_json__} are reserved.}
  \item{value}{the R value; see the mapping below.}
  \item{instance}{a single string naming the instance; \code{""} (or
    \code{NULL}) is the default instance.}
}
\details{
The value becomes:
\tabular{ll}{
  \strong{R} \tab \strong{Python} \cr
  \code{NULL} \tab \code{None} \cr
  logical \tab \code{bool} \cr
  integer \tab \code{int} \cr
  double \tab \code{float}, every digit kept (17 significant digits are
    sent); \code{NaN}, \code{Inf}, \code{-Inf} as \code{nan},
    \code{inf}, \code{-inf} \cr
  character \tab \code{str} (UTF-8) \cr
  \code{NA} of any type \tab \code{None} \cr
  factor \tab \code{str} (its labels) \cr
  \code{Date} \tab \code{str}, \samp{YYYY-MM-DD} \cr
  \code{POSIXct}, \code{POSIXlt} \tab \code{str}, ISO 8601 in UTC to the
    second, \samp{YYYY-MM-DDTHH:MM:SSZ} \cr
  vector of length one \tab the scalar itself \cr
  other vectors, and \code{I(x)} of any length \tab \code{list} \cr
  matrix or array \tab nested lists, row by row (\code{m[1, ]} first) \cr
  unnamed list \tab \code{list} \cr
  named list \tab \code{dict} (an empty name becomes the element's
    position) \cr
  data frame \tab \code{dict} of columns, each a \code{list} even for one
    row; row names are not sent \cr
}
Names of atomic vectors are dropped (use a named list for a \code{dict});
a vector of length zero becomes \code{[]}. Complex and raw vectors,
functions, environments and other objects are refused with an error that
says where in the value they are, before anything is sent.

Back through \code{\link{py_get_var}(name, json = TRUE)} every one of these
values comes back as it was, except that factors, dates and date-times come
back as the strings they became, \code{I()} is dropped, a data frame comes
back as a named list of its columns (\code{as.data.frame()} rebuilds it),
a lone \code{NA} comes back as \code{NULL}, an empty vector as
\code{list()}, and a list of scalars of different types as a character
vector.

The assignment is made by a short statement the R side runs through the
instance's exec: it imports the package's Python helpers
(\file{tarnvel_helpers.py}, which an instance loads at its first assignment
or JSON fetch) under the name \code{__tarnvel__}, calls the one that
assigns, and deletes that name again. The name is checked in R and again in
Python by the same rule (an ASCII identifier that is no keyword) before it
is bound; the name and the JSON text are written into the statement as
base64 literals, so no quote, backslash, line break or other byte of the
data can be read as code. No other name changes, and user variables that
shadow builtins (\code{list}, \code{__import__}, ...) do not affect it.
}
\value{
\code{NULL}, invisibly. An instance that could not start or has ended
signals a \code{"\link{tarnvel_process_error}"} condition (one of the
\code{"\link{tarnvel_error}"}s); a bad name or value is an ordinary R error
and nothing is sent.
}
\seealso{
\code{\link{py_get_var}}, \code{\link{py_exec_code}}
}
\examples{
if (nzchar(Sys.which("python3"))) {
  id <- "assign-example"
  py_set_exec("python3", instance = id)
  py_assign("df", data.frame(x = c(1.5, 2.5, NA), g = c("a", "b", "a")), instance = id)
  py_exec_code("total = sum(v for v in df['x'] if v is not None)", instance = id)
  print(py_get_var("total", instance = id, json = TRUE))   # 4
  py_assign("v", c(0.1, 0.2), instance = id)
  py_exec_code("s = v[0] + v[1]", instance = id)
  print(py_get_var("s", instance = id, json = TRUE) == 0.1 + 0.2)   # TRUE: no digit lost
  py_close(id)
}
}
