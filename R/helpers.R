# Runs one of Tarnvel's Python helpers (inst/python/tarnvel/helpers.py)
# inside an instance and fetches what it stored.
#
# The worker loads the helpers at their first use. The statement sent
# through exec imports them under the name __tarnvel__, calls one, and
# deletes the name again, so no other name is left behind. The `import`
# statement takes __import__ from the builtins, not from the namespace, so a
# user variable called `__import__` or `os` does not change what runs.

# `helper`: the name of a function of the helpers module, taking no
# arguments; `instance`: as the user gave it, already checked.
run_helper <- function(helper, instance) {
  py_exec_code(sprintf("import __tarnvel__\ntry:\n    __tarnvel__.%s()\nfinally:\n    del __tarnvel__\n",
                       helper),
               instance)
}

helper_result <- "__tarnvel_result__"

# What the helper left under __tarnvel_result__ ({"value": ...} or
# {"error": [traceback, type, message]}), as an R value; the name is
# deleted at once.
helper_result_value <- function(instance) {
  fetched <- get_value(helper_result, instance)
  # Only a child that ended in between can make this fail, and then the
  # next request reports it.
  tryCatch(py_exec_code(paste("del", helper_result), instance),
           tarnvel_error = function(e) NULL)
  if (!is.null(fetched$error)) {
    parts <- fetched$error
    signal_condition(python_error(parts[[1L]], parts[[2L]], parts[[3L]],
                                  instance_label(instance)))
  }
  fetched$value
}
