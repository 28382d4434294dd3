# Point new instances at the wrapper script installed with the package, so
# users never need to know where it is.
.onLoad <- function(libname, pkgname) {
  script <- system.file("python", "pythonwrapperscript.py", package = pkgname)
  if (nzchar(script)) .C(C_py_init, script)
  invisible(NULL)
}
