\name{py_instances}
\alias{py_instances}
\title{The interpreter instances R knows}
\description{
Lists every instance: its identifier, its command, the process id of its
Python child and its state.
}
\usage{
py_instances()
}
\details{
An instance exists from its first request, or from a
\code{\link{py_set_exec}} or \code{\link{py_set_output}} for it, until
\code{\link{py_close}}. Its state is one of \code{"not started"} (no start
attempt yet), \code{"running"}, \code{"ended"} (its process has exited, by
itself or killed; requests fail with \samp{Read error} until
\code{py_close()}) and \code{"failed to start"}.

The command is the one the instance's process was started with (or, for
\code{"failed to start"}, tried), the one \code{\link{py_config}} and the
conditions of its failures report too; before the start it is the one the
start will use. A command given with \code{\link{py_set_exec}} after the
start is not used by that process and is not shown.

In a process forked from R, instances inherited from the parent show as
\code{"not started"}: the fork's first request to one starts a child of the
fork's own.
}
\value{A data frame with the columns \code{identifier} (\code{""} for the
  default instance), \code{command}, \code{pid} (\code{NA} without a child)
  and \code{state}, one row per instance in identifier order.}
\seealso{\code{\link{py_close}}, \code{\link{py_config}}}
\examples{
py_instances()
}
