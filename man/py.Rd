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
