# Point new instances at the wrapper script installed with the package, so
# users never need to know where it is, and pick a default interpreter that
# exists: the module's default command is "python", which systems that ship
# only python3 do not have. Loading happens before any call the user makes,
# so a py_set_default_exec() of theirs always has the last word.
.onLoad <- function(libname, pkgname) {
  script <- system.file("python", "pythonwrapperscript.py", package = pkgname)
  if (nzchar(script)) .C(C_py_init, script)
  command <- fallback_interpreter()
  if (!is.null(command)) .C(C_py_set_default_exec, command)
  invisible(NULL)
}

# "python3" when the PATH has a python3 but no python; NULL (keep the
# module's "python") otherwise.
fallback_interpreter <- function() {
  found <- Sys.which(c("python", "python3"))
  if (!nzchar(found[[1]]) && nzchar(found[[2]])) "python3" else NULL
}
