# py_assign: an R value into a Python variable, as JSON decoded in Python.

# The helper py_assign runs: checks the name again and binds the decoded
# JSON to it in the user's namespace.
assign_helper <- r"-{
import json
import keyword


def main(namespace, name, data):
    name = name.decode("ascii")
    if not name.isidentifier() or keyword.iskeyword(name):
        raise ValueError("not a Python identifier: %r" % name)
    namespace[name] = json.loads(data.decode("utf-8", "surrogateescape"))
}-"

py_assign <- function(name, value, instance = "") {
  name <- check_py_name(name)
  check_instance(instance)
  text <- enc2utf8(as.character(to_json(value)))
  run_helper(assign_helper, list(charToRaw(name), charToRaw(text)), instance)
  invisible(NULL)
}
