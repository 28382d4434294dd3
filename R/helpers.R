# Runs one of Tarnvel's Python helpers (inst/python/tarnvel_helpers.py)
# inside an instance.
#
# The worker loads the helpers at their first use. The statement sent
# through exec imports them under the name __tarnvel__, calls one, and
# deletes the name again, so no other name is left behind. The `import`
# statement takes __import__ from the builtins, not from the namespace, so a
# user variable called `__import__`, `list` or `json` does not change what
# runs. The arguments travel as base64 literals: no quote, backslash, line
# break or non-ASCII byte of the data can end a string literal and become
# code. The helper receives them decoded, as bytes.

base64_literal <- function(bytes) {
  paste0("'", gsub("\n", "", jsonlite::base64_enc(bytes), fixed = TRUE), "'")
}

# `helper`: the name of a function of the helpers module; `args`: a list of
# raw vectors; `instance`: as the user gave it, already checked.
run_helper <- function(helper, args, instance) {
  literals <- vapply(args, base64_literal, "")
  py_exec_code(sprintf("import __tarnvel__\ntry:\n    __tarnvel__.%s(%s)\nfinally:\n    del __tarnvel__\n",
                       helper, paste(literals, collapse = ", ")),
               instance)
}
