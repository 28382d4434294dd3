# Python objects held by reference (class "tarnvel_ref"): py_import,
# r_to_py, py_to_r, py_str, py_run_file, and the methods that make a
# reference behave like the object ($, [[, names, length, print).
#
# A reference is an external pointer the module made (src/module/
# References.h): the object's id in its child's table, and which child that
# is. A callable comes as an R function that calls it, with the reference
# as its "tarnvel_ref" attribute (class "tarnvel_callable"). Each operation
# is one CMD_OBJECT request to the reference's own instance; the module
# refuses, before anything is sent, a reference whose child is not the
# request's (another instance, a closed one, a forked process) with a
# tarnvel_error of kind "stale_reference".
#
# When R collects a reference, its finalizer (in C) only notes the id; the
# ids go to the child in one command before the next request to it.

# CMD_OBJECT's operations and result forms (src/controller/Protocol.h).
OP_CALL <- 0L
OP_GETATTR <- 1L
OP_SETATTR <- 2L
OP_GETITEM <- 3L
OP_SETITEM <- 4L
OP_DIR <- 5L
OP_LEN <- 6L
OP_REPR <- 7L
OP_STR <- 8L
OP_IMPORT <- 9L
OP_VALUE <- 10L
OP_RUNFILE <- 11L
EVAL_VALUE <- 0L
EVAL_REFERENCE <- 2L

# How many characters of repr() print() shows.
repr_width <- 200L

# One CMD_OBJECT request. `instance` NULL: the first operand's (a
# reference); `convert` NA: that reference's setting for the references
# the result holds. With `form` EVAL_REFERENCE the result is a reference
# whatever it is; NA: a reference when the first operand does not
# convert.
object_request <- function(operation, operands, instance = NULL,
                           convert = NA, form = NA_integer_) {
  res <- .Call(C_py_object_value, operation, form, operands, convert, instance)
  if (res[[1L]] != 0L || length(res[[3L]])) {
    if (is.null(instance)) instance <- reference_instance(operands[[1L]])
    return(value_result(res, instance))
  }
  res[[2L]]
}

# The external pointer behind `x` (a reference or a function made for
# one), or NULL.
as_reference <- function(x) {
  if (inherits(x, "tarnvel_ref")) return(x)
  if (is.function(x)) {
    ref <- attr(x, "tarnvel_ref", exact = TRUE)
    if (inherits(ref, "tarnvel_ref")) return(ref)
  }
  NULL
}

is_reference <- function(x) !is.null(as_reference(x))

reference_info <- function(x) .Call(C_py_ref_info, as_reference(x))

reference_instance <- function(x) {
  info <- if (is_reference(x)) reference_info(x)
  if (is.null(info$instance)) "" else info$instance
}

# The maker of R functions for callables; the module calls it for each
# callable reference a reply holds, and gives the function the reference
# as its "tarnvel_ref" attribute and the class c("tarnvel_callable",
# "function").
reference_function <- function(ref) {
  force(ref)
  function(...) call_reference(ref, ...)
}

# Calls the object with R's arguments: unnamed ones are positional, named
# ones keyword arguments. Positional arguments that go as they are (NULL,
# atomic vectors without class or dimensions) take the module's quick
# routine; any other call is prepared here first.
call_reference <- function(ref, ...) {
  args <- list(...)
  res <- .Call(C_py_call_reference_quick, ref, args)
  if (is.null(res)) return(call_prepared(ref, args))
  if (res[[1L]] != 0L || length(res[[3L]])) {
    return(value_result(res, reference_instance(ref)))
  }
  res[[2L]]
}

call_prepared <- function(ref, args) {
  args <- lapply(args, as_sendable)
  names <- names(args)
  if (is.null(names)) {
    positional <- args
    keywords <- list()
  } else {
    keyword <- nzchar(names)
    positional <- unname(args[!keyword])
    keywords <- args[keyword]
  }
  object_request(OP_CALL, list(ref, positional, keywords))
}

# ---- the API ------------------------------------------------------------

py_import <- function(module, instance = "", convert = TRUE) {
  module <- check_string(module, "module")
  instance <- check_instance(instance)
  convert <- check_flag(convert, "convert")
  object_request(OP_IMPORT, list(module), instance, convert, EVAL_REFERENCE)
}

r_to_py <- function(value, instance = "", convert = FALSE) {
  instance <- check_instance(instance)
  convert <- check_flag(convert, "convert")
  if (is_reference(value)) return(value)
  object_request(OP_VALUE, list(as_sendable(value)), instance, convert,
                 EVAL_REFERENCE)
}

py_to_r <- function(x) {
  if (!is_reference(x)) return(x)
  object_request(OP_VALUE, list(x), NULL, TRUE, EVAL_VALUE)
}

py_str <- function(x) {
  if (!is_reference(x)) stop("py_str() takes a reference to a Python object (a tarnvel_ref)", call. = FALSE)
  object_request(OP_STR, list(x), NULL, TRUE, EVAL_VALUE)
}

