\name{py_set_exec}
\alias{py_set_exec}
\title{Choose the interpreter of one instance}
\description{
Sets the interpreter command of one instance, creating the instance (but
not starting it) if it does not exist yet.
}
\usage{
py_set_exec(command, instance = "")
}
\arguments{
  \item{command}{a single string: one program, a file path (a leading
    \code{~} is the home directory) or a name looked up on the \env{PATH};
    see \code{\link{py_set_default_exec}}.}
  \item{instance}{a single string naming the instance; \code{""} (or
    \code{NULL}) is the default instance.}
}
\details{
The command is used at the instance's start, which happens at its first
request. Once an instance has started, or has tried to start and failed,
its process keeps the command it started with, and \code{py_set_exec()}
warns so. \code{\link{py_close}} forgets the instance and with it any
command set here: the next instance of that name starts with the default
command unless \code{py_set_exec()} is called again after the close.
}
\value{\code{NULL}, invisibly.}
\seealso{\code{\link{py_set_default_exec}}, \code{\link{py_close}}}
\examples{
if (nzchar(Sys.which("python3"))) {
  py_set_exec("python3", instance = "set-exec-example")
  py_exec_code("import sys\nv = sys.version", instance = "set-exec-example")
  print(py_get_var("v", instance = "set-exec-example"))   # the version of that python3
  py_close("set-exec-example")
}
}
