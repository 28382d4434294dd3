\name{py_set_default_exec}
\alias{py_set_default_exec}
\title{Choose the interpreter of new instances}
\description{
Sets the interpreter command that every instance created afterwards starts
with.
}
\usage{
py_set_default_exec(command)
}
\arguments{
  \item{command}{a single string: one program, a file path or a name looked
    up on the \env{PATH}. It is not split at blanks and no shell sees it,
    so \code{"python3 -S"} names a program that does not exist.}
}
\details{
The module's default command is \code{"python"}. When the package loads and
the \env{PATH} has no \code{python} but has \code{python3} (as on systems
that ship only Python 3), the default becomes \code{"python3"}, so a first
call works there without any set-up. Loading comes before any call you make,
so your own \code{py_set_default_exec()} always takes precedence.

Instances that exist already keep their command; after
\code{\link{py_close}} every instance is new and uses the current default,
which \code{py_close()} leaves as it is. \code{\link{py_set_exec}} sets the
command of a single instance.
}
\value{\code{NULL}, invisibly.}
\seealso{\code{\link{py_set_exec}}, \code{\link{py_close}}}
\examples{
if (nzchar(Sys.which("python3"))) {
  py_set_default_exec("python3")
  py_exec_code("import sys\nv = sys.version_info[0]")
  py_get_var("v")
  py_close()
}
}
