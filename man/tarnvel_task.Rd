\name{tarnvel_task}
\alias{tarnvel_task}
\alias{py_exec_async}
\alias{py_eval_async}
\alias{py_call_async}
\alias{py_wait}
\alias{py_result}
\alias{py_ready}
\alias{tarnvel_timeout}
\alias{format.tarnvel_task}
\alias{print.tarnvel_task}
\title{Requests that run while R goes on}
\description{
\code{py_exec_async}, \code{py_eval_async} and \code{py_call_async} send
their request and return a task at once, while the instance computes;
\code{py_wait} waits for one task or a list of them and returns their
values, \code{py_ready} says which are done without waiting.
}
\usage{
py_exec_async(code, instance = "")
py_eval_async(expr, instance = "", convert = TRUE)
py_call_async(fun, ..., instance = "")
py_wait(tasks, timeout = Inf, errors = c("signal", "return"))
py_result(task)
py_ready(tasks)
}
\arguments{
  \item{code, expr, fun, ..., convert}{as for \code{\link{py_exec_code}},
    \code{\link{py_eval}} and \code{\link{py_call}}; \code{fun} may also
    be a callable's reference (\code{\link{tarnvel_callable}}), which is
    called in its own instance.}
  \item{instance}{a single string naming the instance; \code{""} (or
    \code{NULL}) is the default instance.}
  \item{tasks}{a task, or a list of tasks.}
  \item{task}{a task.}
  \item{timeout}{seconds to wait at most; \code{Inf}: no limit.}
  \item{errors}{\code{"signal"}: the first failed task (in the list's
    order) is signalled once all are done, as the synchronous call would
    signal it; \code{"return"}: its condition comes back in its place.}
}
\details{
An instance runs one request at a time: any request to an instance whose
task still runs (a synchronous call, another task, \code{py$x}, a
reference's method) first waits for that task, whose reply is then kept in
the task. A task R drops unread still has its reply read before the
instance's next request. While \code{py_wait} waits, the output of every
busy child reaches the console; Ctrl-C interrupts every child running one
of the awaited tasks, and a second Ctrl-C ends those children.

A task whose instance is closed while it runs, and a task in a forked R
process (which inherits no tasks), fail with a \code{tarnvel_error} of kind
\code{"stale_task"}. When the timeout passes first, \code{py_wait} signals
a condition of class \code{"tarnvel_timeout"} (also a
\code{tarnvel_error}) whose field \code{tasks} holds the tasks still
running; with \code{errors = "return"} that condition stands in their
place. They go on, and can be waited for again.

With the promises package installed, \code{promises::as.promise(task)}
turns a task into a promise, resolved (or rejected) by a \pkg{later}
callback that looks at the task without blocking.
}
\value{
The \code{_async} functions: a task (class \code{"tarnvel_task"}).
\code{py_wait}: for one task its value, for a list a list of values in the
same order (\code{NULL} for code run by \code{py_exec_async}).
\code{py_result(task)} is \code{py_wait(task)}. \code{py_ready}: a logical
vector, \code{TRUE} for the tasks that are done.
}
\seealso{
\code{\link{py_map}}, \code{\link{py_start}}
}
\examples{
if (nzchar(Sys.which("python3"))) {
  ids <- c("task-example-1", "task-example-2")
  for (id in ids) py_set_exec("python3", instance = id)
  tasks <- lapply(ids, function(id) py_eval_async("sum(range(10**6))", instance = id))
  print(py_ready(tasks))
  print(py_wait(tasks))
  for (id in ids) py_close(id)
}
}
