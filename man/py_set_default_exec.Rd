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
    up on the \env{PATH}. A leading \code{~} or \code{~user} is expanded
    to the home directory, as \code{\link{path.expand}} does, so
    \code{"~/venv/bin/python"} works. It is not split at blanks and no
    shell sees it, so \code{"python3 -S"} names a program that does not
    exist.}
}
\details{
The module's default command is \code{"python"}. When the package loads, the
default becomes the option \code{tarnvel.python} if it is set, else the
environment variable \env{TARNVEL_PYTHON} if it is set (both with
\code{~} expanded); otherwise, when the \env{PATH} has no \code{python} but
has \code{python3} (as on systems that ship only Python 3), it becomes
\code{"python3"}, so a first call works there without any set-up. The option
and the variable are read once, when the package loads: set them in
\file{.Rprofile} or the environment. Loading comes before any call you make,
so your own \code{py_set_default_exec()} always takes precedence.

Instances that exist already keep their command; after
\code{\link{py_close}} every instance is new and uses the current default,
which \code{py_close()} leaves as it is. \code{\link{py_set_exec}} sets the
command of a single instance.
}
\value{\code{NULL}, invisibly.}
\seealso{\code{\link{py_set_exec}}, \code{\link{py_close}}}
\examples{
\dontrun{
# For every session: in ~/.Rprofile, or TARNVEL_PYTHON in ~/.Renviron
options(tarnvel.python = "~/venvs/analysis/bin/python")
# For the instances created during the rest of this session:
py_set_default_exec("~/venvs/analysis/bin/python")
}
# The command new instances start with now. A setting creates an instance
# without starting it, so py_instances() shows its command:
py_set_output("console", instance = "default-example")
with(py_instances(), command[identifier == "default-example"])
py_close("default-example")
}
