# Requests that run while R goes on: py_exec_async, py_eval_async and
# py_call_async send their request and return a task at once (class
# "tarnvel_task"); py_wait, py_ready and py_result read the replies. The
# module keeps each task and its reply (src/module/Tasks.h); an instance
# runs one request at a time, so any request to an instance whose task
# still runs first waits for that task, whose reply is then kept in the
# task. py_map spreads calls over a pool of instances; py_start starts many
# instances at once.
#
# A task is the module's handle (an external pointer) of class
# "tarnvel_task", with the attributes "instance" (as the caller gave it)
# and "what" (what was asked, for print). Its outcome, once read, is kept
# with it in the module, as the value routines give it, list(status,
# result, warnings), so a task read twice gives the same value (a
# reference in it is made once).

TASK_EXEC <- 0L
TASK_EVAL <- 1L
TASK_CALL <- 2L
TASK_CALL_REFERENCE <- 3L

task_states <- c("running", "done", "failed", "unknown")

task_instance <- function(task) attr(task, "instance", exact = TRUE)

send_task <- function(kind, what, args, instance, form, shown) {
  res <- .Call(C_py_task_send, kind, what, args, instance, form, shown)
  if (!is.null(lines <- .Call(C_py_take_error_output))) {
    signal_error_output(lines, instance)
  }
  if (res[[1L]] != 0L) signal_tarnvel_error(res[[2L]], instance)
  res[[2L]]
}

# A short form of what a task asked, for print() (made there, not at
# every request).
task_label <- function(what) {
  text <- gsub("[[:space:]]+", " ", paste(what, collapse = " "))
  if (nchar(text) > 70L) paste0(substr(text, 1L, 67L), "...") else text
}

py_exec_async <- function(code, instance = "") {
  if (is.character(code) && length(code) != 1L && !anyNA(code)) {
    code <- paste(code, collapse = "\n")
  }
  code <- check_string(code, "code")
  instance <- check_instance(instance)
  send_task(TASK_EXEC, code, NULL, instance, EVAL_VALUE, c("exec", code))
}

py_eval_async <- function(expr, instance = "", convert = TRUE) {
  # The usual arguments pass inline tests, as in R/requests.R.
  if (!is.character(expr) || length(expr) != 1L || is.na(expr)) {
    check_string(expr, "expr")
  }
  if (!is.character(instance) || length(instance) != 1L || is.na(instance)) {
    instance <- check_instance(instance)
  }
  if (!isTRUE(convert)) convert <- check_flag(convert, "convert")
  send_task(TASK_EVAL, expr, NULL, instance,
            if (convert) EVAL_VALUE else EVAL_REFERENCE, c("eval", expr))
}

# `fun` the dotted name of a callable (as py_call takes it) or a callable's
# reference (a tarnvel_callable or tarnvel_ref), which runs in its own
# instance; `instance` then is not used.
py_call_async <- function(fun, ..., instance = "") {
  call_task(fun, lapply(list(...), as_sendable), check_instance(instance))
}

call_task <- function(fun, args, instance) {
  if (is_reference(fun)) {
    names <- names(args)
    keyword <- if (is.null(names)) rep(FALSE, length(args)) else nzchar(names)
    operands <- list(as_reference(fun), unname(args[!keyword]), args[keyword])
    return(send_task(TASK_CALL_REFERENCE, "", operands, reference_instance(fun),
                     EVAL_VALUE, "call of a reference"))
  }
  fun <- check_string(fun, "fun")
  send_task(TASK_CALL, fun, args, instance, EVAL_VALUE, c("call", fun))
}

# One task or a list of them, as a list of tasks.
as_task_list <- function(tasks) {
  if (inherits(tasks, "tarnvel_task")) return(list(tasks))
  if (!is.list(tasks) || !all(vapply(tasks, inherits, NA, "tarnvel_task"))) {
    stop("`tasks` must be a task or a list of tasks, not ", describe(tasks),
         call. = FALSE)
  }
  tasks
}

# The outcome of a task the module no longer runs; NULL while it runs.
task_outcome <- function(task) {
  res <- .Call(C_py_task_result, task)
  if (res[[1L]] == 2L) NULL else res
}

# The condition of a failed outcome, or NULL.
outcome_condition <- function(res, instance) {
  if (res[[1L]] == 0L) return(NULL)
  failure_condition(res[[2L]], instance_label(instance))
}

timeout_condition <- function(running, timeout) {
  structure(
    class = c("tarnvel_timeout", "tarnvel_error", "error", "condition"),
    list(message = sprintf("%d of the tasks still ran after %s seconds",
                           length(running), format(timeout)),
         call = NULL, tasks = running, timeout = timeout, kind = "timeout",
         text = "timeout", instance = NA_character_)
  )
}

