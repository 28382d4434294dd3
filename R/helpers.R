# Runs one of Tarnvel's Python helpers inside an instance's namespace.
#
# The statement sent through exec defines __tarnvel__, calls it and deletes
# it again, so no other name is left behind. The helper's source and its
# arguments travel base64-encoded: no quote, backslash, line break or
# non-ASCII byte of the data can end a string literal and become code. The
# helper source runs in a scope of its own whose only builtins are Python's,
# so a user variable called `list` or `json` cannot change what it does; it
# defines main(namespace, *args), which receives the user's namespace and
# the arguments as bytes.

helper_runner_head <- paste(
  "def __tarnvel__(*args):",
  "    import base64, builtins",
  "    source, *rest = [base64.b64decode(a, validate=True) for a in args]",
  "    scope = {'__builtins__': builtins, '__name__': '__tarnvel__'}",
  "    builtins.exec(builtins.compile(source, '<tarnvel>', 'exec'), scope)",
  "    scope['main'](builtins.globals(), *rest)",
  "try:",
  "    __tarnvel__(",
  sep = "\n"
)
helper_runner_tail <- ")\nfinally:\n    del __tarnvel__\n"

base64_literal <- function(bytes) {
  paste0("'", gsub("\n", "", jsonlite::base64_enc(bytes), fixed = TRUE), "'")
}

# `source`: the helper's Python text; `args`: a list of raw vectors;
# `instance`: as the user gave it, already checked.
run_helper <- function(source, args, instance) {
  literals <- vapply(c(list(charToRaw(enc2utf8(source))), args),
                     base64_literal, "")
  py_exec_code(paste0(helper_runner_head, paste(literals, collapse = ", "),
                      helper_runner_tail), instance)
}
