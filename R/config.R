# Settings and the end of instances. None of these starts a child.

# A path or command with its leading "~" or "~user" expanded, as R's file
# functions expand it; anything else, such as "python3" for the PATH
# search, is left as it is. Only that first part goes through path.expand(),
# which cuts whole paths at the system's path length limit.
expand_home <- function(path) {
  if (!grepl("^~", path, useBytes = TRUE)) return(path)
  bytes <- charToRaw(path)
  slash <- match(as.raw(0x2f), bytes, nomatch = length(bytes) + 1L)
  head <- rawToChar(bytes[seq_len(slash - 1L)])
  rest <- rawToChar(bytes[-seq_len(slash - 1L)])
  Encoding(head) <- Encoding(rest) <- Encoding(path)
  paste0(path.expand(head), rest)
}

py_init <- function(path) {
  path <- expand_home(check_string(path, "path"))
  .C(C_py_init, path)
  invisible(NULL)
}

py_set_default_exec <- function(command) {
  command <- expand_home(check_string(command, "command"))
  .C(C_py_set_default_exec, command)
  invisible(NULL)
}

py_set_exec <- function(command, instance = "") {
  command <- expand_home(check_string(command, "command"))
  instance <- check_instance(instance)
  if (instance_state(instance) != "not started") {
    warning(sprintf("instance %s has already started: its process keeps the command it started with, and py_close(%s) forgets the instance and this command; set it again after the close",
                    instance_shown(instance), deparse(instance_label(instance))),
            call. = FALSE)
  }
  .C(C_py_set_exec, on_wire(command), on_wire(instance))
  invisible(NULL)
}

output_targets <- c("console", "inherit")

check_output <- function(to) {
  if (!is.character(to) || length(to) != 1L || is.na(to) ||
      !(to %in% output_targets)) {
    stop(sprintf("`to` must be \"console\" or \"inherit\", not %s",
                 if (is.character(to) && length(to) == 1L && !is.na(to))
                   encodeString(to, quote = "\"") else describe(to)),
         call. = FALSE)
  }
  to
}

py_set_output <- function(to, instance = "") {
  to <- check_output(to)
  instance <- check_instance(instance)
  if (instance_state(instance) != "not started") {
    warning(sprintf("instance %s has already started: its process keeps its output setting, and py_close(%s) forgets the instance and this setting; set it again after the close",
                    instance_shown(instance), deparse(instance_label(instance))),
            call. = FALSE)
  }
  .C(C_py_set_output, as.integer(to == "inherit"), on_wire(instance))
  invisible(NULL)
}

py_set_default_output <- function(to) {
  to <- check_output(to)
  .C(C_py_set_default_output, as.integer(to == "inherit"))
  invisible(NULL)
}

py_close <- function(instance) {
  if (missing(instance)) {
    .C(C_py_close)
    forget_interpreter_modules()
    relay_error_output("")
  } else {
    instance <- check_instance(instance)
    .C(C_py_close_instance, on_wire(instance))
    forget_interpreter_modules(instance)
    relay_error_output(instance)
  }
  invisible(NULL)
}
