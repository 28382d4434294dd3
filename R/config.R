# Settings and the end of every instance. None of these starts a child.

py_init <- function(path) {
  path <- check_string(path, "path")
  .C(C_py_init, path)
  invisible(NULL)
}

py_set_default_exec <- function(command) {
  command <- check_string(command, "command")
  .C(C_py_set_default_exec, command)
  invisible(NULL)
}

py_set_exec <- function(command, instance = "") {
  command <- check_string(command, "command")
  instance <- check_instance(instance)
  .C(C_py_set_exec, command, instance)
  invisible(NULL)
}

py_close <- function() {
  .C(C_py_close)
  invisible(NULL)
}
