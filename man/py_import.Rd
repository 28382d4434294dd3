\name{py_import}
\alias{py_import}
\alias{r_to_py}
\alias{py_to_r}
\alias{py_str}
\alias{py_repr}
\title{Import a Python module, and move values between references and R}
\description{
\code{py_import()} imports a module in an instance and returns a reference
to it (\code{"\link{tarnvel_ref}"}). \code{r_to_py()} sends an R value and
returns a reference to the Python object it became; \code{py_to_r()}
converts the object a reference holds to an R value. \code{py_str()} and
\code{py_repr()} are the object's \code{str()} and \code{repr()}.
}
\usage{
py_import(module, instance = "", convert = TRUE)
r_to_py(value, instance = "", convert = FALSE)
py_to_r(x)
py_str(x)
py_repr(x)
}
\arguments{
  \item{module}{a single string: the module's dotted name, imported as
    \code{import} would (a submodule of a package too).}
  \item{instance}{a single string naming the instance; \code{""} (or
    \code{NULL}) is the default instance.}
  \item{convert}{whether the results of the reference's operations
    (attributes, items, calls) come back converted to R values where they
    map to one (\code{TRUE}) or stay references (\code{FALSE}).}
  \item{value}{an R value, converted as \code{\link{py_assign}} converts
    values; a reference is returned as it is.}
  \item{x}{a reference, or the R function of a callable one;
    \code{py_to_r()} returns any other R value as it is.}
}
\value{
\code{py_import()} and \code{r_to_py()}: a reference. \code{py_to_r()}:
the R value (parts with no R form stay references). \code{py_str()},
\code{py_repr()}: a string. A Python exception (no such module) signals a
\code{"\link{tarnvel_python_error}"}; a reference that cannot be used here a
\code{"\link{tarnvel_error}"} of kind \code{"stale_reference"}.
}
\seealso{
\code{\link{tarnvel_ref}}, \code{\link{py_eval}}, \code{\link{py_run_file}}
}
\examples{
if (nzchar(Sys.which("python3"))) {
  id <- "import-example"
  py_set_exec("python3", instance = id)
  os_path <- py_import("os.path", instance = id)
  print(os_path$join("a", "b"))                   # "a/b"
  xs <- r_to_py(c(3, 1, 2), instance = id)
  xs$sort()
  print(py_to_r(xs))                              # 1 2 3
  print(py_repr(xs))                              # "[1.0, 2.0, 3.0]"
  py_close(id)
}
}
