\name{py_config}
\alias{py_config}
\title{Which Python an instance runs}
\description{
Reports the interpreter behind an instance, starting the instance if it has
not started yet.
}
\usage{
py_config(instance = "")
}
\arguments{
  \item{instance}{a single string naming the instance; \code{""} (or
    \code{NULL}) is the default instance.}
}
\value{A list: \code{executable} (\code{sys.executable}), \code{version}
  (such as \code{"3.11.2"}), \code{prefix} and \code{base_prefix}
  (\code{sys.prefix} and \code{sys.base_prefix}; they differ in a virtual
  environment) and \code{pid}, the process id of the instance's child.}
\seealso{\code{\link{py_instances}}, \code{\link{py_set_exec}}}
\examples{
if (nzchar(Sys.which("python3"))) {
  py_set_exec("python3", instance = "config-example")
  str(py_config("config-example"))
  py_close("config-example")
}
}
