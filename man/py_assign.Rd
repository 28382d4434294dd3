\name{py_assign}
\alias{py_assign}
\title{Assign an R value to a Python variable}
\description{
Binds an R value to a variable in an instance's namespace. The value
travels in the package's binary value format: R's vectors are sent from
their own memory, and Python builds the value from the bytes.
}
\usage{
py_assign(name, value, instance = "")
}
\arguments{
  \item{name}{a single string: a Python identifier (ASCII letters, digits
    and underscores, not starting with a digit) that is not a keyword.
    Soft keywords such as \code{match} or \code{type} are fine;
    \code{__tarnvel__} and \code{__tarnvel_result__} are reserved, and
    \code{__builtins__} and \code{__name__}, which the namespace needs,
    cannot be assigned.}
  \item{value}{the R value; see the mapping below.}
  \item{instance}{a single string naming the instance; \code{""} (or
    \code{NULL}) is the default instance.}
}
\details{
\subsection{R to Python}{
\tabular{ll}{
  \strong{R} \tab \strong{Python} \cr
  \code{NULL} \tab \code{None} \cr
  logical, integer, double, complex, character of length one \tab
    \code{bool}, \code{int}, \code{float}, \code{complex}, \code{str};
    \code{NA} as \code{None} \cr
  such vectors of other lengths \tab \code{list}, \code{NA} as
    \code{None}; \code{NaN} stays \code{nan} \cr
  \code{I(x)} \tab always a \code{list}, even of one element \cr
  raw \tab \code{bytes} \cr
  named vector or list \tab \code{dict} (names as keys) \cr
  unnamed list \tab \code{list} \cr
  matrix or array \tab \code{numpy.ndarray} (column-major; logical or
    integer with \code{NA}: dtype object with \code{None}; double
    \code{NA}: \code{nan}), or without NumPy nested lists, \code{x[i][j]}
    being \code{m[i + 1, j + 1]} \cr
  factor \tab \code{pandas.Categorical} (all levels, ordered kept), or
    without pandas the list of labels \cr
  \code{Date} \tab \code{datetime.date} (or a list of them) \cr
  \code{POSIXct}, \code{POSIXlt} \tab time-zone-aware
    \code{datetime.datetime} in the value's \code{tzone} (the local zone
    when it has none), microseconds kept \cr
  data frame \tab \code{pandas.DataFrame} (integer with \code{NA}:
    \code{Int32}; logical with \code{NA}: \code{boolean}; character:
    object; double \code{NA}: \code{NaN}; \code{Date}: object, of
    \code{datetime.date} with \code{None} for \code{NA}, which
    \code{pandas.to_datetime()} converts; character row names as the
    index), or without pandas a \code{dict} of column lists \cr
}
Dimension names do not travel: a matrix or array arrives without its row
and column names (a NumPy array has none) and comes back without them;
give them separately, or send a data frame, whose column and row names do
travel. The names of a vector or list become the keys of a \code{dict}.

Without NumPy a matrix or array arrives as nested lists, and without pandas
a data frame as a \code{dict} of column lists and a factor as its labels.
The first such value sent to an instance whose interpreter lacks the module
gives a warning of class \code{"tarnvel_warning"} that names the
interpreter and what arrives instead, once per instance and module (until
\code{\link{py_close}}); choose an interpreter that has them with
\code{\link{py_set_default_exec}} or \code{\link{py_set_exec}}.

Functions, environments, symbols, calls, S4
objects, external pointers, list columns, strings in the
\code{"bytes"} encoding and strings whose bytes are not valid in their
encoding (not UTF-8 where declared \code{"UTF-8"} or native in a UTF-8
locale) are refused before anything is sent, with where
they are: \samp{cannot send value$a[[2]] to Python: a closure is not one
of the supported types}. So are values nested more than 512 levels deep.
A \code{POSIXct} whose time zone the worker's Python does not know is an
error naming it.
}
\subsection{Python to R}{
What \code{\link{py_get_var}(convert = TRUE)}, \code{\link{py_eval}} and
\code{\link{py_call}} return:
\tabular{ll}{
  \strong{Python} \tab \strong{R} \cr
  \code{None} \tab \code{NULL} \cr
  \code{bool}, \code{float}, \code{complex}, \code{str} \tab length-one
    logical, double, complex, character \cr
  \code{int} \tab integer; beyond 32 bits (and \code{-2**31}, R's
    \code{NA}) a double, with a warning beyond 2^53 \cr
  \code{bytes}, \code{bytearray}, \code{memoryview} \tab raw, every byte \cr
  list or tuple of one kind of scalar, \code{None} allowed \tab vector,
    \code{None} as \code{NA} (ints and floats mixed: double) \cr
  other lists and tuples \tab list \cr
  \code{dict} \tab named list (keys by \code{str()}) \cr
  \code{datetime.date}, \code{datetime.datetime} \tab \code{Date},
    \code{POSIXct} with the zone's name as \code{tzone}; a naive one (also
    a naive pandas \code{Timestamp} or \code{datetime64} value) is local
    wall-clock time, a local \code{POSIXct} \cr
  NumPy arrays \tab vectors, matrices, arrays (\code{nan} stays
    \code{NaN}; \code{NaT} is \code{NA}) \cr
  pandas \code{DataFrame} \tab data frame; \code{NaN}, \code{pd.NA},
    \code{NaT} and \code{None} are \code{NA}; a non-default index gives
    the row names \cr
  pandas \code{Series}, \code{Categorical} \tab vector, factor (unused
    levels and order kept); a \code{Series} whose index is not 0 to n - 1
    is a named vector \cr
  pandas extension arrays \tab vector, \code{pd.NA} as \code{NA} \cr
  anything else \tab a reference to the object, a
    \code{"\link{tarnvel_ref}"}; a callable one as an R function \cr
}
A lone surrogate in a \code{str} (\code{'\\udcff'}, which UTF-8 cannot
hold) arrives as U+FFFD, the replacement character; \code{NaT} among
dates and date-times in a list is \code{NA}; a sparse pandas column
arrives as its dense values.
}
\subsection{What a round trip changes}{
A lone \code{NA} comes back as \code{NULL}; \code{I()} is dropped; an empty
vector comes back as \code{list()}; names of a vector give a named list;
a list of scalars of one kind comes back as a vector. With NumPy, double
\code{NA} in a matrix comes back as \code{NaN}, and a \code{NaN} in a data
frame comes back as \code{NA}. A \code{Date} column comes back as
\code{Date} (any object column of \code{datetime.date} does); one with no
date in it (no rows, or all \code{NA}) comes back as an empty object
column does, as \code{character(0)}, or as logical \code{NA}.
A matrix comes back without its dimension names. Without NumPy and pandas
a matrix comes back as a list of rows, a factor as its labels and a data
frame as a named list of columns.
}
}
\value{
\code{NULL}, invisibly. A failed request signals a
\code{"\link{tarnvel_error}"} condition; a bad name or a value that cannot
be sent is an ordinary R error, and nothing is sent.
}
\seealso{
\code{\link{py_get_var}}, \code{\link{py_eval}}, \code{\link{py_call}},
\code{\link{py_exec_code}}
}
\examples{
if (nzchar(Sys.which("python3"))) {
  id <- "assign-example"
  py_set_exec("python3", instance = id)
  py_assign("v", c(0.1, 0.2, NA), instance = id)
  py_exec_code("s = v[0] + v[1]\nmissing = v[2] is None", instance = id)
  print(py_get_var("s", instance = id, convert = TRUE) == 0.1 + 0.2)   # TRUE
  print(py_get_var("missing", instance = id, convert = TRUE))          # TRUE
  py_close(id)
}
}
