\name{py_run_file}
\alias{py_run_file}
\title{Run a Python file in an instance}
\description{
Runs a Python source file as \code{__main__} code, as
\code{runpy.run_path} does, but in the instance's namespace: what the file
defines stays defined for later requests.
}
\usage{
py_run_file(path, instance = "")
}
\arguments{
  \item{path}{a single string: the file (or a directory or zip file with a
    \file{__main__.py}), relative to R's working directory or absolute.}
  \item{instance}{a single string naming the instance; \code{""} (or
    \code{NULL}) is the default instance.}
}
\details{
While the file runs, \code{__name__} is \code{"__main__"},
\code{__file__} and \code{sys.argv[0]} are its absolute path; afterwards
\code{__file__} is removed and \code{sys.argv[0]} restored. Output is
relayed and an interrupt stops it, as for \code{\link{py_exec_code}}.
}
\value{
\code{NULL}, invisibly. A file that does not exist is an R error; an
exception raised by the file's code signals a
\code{"\link{tarnvel_python_error}"}.
}
\seealso{
\code{\link{py_exec_code}}, \code{\link{py_import}}
}
\examples{
if (nzchar(Sys.which("python3"))) {
  id <- "run-file-example"
  py_set_exec("python3", instance = id)
  path <- tempfile(fileext = ".py")
  writeLines(c("def twice(x):", "    return 2 * x"), path)
  py_run_file(path, instance = id)
  print(py_call("twice", 21L, instance = id))     # 42
  py_close(id)
  unlink(path)
}
}
