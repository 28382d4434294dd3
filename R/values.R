# R values to and from Python in the binary value format
# (doc/value-format.md): py_assign, py_get_var(convert = TRUE), py_eval and
# py_call. The module encodes and decodes in C++ (src/module/, the encoder and
# the sink); each function here checks its arguments, makes its one .Call
# request and turns the routine's list(status, result, warnings) into R's answer.

# The routine's result: the value on success, R warnings for the worker's
# warnings; a failed request (status 1, the failure as its result) signals
# a tarnvel_error, a value the format cannot hold (refused before anything
# was sent) a plain error. The functions below take a plain success
# (status 0, no warnings) straight from the routine's list and call this
# for everything else.
value_result <- function(res, instance) {
  force(res)  # the request itself, when the caller passed the .Call
  relay_error_output(instance)
  if (res[[1L]] != 0L) signal_tarnvel_error(res[[2L]], instance)
  for (text in res[[3L]]) warning(tarnvel_warning(text, instance))
  res[[2L]]
}

tarnvel_warning <- function(message, instance) {
  structure(class = c("tarnvel_warning", "warning", "condition"),
            list(message = message, call = NULL, instance = instance_label(instance)))
}

# Without NumPy or pandas the worker builds something else for some values:
# nested lists for a matrix or array, a dict of column lists for a data
# frame, the labels for a factor. That changes what user code gets, so the
# first such value sent to an instance whose interpreter lacks the module
# comes with a warning. Each instance is asked once, with find_spec (which
# imports nothing into the user's namespace), at the first value that could
# need a module; its answers are kept until py_close() forgets the instance.
# Per instance, a logical vector named numpy and pandas: TRUE found, FALSE
# missing, NA missing and warned about. The key is the instance's label
# behind a prefix, since an environment has no name "" for the default.
interpreter_modules <- new.env(parent = emptyenv())
modules_key <- function(instance) paste0("instance:", instance_label(instance))

fallback_modules <- c("numpy", "pandas")

fallback_texts <- c(
  numpy = "an R matrix or array arrives as nested lists (x[i][j] is m[i + 1, j + 1]), not a numpy.ndarray",
  pandas = "a data frame arrives as a dict of column lists and a factor as a list of its labels, not pandas objects"
)

# Forgets what was learned of the instances' interpreters: of one
# (`instance` as check_instance() returns it) or, missing, of all.
forget_interpreter_modules <- function(instance) {
  if (missing(instance)) {
    rm(list = ls(interpreter_modules, all.names = TRUE), envir = interpreter_modules)
  } else {
    key <- modules_key(instance)
    if (exists(key, envir = interpreter_modules, inherits = FALSE)) {
      rm(list = key, envir = interpreter_modules)
    }
  }
}

# How deep values may nest in the value format (kMaxDepth of
# src/controller/ValueFormat.h, MAX_DEPTH of the worker's constants).
max_depth <- 512L

# The modules the worker would use to build `value`: "numpy" for an atomic
# matrix or array, "pandas" for a data frame or factor, found anywhere in
# nested lists. The lists are walked without recursion (R's stack would not
# last max_depth levels), no deeper than the format nests (the encoder refuses
# deeper values), looking only at elements that are lists or carry a class
# or dimensions, and the walk stops once both modules are found.
modules_used <- function(value) {
  found <- character(0)
  pending <- list(value)
  depths <- 0L
  while (length(pending) && length(found) < 2L) {
    x <- pending[[1L]]
    depth <- depths[[1L]]
    pending <- pending[-1L]
    depths <- depths[-1L]
    if (is.data.frame(x) || is.factor(x)) {
      found <- union(found, "pandas")
    } else if (is.atomic(x)) {
      if (!is.null(dim(x)) && !inherits(x, c("Date", "POSIXct"))) found <- union(found, "numpy")
    } else if (is.list(x) && depth < max_depth && length(x)) {
      keep <- vapply(x, is.list, NA) | vapply(x, is.object, NA) | lengths(lapply(x, dim)) > 0L
      if (any(keep)) {
        pending <- c(pending, unname(x[keep]))
        depths <- c(depths, rep(depth + 1L, sum(keep)))
      }
    }
  }
  found
}

# Whether a value may need NumPy or pandas at all: only a list, a factor or
# a value with dimensions can, so plain vectors cost one test.
may_use_modules <- function(value) {
  is.list(value) || is.factor(value) || !is.null(dim(value))
}

# The modules `value` needs that the instance's interpreter lacks and that
# have not been warned about yet. The instance is asked at its first value
# that may need one, before any walk, so that an interpreter with both
# modules never costs a walk. An instance that cannot start or has ended
# fails here as the request itself would have; a Python error in the
# question (user code that replaced __import__, say) leaves nothing known
# and no warning.
missing_modules <- function(value, instance) {
  key <- modules_key(instance)
  known <- interpreter_modules[[key]]
  if (is.null(known)) {
    found <- tryCatch(
      py_eval(paste0("[__import__('importlib.util').util.find_spec(m) is not None",
                     " for m in ('numpy', 'pandas')]"), instance = instance),
      tarnvel_python_error = function(e) NULL)
    if (!is.logical(found) || length(found) != 2L || anyNA(found)) return(character(0))
    known <- stats::setNames(found, fallback_modules)
    assign(key, known, envir = interpreter_modules)
  }
  if (!any(known %in% FALSE)) return(character(0))
  used <- modules_used(value)
  used[known[used] %in% FALSE]
}