py_repr <- function(x) {
  if (!is_reference(x)) stop("py_repr() takes a reference to a Python object (a tarnvel_ref)", call. = FALSE)
  object_request(OP_REPR, list(x), NULL, TRUE, EVAL_VALUE)
}

py_run_file <- function(path, instance = "") {
  path <- check_string(path, "path")
  instance <- check_instance(instance)
  if (!file.exists(path)) stop(sprintf("no such file: %s", path), call. = FALSE)
  object_request(OP_RUNFILE, list(normalizePath(path)), instance, TRUE, EVAL_VALUE)
  invisible(NULL)
}

# ---- methods ----------------------------------------------------------------

# A whole number keeps Python's int form, so a list index is not a float.
as_key <- function(key) {
  if (is.double(key) && length(key) == 1L && !is.na(key) &&
      key == trunc(key) && abs(key) < .Machine$integer.max) {
    return(as.integer(key))
  }
  as_sendable(key)
}

attribute_name <- function(name) {
  if (!is.character(name) || length(name) != 1L || is.na(name)) {
    stop("an attribute name is one string", call. = FALSE)
  }
  name
}

# A reference and one string, as R's `$` passes them, take the module's
# quick routine.
`$.tarnvel_ref` <- function(x, name) {
  res <- .Call(C_py_getattr_quick, x, name)
  if (is.null(res)) return(object_request(OP_GETATTR, list(x, attribute_name(name))))
  if (res[[1L]] != 0L || length(res[[3L]])) {
    return(value_result(res, reference_instance(x)))
  }
  res[[2L]]
}

`$<-.tarnvel_ref` <- function(x, name, value) {
  object_request(OP_SETATTR, list(x, attribute_name(name), as_sendable(value)))
  x
}

`[[.tarnvel_ref` <- function(x, i, ...) {
  object_request(OP_GETITEM, list(x, as_key(i)))
}

`[[<-.tarnvel_ref` <- function(x, i, ..., value) {
  object_request(OP_SETITEM, list(x, as_key(i), as_sendable(value)))
  x
}

names.tarnvel_ref <- function(x) {
  object_request(OP_DIR, list(x), NULL, TRUE, EVAL_VALUE)
}

length.tarnvel_ref <- function(x) {
  n <- object_request(OP_LEN, list(x), NULL, TRUE, EVAL_VALUE)
  if (is.null(n)) 1L else n
}

`$.tarnvel_callable` <- function(x, name) `$.tarnvel_ref`(as_reference(x), name)
`$<-.tarnvel_callable` <- function(x, name, value) {
  `$<-.tarnvel_ref`(as_reference(x), name, value)
  x
}
`[[.tarnvel_callable` <- function(x, i, ...) `[[.tarnvel_ref`(as_reference(x), i)
`[[<-.tarnvel_callable` <- function(x, i, ..., value) {
  `[[<-.tarnvel_ref`(as_reference(x), i, value = value)
  x
}
names.tarnvel_callable <- function(x) names.tarnvel_ref(as_reference(x))
length.tarnvel_callable <- function(x) length.tarnvel_ref(as_reference(x))

# "<Python builtins.list, instance (default)>" and the repr() below it, cut
# at repr_width characters; a reference that cannot be used says why
# instead, without a request.
format.tarnvel_ref <- function(x, ...) {
  info <- reference_info(x)
  if (is.null(info$type)) return(paste0("<Python object: ", info$problem, ">"))
  head <- sprintf("<Python %s, instance %s>", info$type, instance_shown(info$instance))
  if (nzchar(info$problem)) return(paste0(head, "\n", info$problem))
  text <- object_request(OP_REPR, list(x), NULL, TRUE, EVAL_VALUE)
  if (nchar(text) > repr_width) text <- paste0(substr(text, 1L, repr_width - 3L), "...")
  paste0(head, "\n", text)
}

print.tarnvel_ref <- function(x, ...) {
  cat(format(x), "\n", sep = "")
  invisible(x)
}

format.tarnvel_callable <- function(x, ...) format.tarnvel_ref(as_reference(x))
print.tarnvel_callable <- function(x, ...) {
  cat(format(x), "\n", sep = "")
  invisible(x)
}

# One line, with no request: the type and the instance.
str.tarnvel_ref <- function(object, ...) {
  info <- reference_info(object)
  if (is.null(info$type)) {
    cat(" tarnvel_ref (object gone)\n")
  } else {
    cat(sprintf(" tarnvel_ref %s%s, instance %s%s\n", info$type,
                if (isTRUE(info$callable)) " (callable)" else "",
                instance_shown(info$instance),
                if (nzchar(info$problem)) " (unusable)" else ""))
  }
  invisible(NULL)
}
str.tarnvel_callable <- function(object, ...) str.tarnvel_ref(as_reference(object))

as.character.tarnvel_ref <- function(x, ...) py_str(x)