py_wait <- function(tasks, timeout = Inf, errors = c("signal", "return")) {
  # The defaults pass without checks (missing() costs less than a test).
  single <- inherits(tasks, "tarnvel_task")
  errors <- if (missing(errors)) "signal" else match.arg(errors)
  if (!missing(timeout) &&
      (!is.numeric(timeout) || length(timeout) != 1L || is.na(timeout) || timeout < 0)) {
    stop("`timeout` must be a number of seconds (Inf: no limit), not ",
         describe(timeout), call. = FALSE)
  }
  tasks <- if (single) list(tasks) else as_task_list(tasks)
  outcomes <- .Call(C_py_task_collect, tasks, as.double(timeout))
  # The children's error output while they were waited for, as messages
  # (of the first task's instance: the lines of several children are not
  # told apart).
  if (!is.null(lines <- .Call(C_py_take_error_output)) && length(tasks)) {
    signal_error_output(lines, task_instance(tasks[[1L]]))
  }
  # One task that succeeded without warnings: its value.
  if (single && !is.null(res <- outcomes[[1L]]) && res[[1L]] == 0L && !length(res[[3L]])) {
    return(res[[2L]])
  }
  returning <- identical(errors, "return")
  running <- vapply(outcomes, is.null, NA)
  timed_out <- if (any(running)) timeout_condition(tasks[running], timeout)
  if (!is.null(timed_out) && !returning) stop(timed_out)
  values <- vector("list", length(tasks))
  first <- NULL
  for (i in seq_along(tasks)) {
    res <- outcomes[[i]]
    if (is.null(res)) {
      values[i] <- list(timed_out)
    } else if (res[[1L]] == 0L) {
      for (text in res[[3L]]) warning(tarnvel_warning(text, task_instance(tasks[[i]])))
      if (!is.null(res[[2L]])) values[[i]] <- res[[2L]]
    } else {
      condition <- outcome_condition(res, task_instance(tasks[[i]]))
      if (is.null(first)) first <- condition
      values[i] <- list(condition)
    }
  }
  if (!is.null(first) && !returning) signal_condition(first)
  if (single) values[[1L]] else values
}

py_result <- function(task) {
  if (!inherits(task, "tarnvel_task")) {
    stop("`task` must be a task, not ", describe(task), call. = FALSE)
  }
  py_wait(task)
}

py_ready <- function(tasks) {
  tasks <- as_task_list(tasks)
  .Call(C_py_task_state, tasks) != 0L
}

format.tarnvel_task <- function(x, ...) {
  state <- task_states[[.Call(C_py_task_state, list(x)) + 1L]]
  sprintf("<tarnvel_task on instance %s: %s>  %s", instance_shown(task_instance(x)),
          state, task_label(attr(x, "what", exact = TRUE)))
}

print.tarnvel_task <- function(x, ...) {
  writeLines(format(x, ...))
  invisible(x)
}

# ---- many instances -----------------------------------------------------

py_start <- function(instances = "") {
  if (!is.character(instances) || anyNA(instances)) {
    stop("`instances` must be a character vector of instance names, not ",
         describe(instances), call. = FALSE)
  }
  res <- .Call(C_py_start_many, on_wire_utf8(instances))
  relay_error_output(if (length(instances)) instances[[1L]] else "")
  failures <- res[[2L]]
  for (i in seq_along(failures)) {
    if (!is.null(failures[[i]])) signal_tarnvel_error(failures[[i]], instances[[i]])
  }
  invisible(instances)
}

# Strings for a .Call routine that reads them as UTF-8.
on_wire_utf8 <- function(x) enc2utf8(x)

py_map <- function(X, fun, instances, ..., errors = c("signal", "return")) {
  errors <- match.arg(errors)
  if (missing(instances) || !is.character(instances) || !length(instances) ||
      anyNA(instances)) {
    stop("`instances` must be a character vector of instance names", call. = FALSE)
  }
  instances <- unique(instances)
  if (is_reference(fun) && !all(instances == reference_instance(fun))) {
    stop("a reference lives in one instance (", instance_shown(reference_instance(fun)),
         "): give `fun` as the callable's dotted name to spread the calls over instances",
         call. = FALSE)
  }
  if (!is_reference(fun)) fun <- check_string(fun, "fun")
  extra <- lapply(list(...), as_sendable)
  n <- length(X)
  tasks <- vector("list", n)
  free <- instances
  running <- list()      # the tasks sent and not yet read
  where <- character(0)  # the instance of each of them
  next_item <- 1L
  failed <- FALSE
  while ((next_item <= n && !failed) || length(running)) {
    while (length(free) && next_item <= n && !failed) {
      instance <- free[[1L]]
      free <- free[-1L]
      task <- call_task(fun, c(list(as_sendable(X[[next_item]])), extra), instance)
      tasks[[next_item]] <- task
      running[[length(running) + 1L]] <- task
      where <- c(where, instance)
      next_item <- next_item + 1L
    }
    states <- .Call(C_py_task_wait, running, Inf, TRUE)
    ended <- states != 0L
    for (k in which(ended)) {
      if (task_outcome(running[[k]])[[1L]] != 0L && errors == "signal") failed <- TRUE
    }
    free <- c(free, where[ended])
    running <- running[!ended]
    where <- where[!ended]
  }
  sent <- !vapply(tasks, is.null, NA)
  values <- py_wait(tasks[sent], errors = errors)
  out <- vector("list", n)
  out[sent] <- values
  names(out) <- names(X)
  out
}

# ---- promises -----------------------------------------------------------

# promises::as.promise(task): a promise that a `later` callback resolves
# with the task's value (or rejects with its condition) once the task is
# done, looking every `poll` seconds without blocking (py_ready), so an
# event loop such as Shiny's goes on meanwhile. Registered when promises
# is loaded (.onLoad), which is no dependency of the package.
as.promise.tarnvel_task <- function(x, ...) {
  task <- x
  promises::promise(function(resolve, reject) {
    check <- function() {
      if (!isTRUE(py_ready(task))) {
        later::later(check, promise_poll_seconds)
        return(invisible(NULL))
      }
      value <- py_wait(task, errors = "return")
      if (inherits(value, "error")) reject(value) else resolve(value)
    }
    check()
  })
}

promise_poll_seconds <- 0.005

register_promise_method <- function(...) {
  registerS3method("as.promise", "tarnvel_task", as.promise.tarnvel_task,
                   envir = asNamespace("promises"))
}
