\name{py_get_var}
\alias{py_get_var}
\title{Fetch the value of a Python variable}
\description{
Fetches the value of a variable from an instance's namespace, as text or,
with \code{convert = TRUE}, as an R object.
}
\usage{
py_get_var(name, instance = "", convert = FALSE, json = FALSE)
}
\arguments{
  \item{name}{a single string: the variable's name in the instance's
    namespace (a global, not an expression; see \code{\link{py_eval}}).}
  \item{instance}{a single string naming the instance; \code{""} (or
    \code{NULL}) is the default instance.}
  \item{convert}{\code{FALSE} (the default) returns the value's text;
    \code{TRUE} returns the R object the value maps to.}
  \item{json}{another name for \code{convert}, kept for code written
    when R objects came through JSON: \code{json = TRUE} is
    \code{convert = TRUE}, the same conversion.}
}
\details{
With \code{json = FALSE} the result is one string made from the value:
\itemize{
  \item a \code{str}: its UTF-8 bytes (in a locale that is not UTF-8 the
    string is marked as UTF-8 when it is valid UTF-8; in a UTF-8 locale it
    is native text, which reads the same);
  \item \code{bytes}, \code{bytearray} or \code{memoryview}: the raw bytes;
  \item anything else: its JSON text from Python's \code{json.dumps()}
    (after \code{tolist()} for objects that have it, such as NumPy arrays),
    or \code{str(value)} when JSON cannot encode it or \code{tolist()}
    raises an exception.
}
So the string \code{"true"} and the boolean \code{True} both come back as
\code{"true"}. An R string cannot hold a zero byte: a value is cut at its
first one.

With \code{convert = TRUE} the value travels in the package's binary
value format and is built into an R object following the mapping in
\code{\link{py_assign}} (section \dQuote{Python to R}): \code{None} is
\code{NULL}, scalars are length-one vectors, lists of one kind of scalar
are vectors with \code{None} as \code{NA}, dicts are named lists, NumPy
arrays are vectors, matrices or arrays, pandas objects are data frames,
factors and vectors, and a value with no R form is a reference to it
(\code{"\link{tarnvel_ref}"}), which goes back as the same object. An
\code{int} a double cannot hold exactly comes with a
\code{"tarnvel_warning"} warning.
}
\value{
A string (\code{convert = FALSE}) or an R object (\code{convert = TRUE}). A
missing variable or an error while the value is converted (say in its
\code{__str__}) signals a \code{"\link{tarnvel_python_error}"} condition
with the exception's type and message, the same either way: a missing
variable reads \samp{NameError: name 'x' is not defined}. An instance that
could not start or has ended signals a
\code{"\link{tarnvel_process_error}"}.
}
\seealso{
\code{\link{py_assign}} for the other direction and the mapping,
\code{\link{py_eval}}, \code{\link{py_call}},
\code{\link{py_exec_code}}, \code{\link{tarnvel_error}}
}
\examples{
if (nzchar(Sys.which("python3"))) {
  id <- "get-example"
  py_set_exec("python3", instance = id)
  py_exec_code("s = 'true'\nb = True\nd = {'a': [1, 2, None], 'b': 'x'}", instance = id)
  print(py_get_var("s", instance = id))               # "true"
  print(py_get_var("b", instance = id))               # "true" as well: the JSON text
  print(py_get_var("s", instance = id, convert = TRUE))  # "true"
  print(py_get_var("b", instance = id, convert = TRUE))  # TRUE
  str(py_get_var("d", instance = id, convert = TRUE))    # a: 1 2 NA, b: "x"
  py_close(id)
}
}
