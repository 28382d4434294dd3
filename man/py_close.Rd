\name{py_close}
\alias{py_close}
\title{End interpreter instances}
\description{
Ends one instance's Python process and forgets that instance, or, with no
argument, does so for every instance.
}
\usage{
py_close(instance)
}
\arguments{
  \item{instance}{a single string naming the instance to end; \code{""} (or
    \code{NULL}) is the default instance. Missing: every instance.}
}
\details{
Without \code{instance} the children are ended in identifier order (the
default instance first). Their command pipes end first, so every child
starts to leave at once, as a Python program ends (flushing files left
open, running \code{atexit} handlers); a child still running after one
second is killed. Every child is reaped, so none is left behind.
Their variables are gone; the next request to any name starts a new
instance (printing the start-up line again). With \code{instance}, that one
child is ended the same way and the other instances are untouched; closing
an instance that does not exist does nothing.

Output the child wrote and R has not shown yet is shown before it ends.

The settings survive: the default command (\code{\link{py_set_default_exec}}),
the default output (\code{\link{py_set_default_output}}) and the wrapper
script (\code{\link{py_init}}) stay as they are. A command or output setting
made for a single instance with \code{\link{py_set_exec}} or
\code{\link{py_set_output}} belongs to that instance and is forgotten with
it: the next instance of that name starts with the defaults.

An instance makes one start attempt in its life: once its start has failed
(a command that does not exist, say), every request to it fails with
\samp{Already tried to start the python process and failed}, and an instance
whose process has ended fails with \samp{Read error}. \code{py_close()} is
what makes way for a new attempt.

In a process forked from R (\code{parallel::mclapply},
\code{parallel::mcparallel}) \code{py_close()} ends only the children that
the forked process started itself; the parent's children are never touched.

Children that no \code{py_close()} ended end by themselves when R exits.
}
\value{\code{NULL}, invisibly.}
\seealso{\code{\link{py_instances}}, \code{\link{py_exec_code}},
  \code{\link{py_set_exec}}}
\examples{
if (nzchar(Sys.which("python3"))) {
  py_set_exec("python3", instance = "close-example")
  py_exec_code("x = 1", instance = "close-example")
  py_close("close-example")
  # A new instance of that name (its command set again, since py_close
  # forgot it): x is gone.
  py_set_exec("python3", instance = "close-example")
  print(tryCatch(py_get_var("x", instance = "close-example"),
                 tarnvel_error = conditionMessage))   # "NameError: name 'x' is not defined"
  py_close("close-example")
}
}
