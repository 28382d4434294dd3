\name{eng_tarnvel}
\alias{eng_tarnvel}
\title{The knitr engine for Python chunks}
\description{
Runs the Python chunks of an R Markdown or knitr document in a Tarnvel
instance. When the package loads and knitr is installed, the engine is
registered for \code{python} chunks and under the name \code{tarnvel}.
}
\usage{
eng_tarnvel(options)
}
\arguments{
  \item{options}{the chunk's options, as knitr passes them.}
}
\details{
The statements of a chunk run one by one in the instance's namespace, as
the interactive interpreter runs them: the value of a bare expression is
shown by its \code{repr()} (\code{None} is not shown). With \code{echo =
TRUE} each statement (with the comments before it) is followed by its
output; statements that share a line go together.

Chunk options:
\describe{
  \item{\code{instance}}{the instance (default \code{""}, the default
    instance). Chunks of one instance share its variables, and R chunks
    reach them with \code{\link{py}}.}
  \item{\code{echo}, \code{collapse}, \code{results}, \code{eval},
    \code{include}}{as for R chunks; a numeric \code{echo} picks
    statements by their position.}
  \item{\code{message}}{\code{FALSE} leaves out what Python writes to
    standard error, warnings among it; otherwise it is shown as R chunks
    show messages.}
  \item{\code{warning}}{\code{FALSE} ignores Python's warnings while the
    chunk runs.}
  \item{\code{error}}{\code{TRUE} shows an exception's traceback and goes
    on with the next statement; otherwise the document stops with the
    \code{"\link{tarnvel_python_error}"}. knitr's default is \code{TRUE}
    for \code{knitr::knit()} and \code{FALSE} under
    \code{rmarkdown::render()}.}
  \item{\code{fig.width}, \code{fig.height}, \code{dpi}, \code{dev},
    \code{fig.path}}{matplotlib figures, shown with \code{plt.show()} or
    still open at the chunk's end, are saved in knitr's figure path and
    included as R chunks' plots are; \code{dev} may be \code{"png"},
    \code{"svg"}, \code{"pdf"} (and \code{"jpeg"}, \code{"tiff"},
    \code{"eps"}), other devices give PNG. A figure given a size by user
    code keeps it. matplotlib uses a backend based on Agg in the instance,
    so no window opens.}
  \item{\code{engine.path}}{the interpreter, for an instance that has not
    started yet (a path, or a list with an element \code{python});
    otherwise the interpreter is chosen as for any instance
    (\code{\link{py_set_exec}}, the option \code{tarnvel.python}).}
}

What Python writes to \code{sys.stdout} and \code{sys.stderr} is shown
with the statement that wrote it; output written to the descriptors
directly (a subprocess, a C extension) is shown at the chunk's end. The
start-up line of an instance is kept out of the document.

Python code in a chunk reaches the document's R variables with the
instance's \code{r} object: \code{r.x} reads \code{x}, \code{r.x = v}
assigns it and \code{r.f(1, key = 2)} calls \code{f}, in the environment
knitr evaluates the document's R chunks in (the \code{envir} of
\code{knitr::knit()}, \code{knitr::knit_global()}), not the global
environment, as R chunks see them. An R error there is a Python
\code{tarnvel.RError}; see \code{\link{py}} and the package's README.
}
\section{Beside reticulate}{
knitr's own \code{python} engine hands chunks to reticulate; loading
Tarnvel replaces it with this engine (and knitr, when loaded after
Tarnvel, gets it at its load). To keep reticulate's engine, set
\code{options(tarnvel.knitr_engine = FALSE)} before knitr is loaded (in
\file{.Rprofile}, say), or choose per document with
\code{knitr::knit_engines$set(python = reticulate::eng_python)} in a set-up
chunk. Chunks with the engine name \code{tarnvel} always use this engine.
}
\value{
The chunk's output for knitr.
}
\seealso{
\code{\link{py}}, \code{\link{py_exec_code}}
}
\examples{
\dontrun{
# In a document:
# ```{python}
# import pandas as pd
# df = pd.DataFrame({"x": [1, 2, 3]})
# df.head()
# ```
knitr::knit_engines$get("python")  # this engine, once Tarnvel is loaded
}
}