# Warns once for each module in `modules` and remembers that it did.
warn_missing_modules <- function(modules, instance) {
  key <- modules_key(instance)
  known <- interpreter_modules[[key]]
  known[modules] <- NA
  assign(key, known, envir = interpreter_modules)
  command <- tryCatch({
    listed <- py_instances()
    listed$command[match(instance_label(instance), listed$identifier)]
  }, error = function(e) NA_character_)
  for (module in modules) {
    warning(tarnvel_warning(
      sprintf("the Python of instance %s (%s) has no %s: %s",
              instance_shown(instance), command, module, fallback_texts[[module]]),
      instance))
  }
}

# POSIXlt is a list of fields: it goes as the POSIXct of the same instants.
as_sendable <- function(value) {
  if (is.list(value) && inherits(value, "POSIXlt")) as.POSIXct(value) else value
}

# Each function below first offers its arguments to the module's quick
# routine, which takes those it would pass on unchanged after the checks
# here (a name checked before, single strings, a flag, values that are NULL
# or atomic vectors without class or dimensions) and answers NULL, having
# sent nothing, for any other; only then do the checks and preparations run
# in R. Every R call on the way adds a fraction of a microsecond to a round
# trip of a few.

# A name that passed check_py_name is noted in the module among the last
# few, so a loop that assigns the same names again skips the regular
# expression, which costs more than the rest of the R side.
checked_py_name <- function(name) {
  name <- check_py_name(name)
  .Call(C_py_note_checked_name, name)
  name
}

py_assign <- function(name, value, instance = "") {
  # NULL: assigned, with nothing to signal (the usual reply); FALSE: the
  # arguments are not the quick routine's, nothing was sent.
  res <- .Call(C_py_assign_quick, name, value, instance)
  if (is.null(res)) {
    return(invisible(NULL))
  } else if (is.logical(res)) {
    assign_checked(name, value, instance)
  } else if (res[[1L]] != 0L || length(res[[3L]])) {
    value_result(res, instance)
  } else if (!is.null(lines <- .Call(C_py_take_error_output))) {
    signal_error_output(lines, instance)
  }
  invisible(NULL)
}

assign_checked <- function(name, value, instance) {
  name <- checked_py_name(name)
  instance <- check_instance(instance)
  value <- as_sendable(value)
  absent <- if (may_use_modules(value)) missing_modules(value, instance)
  value_result(.Call(C_py_assign_value, name, value, instance), instance)
  if (length(absent)) warn_missing_modules(absent, instance)
}

# py_get_var(convert = TRUE) and its alias json = TRUE.
get_value <- function(name, instance) {
  if (!is.character(name) || length(name) != 1L || is.na(name)) {
    check_string(name, "name")
  }
  if (!is.character(instance) || length(instance) != 1L || is.na(instance)) {
    instance <- check_instance(instance)
  }
  res <- .Call(C_py_get_value, name, instance)
  if (res[[1L]] != 0L || length(res[[3L]])) return(value_result(res, instance))
  if (!is.null(lines <- .Call(C_py_take_error_output))) {
    signal_error_output(lines, instance)
  }
  res[[2L]]
}

py_eval <- function(expr, instance = "", convert = TRUE) {
  res <- .Call(C_py_eval_quick, expr, instance, convert)
  if (is.null(res)) {
    check_string(expr, "expr")
    instance <- check_instance(instance)
    # FALSE: a reference to the result, whatever it is.
    form <- if (check_flag(convert, "convert")) FALSE else EVAL_REFERENCE
    res <- .Call(C_py_eval_value, expr, instance, form)
  }
  if (res[[1L]] != 0L || length(res[[3L]])) return(value_result(res, instance))
  if (!is.null(lines <- .Call(C_py_take_error_output))) {
    signal_error_output(lines, instance)
  }
  res[[2L]]
}

py_call <- function(fun, ..., instance = "") {
  # `fun` and `instance` are checked before the arguments are evaluated.
  if (!is.character(fun) || length(fun) != 1L || is.na(fun) ||
      !is.character(instance) || length(instance) != 1L || is.na(instance)) {
    fun <- check_string(fun, "fun")
    instance <- check_instance(instance)
  }
  args <- list(...)
  res <- .Call(C_py_call_quick, fun, args, instance)
  if (is.null(res)) return(call_checked(fun, args, instance))
  if (res[[1L]] != 0L || length(res[[3L]])) return(value_result(res, instance))
  if (!is.null(lines <- .Call(C_py_take_error_output))) {
    signal_error_output(lines, instance)
  }
  res[[2L]]
}

call_checked <- function(fun, args, instance) {
  args <- lapply(args, as_sendable)
  absent <- if (length(args) && any(vapply(args, may_use_modules, NA))) {
    missing_modules(args, instance)
  }
  result <- value_result(.Call(C_py_call_value, fun, args, instance), instance)
  if (length(absent)) warn_missing_modules(absent, instance)
  result
}
