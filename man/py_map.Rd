\name{py_map}
\alias{py_map}
\alias{py_start}
\title{A pool of instances, and many instances started at once}
\description{
\code{py_map} calls a Python callable on each element of \code{X},
spreading the calls over several instances as each becomes free;
\code{py_start} starts many instances at once.
}
\usage{
py_map(X, fun, instances, ..., errors = c("signal", "return"))
py_start(instances = "")
}
\arguments{
  \item{X}{a vector or list; each element is the first argument of one
    call.}
  \item{fun}{the callable's dotted name, as \code{\link{py_call}} takes it
    (a callable's reference only with its own instance).}
  \item{instances}{a character vector of instance names.}
  \item{...}{further arguments of every call, as for \code{\link{py_call}}.}
  \item{errors}{as for \code{\link{py_wait}}; with \code{"signal"} no new
    call is sent once one has failed.}
}
\details{
The instances keep their state between calls, so a model loaded into each
instance once serves every call. \code{py_start} starts every instance not
yet started before it waits for any greeting, so many start in little more
than the time of one; each prints its start-up line. The first start that
fails is signalled after every instance was tried.
}
\value{
\code{py_map}: a list of the results in the order of \code{X}, with its
names. \code{py_start}: \code{instances}, invisibly.
}
\seealso{
\code{\link{tarnvel_task}}
}
\examples{
if (nzchar(Sys.which("python3"))) {
  ids <- c("map-example-1", "map-example-2")
  for (id in ids) py_set_exec("python3", instance = id)
  py_start(ids)
  print(unlist(py_map(1:6, "abs", instances = ids)))
  for (id in ids) py_close(id)
}
}
