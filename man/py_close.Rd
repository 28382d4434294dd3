\name{py_close}
\alias{py_close}
\title{End every interpreter instance}
\description{
Ends every instance's Python process and forgets every instance.
}
\usage{
py_close()
}
\details{
The children are ended in identifier order (the default instance first),
killed and reaped so that none is left behind. Their variables are gone;
the next request to any name starts a new instance (printing the start-up
line again).

The settings survive: the default command (\code{\link{py_set_default_exec}})
and the wrapper script (\code{\link{py_init}}) stay as they are. Commands
set for single instances with \code{\link{py_set_exec}} belong to those
instances and are forgotten.

An instance makes one start attempt in its life: once its start has failed
(a command that does not exist, say), every request to it fails with
\samp{Already tried to start the python process and failed}, and an instance
whose process has ended fails with \samp{Read error}. \code{py_close()} is
what makes way for a new attempt.

Children that no \code{py_close()} ended end by themselves when R exits.
}
\value{\code{NULL}, invisibly.}
\seealso{\code{\link{py_exec_code}}, \code{\link{py_set_exec}}}
\examples{
if (nzchar(Sys.which("python3"))) {
  py_set_default_exec("python3")
  py_exec_code("x = 1")
  py_close()
  # A new instance: x is gone.
  tryCatch(py_get_var("x"), tarnvel_error = conditionMessage)
  py_close()
}
}
