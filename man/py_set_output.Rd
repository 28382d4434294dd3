\name{py_set_output}
\alias{py_set_output}
\alias{py_set_default_output}
\title{Where Python's output goes}
\description{
Chooses whether an instance's standard output and error are shown on R's
console (the default) or written straight to R's own descriptors 1 and 2.
}
\usage{
py_set_output(to, instance = "")
py_set_default_output(to)
}
\arguments{
  \item{to}{\code{"console"} or \code{"inherit"}.}
  \item{instance}{a single string naming the instance; \code{""} (or
    \code{NULL}) is the default instance.}
}
\details{
With \code{"console"} each child writes to pipes of its own. While a request
runs, R reads them and writes what arrives with R's console functions:
standard output as R's output, standard error as R's messages stream. So
\code{capture.output()}, \code{sink()}, knitr chunks, \code{R CMD BATCH}
and GUI consoles see it, in order within each stream, however much is
printed; output of processes the Python code starts comes the same way.
Output written between requests (by a thread, or a process left running)
shows at the next request, and at R's prompt in a terminal on Unix.

With \code{"inherit"} the child gets R's descriptors 1 and 2, as a program
started with \code{system()} does: its output reaches the terminal (or file)
that R's own standard streams point at, bypassing R's console, and is not
delayed.

\code{py_set_output()} acts on one instance, creating it if needed, and only
before it starts (it warns when the instance has started already: the
running process keeps its setting, and \code{py_close(instance)} forgets the
instance with this setting, so set it again after the close).
\code{py_set_default_output()} applies to instances created afterwards.
}
\value{\code{NULL}, invisibly.}
\seealso{\code{\link{py_exec_code}}, \code{\link{py_close}}}
\examples{
if (nzchar(Sys.which("python3"))) {
  py_set_exec("python3", instance = "output-example")
  out <- capture.output(py_exec_code("print('hello')", instance = "output-example"))
  print(out)  # the start-up line and "hello"
  py_close("output-example")
}
}
