# Python code reaching R while one of R's requests runs: `r.x`, `r.x = v`,
# `r.f(1, key = 2)` and `r["a.b"]` in Python (the worker's rcalls module).
# The module serves each such request inside the wait for the Python reply,
# at a top level of its own (src/module/RRequests.cpp), by calling
# serve_python_request(); its answer goes back to the child. R code run
# here may make requests of Python itself, of the same instance or another.

# The status of the answer (R_ANSWER_* of src/controller/Protocol.h).
r_answer_value <- 0L
r_answer_function <- 1L
r_answer_error <- 2L
r_answer_interrupted <- 3L

# The operations (R_OP_* of src/controller/Protocol.h).
r_op_get <- 0L
r_op_set <- 1L
r_op_call <- 2L

# Where r.x looks and r.x = v assigns: the global environment, or while a
# knitr chunk of Python runs, the environment knitr evaluates the
# document's R chunks in (the engine sets it for the chunk's request).
r_environments <- new.env(parent = emptyenv())
r_environments$stack <- list()

r_environment <- function() {
  stack <- r_environments$stack
  if (length(stack)) stack[[length(stack)]] else globalenv()
}

# Runs `expr` with `envir` as the environment Python's `r` sees.
with_r_environment <- function(envir, expr) {
  r_environments$stack <- c(r_environments$stack, list(envir))
  depth <- length(r_environments$stack)
  on.exit(r_environments$stack <- r_environments$stack[seq_len(depth - 1L)])
  expr
}

# One request of R: list(status, value) for a value, list(status, NULL)
# when the name is a function's (Python then calls it by name), list(status,
# message) for an error or an interrupt. Nothing escapes: every condition
# that would unwind is caught here.
# `warnings`: what the worker warned of while it wrote the value (a dict
# with keys that are not str, say), signalled as py_assign() signals them.
serve_python_request <- function(op, name, value, warnings = character(0), instance = "") {
  envir <- r_environment()
  for (text in warnings) warning(tarnvel_warning(text, instance))
  tryCatch({
    if (op == r_op_get) {
      found <- get0(name, envir = envir, inherits = TRUE, ifnotfound = r_not_found)
      if (identical(found, r_not_found)) stop(sprintf("object '%s' not found", name), call. = FALSE)
      # A function made for a Python callable goes back as the callable
      # itself; an R function is called by name.
      if (is.function(found) && !is_reference_function(found)) {
        list(r_answer_function, NULL)
      } else {
        list(r_answer_value, found)
      }
    } else if (op == r_op_set) {
      assign(name, value, envir = envir)
      list(r_answer_value, NULL)
    } else if (op == r_op_call) {
      fun <- get0(name, envir = envir, mode = "function", inherits = TRUE, ifnotfound = NULL)
      if (is.null(fun)) stop(sprintf("could not find function \"%s\"", name), call. = FALSE)
      args <- if (is.null(value)) list() else as.list(value)
      list(r_answer_value, do.call(fun, args, quote = TRUE, envir = envir))
    } else {
      list(r_answer_error, sprintf("unknown operation %s", op))
    }
  }, error = function(e) {
    list(r_answer_error, r_error_text(e))
  }, interrupt = function(e) {
    list(r_answer_interrupted, "R's code was interrupted")
  })
}

r_not_found <- structure(list(), class = "tarnvel_not_found")

is_reference_function <- function(f) inherits(attr(f, "tarnvel_ref", exact = TRUE), "tarnvel_ref")

# An R error as Python's RError shows it: R's message, or for a failed
# Python request, the message its condition carries.
r_error_text <- function(e) {
  text <- tryCatch(conditionMessage(e), error = function(e2) "an R error")
  if (!is.character(text) || length(text) != 1L || is.na(text)) text <- "an R error"
  enc2utf8(text)
}
