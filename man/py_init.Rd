\name{py_init}
\alias{py_init}
\title{Choose the wrapper script new instances run}
\description{
Sets the path of the wrapper script that instances created afterwards run.
The package sets it to its installed copy when it loads, so this is only
needed to run a different script.
}
\usage{
py_init(path)
}
\arguments{
  \item{path}{a single string: the script's file path. A leading
    \code{~} or \code{~user} is expanded to the home directory, as
    \code{\link{path.expand}} does; otherwise the path is passed to the
    interpreter as it is.}
}
\details{
The installed script loads the worker from its own directory, and the
worker loads its value code (for \code{\link{py_assign}},
\code{\link{py_eval}}, \code{\link{py_call}} and
\code{py_get_var(convert = TRUE)}) and the helpers behind
\code{\link{py_config}} from there at their first use. So a copy of the
script elsewhere needs the rest of the package's Python folder,
\code{system.file("python", package = "Tarnvel")}, beside it: copy the
whole folder.
Instances that exist already keep the script they were created with. Like
every setting, the path survives \code{\link{py_close}}. Nothing is
started and nothing is checked here: a script that does not exist or does
not greet shows as a failed start at the instance's first request.
}
\value{\code{NULL}, invisibly.}
\seealso{\code{\link{py_set_default_exec}}, \code{\link{py_close}}}
\examples{
# The script the package uses unless told otherwise:
system.file("python", "pythonwrapperscript.py", package = "Tarnvel")
\dontrun{
# A copy of the package's whole Python folder, for the instances created
# from now on:
py_init("~/tarnvel-python/pythonwrapperscript.py")
}
}
