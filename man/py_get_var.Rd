\name{py_get_var}
\alias{py_get_var}
\title{Fetch the value of a Python variable}
\description{
Fetches the value of a variable from an instance's namespace, as text or,
with \code{json = TRUE}, as an R object built from its JSON form.
}
\usage{
py_get_var(name, instance = "", json = FALSE)
}
\arguments{
  \item{name}{a single string: the variable's name in the instance's
    namespace (a global, not an expression). With \code{json = TRUE} it
    must be a Python identifier (ASCII letters, digits and underscores, not
    starting with a digit) and not a keyword.}
  \item{instance}{a single string naming the instance; \code{""} (or
    \code{NULL}) is the default instance.}
  \item{json}{\code{FALSE} (the default) returns the value's text;
    \code{TRUE} returns an R object.}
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
    or \code{str(value)} when JSON cannot encode it.
}
So the string \code{"true"} and the boolean \code{True} both come back as
\code{"true"}. An R string cannot hold a zero byte: a value is cut at its
first one.

With \code{json = TRUE} the value is always turned into JSON on the Python
side, a \code{str} included, and the text is parsed with
\code{jsonlite::fromJSON(simplifyVector = TRUE)}, so the result is
unambiguous: the Python string \code{"true"} is the R string \code{"true"},
the Python \code{True} is \code{TRUE}. The mapping:
\tabular{ll}{
  \strong{Python} \tab \strong{R} \cr
  \code{None} \tab \code{NULL}; \code{NA} inside a list \cr
  \code{bool}, \code{int}, \code{float}, \code{str} \tab length-one
    logical, integer (double beyond 32 bits), double, character \cr
  list or tuple of scalars of one type \tab atomic vector (\code{None} as
    \code{NA}); mixed scalars become a character vector \cr
  list of equal-length lists \tab matrix (row by row) \cr
  list of dicts with the same keys \tab data frame \cr
  other lists \tab list \cr
  \code{dict} \tab named list (keys as strings) \cr
  \code{set}, \code{frozenset} \tab as a list, sorted when the items allow \cr
  NaN, \code{inf}, \code{-inf} \tab \code{NaN}, \code{Inf}, \code{-Inf}
    inside numeric vectors (sent as the strings \code{"NaN"}, \code{"Inf"},
    \code{"-Inf"}, which is what a lone one comes back as) \cr
  object with a \code{tolist()} method \tab whatever \code{tolist()}
    returns, converted as above \cr
  anything else JSON cannot encode \tab \code{str()} of that object (of
    the whole value when a dict has keys JSON cannot hold, such as tuples,
    or when the value contains itself) \cr
}
A pandas \code{DataFrame} has no \code{tolist()}; fetch
\code{df.to_dict("list")} to get a named list of columns.

The JSON fetch runs a short statement in the instance that calls one of
the package's Python helpers (\file{tarnvel_helpers.py}, loaded at the
instance's first assignment or JSON fetch), with the name as a base64
literal; the helper stores the JSON text under the private name
\code{__tarnvel_json__}, which R fetches and deletes again. The helpers are
bound to \code{__tarnvel__} while the statement runs and deleted
afterwards. No other name in the namespace is read or changed, and user
variables that shadow builtins (\code{list}, \code{json}, ...) do not
affect it. Those two names are reserved.
}
\value{
A string (\code{json = FALSE}) or an R object (\code{json = TRUE}). A
missing variable or an error while the value is converted (say in its
\code{__str__}) signals a \code{"\link{tarnvel_python_error}"} condition
with the exception's type and message, the same either way: a missing
variable reads \samp{NameError: name 'x' is not defined}. An instance that
could not start or has ended signals a
\code{"\link{tarnvel_process_error}"}.
}
\seealso{
\code{\link{py_assign}} for the other direction,
\code{\link{py_exec_code}}, \code{\link{tarnvel_error}}
}
\examples{
if (nzchar(Sys.which("python3"))) {
  id <- "get-example"
  py_set_exec("python3", instance = id)
  py_exec_code("s = 'true'\nb = True\nd = {'a': [1, 2, None], 'b': 'x'}", instance = id)
  print(py_get_var("s", instance = id))               # "true"
  print(py_get_var("b", instance = id))               # "true" as well: the JSON text
  print(py_get_var("s", instance = id, json = TRUE))  # "true"
  print(py_get_var("b", instance = id, json = TRUE))  # TRUE
  str(py_get_var("d", instance = id, json = TRUE))    # a: 1 2 NA, b: "x"
  py_close(id)
}
}
