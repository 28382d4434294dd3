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
The installed script loads the worker, \file{tarnvel_worker.py}, from its
own directory, so a copy of it elsewhere needs that file beside it; the
worker in turn loads \file{tarnvel_helpers.py} from there when
\code{\link{py_assign}} or a JSON fetch first needs it.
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
# A copy of the script, with tarnvel_worker.py and tarnvel_helpers.py
# beside it, for the instances created from now on:
py_init("~/tarnvel-python/pythonwrapperscript.py")
}
}
