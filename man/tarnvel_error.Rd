\name{tarnvel_error}
\alias{tarnvel_error}
\alias{print.tarnvel_error}
\alias{format.tarnvel_error}
\title{Conditions signalled by failed requests}
\description{
Every failed request (\code{\link{py_exec_code}}, \code{\link{py_get_var}},
\code{\link{py_assign}}) signals a condition of class
\code{c("tarnvel_error", "error", "condition")}. Bad arguments are
ordinary R errors instead, raised before anything reaches Python.
}
\usage{
\method{print}{tarnvel_error}(x, ...)

\method{format}{tarnvel_error}(x, ...)
}
\arguments{
  \item{x}{a \code{"tarnvel_error"} condition.}
  \item{...}{ignored.}
}
\details{
The condition has the fields
\describe{
  \item{\code{message}}{the last non-empty line of \code{text}: for a
    Python exception the \samp{Type: message} line, such as
    \samp{ZeroDivisionError: division by zero}; otherwise the module's
    text, such as \samp{Couldn't start process} or \samp{Read error}. This
    is what \code{conditionMessage()} returns and what R shows for an
    uncaught error.}
  \item{\code{text}}{the whole error text: for a Python exception the
    traceback as Python prints it, without the wrapper's own frames.}
  \item{\code{instance}}{the instance's name, \code{""} for the default
    instance.}
  \item{\code{call}}{\code{NULL}.}
}
\code{print()} shows the instance and the whole \code{text};
\code{format()} returns those lines. Catch the condition with
\code{tryCatch(..., tarnvel_error = function(e) ...)}; see also
\code{\link{py_last_error}}.
}
\value{\code{print()} returns \code{x} invisibly; \code{format()} a
character vector of lines.}
\examples{
if (nzchar(Sys.which("python3"))) {
  py_set_default_exec("python3")
  err <- tryCatch(py_exec_code("1 / 0"), tarnvel_error = identity)
  class(err)
  conditionMessage(err)   # "ZeroDivisionError: division by zero"
  err$instance            # "" (the default instance)
  print(err)              # the whole traceback
  py_close()
}
}
