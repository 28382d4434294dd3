# Point new instances at the wrapper script installed with the package, so
# users never need to know where it is, and pick the default interpreter:
# the option tarnvel.python, else the environment variable TARNVEL_PYTHON,
# else one that exists (the module's default command is "python", which
# systems that ship only python3 do not have). Loading happens before any
# call the user makes, so a py_set_default_exec() of theirs always has the
# last word.
.onLoad <- function(libname, pkgname) {
  script <- system.file("python", "pythonwrapperscript.py", package = pkgname)
  if (nzchar(script)) .C(C_py_init, script)
  .Call(C_py_ref_setup, reference_function)
  .Call(C_py_r_setup, serve_python_request)
  command <- configured_interpreter()
  if (is.null(command)) command <- fallback_interpreter()
  if (!is.null(command)) .C(C_py_set_default_exec, expand_home(command))
  knitr_engine_on_load()
  # promises::as.promise for tasks, when promises is there, now or later.
  if (isNamespaceLoaded("promises")) register_promise_method()
  setHook(packageEvent("promises", "onLoad"), register_promise_method)
  invisible(NULL)
}

# The interpreter the user named for this session, or NULL.
configured_interpreter <- function() {
  option <- getOption("tarnvel.python")
  if (is.character(option) && length(option) == 1L && !is.na(option) &&
      nzchar(option)) {
    return(option)
  }
  variable <- Sys.getenv("TARNVEL_PYTHON")
  if (nzchar(variable)) variable else NULL
}

# "python3" when the PATH has a python3 but no python; NULL (keep the
# module's "python") otherwise.
fallback_interpreter <- function() {
  found <- Sys.which(c("python", "python3"))
  if (!nzchar(found[[1]]) && nzchar(found[[2]])) "python3" else NULL
}
