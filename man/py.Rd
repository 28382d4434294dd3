\name{py}
\alias{py}
\alias{py_instance}
\alias{$.tarnvel_namespace}
\alias{$<-.tarnvel_namespace}
\alias{[[.tarnvel_namespace}
\alias{[[<-.tarnvel_namespace}
\alias{.DollarNames.tarnvel_namespace}
\alias{print.tarnvel_namespace}
\title{An instance's Python variables as an R object}
\description{
\code{py$x} reads the Python variable \code{x} of the default instance as
an R value, and \code{py$x <- value} assigns it; \code{py_instance(name)}
gives the same object for another instance.
}
\usage{
py
py_instance(instance = "")
}
\arguments{
  \item{instance}{a single string naming the instance; \code{""} (or
    \code{NULL}) is the default instance.}
}
\details{
\code{py$x} and \code{py[["x"]]} are \code{py_get_var("x", convert =
TRUE)}; \code{py$x <- value} and \code{py[["x"]] <- value} are
\code{py_assign("x", value)}, with the same mapping of values both ways
(see \code{\link{py_assign}}): a Python object the mapping has no R form
for arrives as a reference to it (see \code{\link{tarnvel_ref}}). The first use starts the instance; while knitr runs, its start-up
line is kept out of the document.

At \code{py$} followed by Tab, R's front ends (the console, RStudio) list
the names of the instance's namespace, without the names starting with
\code{__}; an instance that has not started lists nothing and is not
started by it.

The other way, Python code that R runs reaches R through the instance's
\code{r} object while its request runs: \code{r.x} and \code{r["a.b"]}
read R's variables (of the global environment, or of the knit
environment in a document), \code{r.x = value} assigns them and
\code{r.f(1, key = 2)} calls R's functions, named arguments as keywords.
R code called so may make requests of any instance, this one included;
such requests nest at most 16 deep. An R error reaches Python as the
exception \code{tarnvel.RError} (\code{from tarnvel import RError}) with
R's message, and uncaught, R as a \code{"\link{tarnvel_python_error}"}
of that type. Ctrl-C while R code runs for Python interrupts the R code,
and Python sees \code{KeyboardInterrupt}. An R value with no Python form
(an environment, say) is refused with an \code{RError}; a Python object
with no R form reaches R as a reference.

reticulate exports an object of the same name: with both packages
attached, the one attached last is found first; write \code{Tarnvel::py}
to choose.
}
\value{
\code{py_instance()}: an object of class \code{"tarnvel_namespace"}.
}
\seealso{
\code{\link{eng_tarnvel}} for Python chunks in documents.
}
\examples{
if (nzchar(Sys.which("python3"))) {
  id <- "namespace-example"
  py_set_exec("python3", instance = id)
  ns <- py_instance(id)
  ns$numbers <- c(1, 2, 3)
  py_exec_code("total = sum(numbers)", instance = id)
  print(ns$total)  # 6
  py_close(id)
}
}
