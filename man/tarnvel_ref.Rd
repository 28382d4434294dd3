\name{tarnvel_ref}
\alias{tarnvel_ref}
\alias{tarnvel_callable}
\alias{$.tarnvel_ref}
\alias{$<-.tarnvel_ref}
\alias{[[.tarnvel_ref}
\alias{[[<-.tarnvel_ref}
\alias{names.tarnvel_ref}
\alias{length.tarnvel_ref}
\alias{format.tarnvel_ref}
\alias{print.tarnvel_ref}
\alias{str.tarnvel_ref}
\alias{as.character.tarnvel_ref}
\alias{$.tarnvel_callable}
\alias{$<-.tarnvel_callable}
\alias{[[.tarnvel_callable}
\alias{[[<-.tarnvel_callable}
\alias{names.tarnvel_callable}
\alias{length.tarnvel_callable}
\alias{format.tarnvel_callable}
\alias{print.tarnvel_callable}
\alias{str.tarnvel_callable}
\title{Python objects held by reference}
\description{
A \code{"tarnvel_ref"} is a reference to a Python object that stays in its
instance's Python process. Values with no R form come back as references
(from \code{\link{py_eval}}, \code{\link{py_call}}, \code{\link{py_get_var}}
with \code{convert = TRUE}), and \code{\link{py_import}},
\code{\link{r_to_py}} and \code{py_eval(convert = FALSE)} make them. A
reference goes back to Python as the same object, alone or inside any value
(a list of models, a keyword argument).

A callable object (a function, a method, a class) comes as an R function of
class \code{"tarnvel_callable"} that calls it, with the reference as its
\code{"tarnvel_ref"} attribute: unnamed arguments are positional, named ones
keyword arguments.
}
\usage{
\method{$}{tarnvel_ref}(x, name)
\method{$}{tarnvel_ref}(x, name) <- value
\method{[[}{tarnvel_ref}(x, i, ...)
\method{[[}{tarnvel_ref}(x, i, ...) <- value
\method{names}{tarnvel_ref}(x)
\method{length}{tarnvel_ref}(x)
\method{format}{tarnvel_ref}(x, ...)
\method{print}{tarnvel_ref}(x, ...)
\method{str}{tarnvel_ref}(object, ...)
\method{as.character}{tarnvel_ref}(x, ...)
\method{$}{tarnvel_callable}(x, name)
\method{$}{tarnvel_callable}(x, name) <- value
\method{[[}{tarnvel_callable}(x, i, ...)
\method{[[}{tarnvel_callable}(x, i, ...) <- value
\method{names}{tarnvel_callable}(x)
\method{length}{tarnvel_callable}(x)
\method{format}{tarnvel_callable}(x, ...)
\method{print}{tarnvel_callable}(x, ...)
\method{str}{tarnvel_callable}(object, ...)
}
\arguments{
  \item{x, object}{a reference, or the R function of a callable one.}
  \item{name}{an attribute's name.}
  \item{i}{a key or index, as Python takes it: sequences count from 0; a
    whole double is sent as an \code{int}.}
  \item{value}{an R value (converted as \code{\link{py_assign}} converts
    values) or a reference.}
  \item{...}{not used.}
}
\details{
\code{x$name} is \code{getattr(x, name)}, \code{x$name <- value}
\code{setattr}, \code{x[[key]]} and \code{x[[key]] <- value} Python's
indexing, \code{names(x)} \code{dir(x)}, \code{length(x)} \code{len(x)} (1
for an object without \code{len()}). Each is one request to the object's
instance.

Results are converted when the reference converts (\code{convert = TRUE}
of \code{\link{py_import}}, the default): a result that maps to an R value
comes back as that value, anything else as a reference. A reference that
does not convert (\code{py_import(convert = FALSE)},
\code{py_eval(convert = FALSE)}, \code{\link{r_to_py}}) gives references,
and so do the references made from it, until \code{\link{py_to_r}}
converts one.

\code{print()} and \code{format()} show the object's type, its instance
and its \code{repr()}, cut at 200 characters; \code{str()} is one line
without a request; \code{as.character()} is \code{\link{py_str}}.

A reference is good only with the Python process that holds its object.
Used with another instance, after its instance was closed
(\code{\link{py_close}}; also once a new process of the same name runs),
or in a forked R process (\code{parallel::mcparallel}), it signals a
\code{"\link{tarnvel_error}"} of kind \code{"stale_reference"} that says
which, and nothing is sent. A reference saved and loaded in another
session is of no use either.

When R garbage-collects a reference, the object's entry in the Python
process is released with the next request to that instance (many
releases in one command); an instance's objects go with its process at
\code{py_close()}.
}
\value{
\code{$}, \code{[[} and calls: the result, as described above. The
replacement forms return \code{x}.
}
\seealso{
\code{\link{py_import}}, \code{\link{py_to_r}}, \code{\link{py_eval}}
}
\examples{
if (nzchar(Sys.which("python3"))) {
  id <- "ref-example"
  py_set_exec("python3", instance = id)
  math <- py_import("math", instance = id)
  print(math$sqrt(2))
  print(math)
  str(math)
  fractions <- py_import("fractions", instance = id)
  half <- fractions$Fraction(1L, 2L)
  print(half)                                   # a reference: Fraction(1, 2)
  print(py_call("float", half, instance = id))  # 0.5
  py_close(id)
}
}
