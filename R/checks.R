# Argument checks run before anything reaches the module, so that R's NA
# never arrives in Python as the code text "NA" and a variable name can never
# carry code into the helper statements the R side generates.

check_string <- function(x, arg) {
  if (!is.character(x) || length(x) != 1L || is.na(x)) {
    stop(sprintf("`%s` must be a single string, not %s", arg, describe(x)),
         call. = FALSE)
  }
  x
}

check_flag <- function(x, arg) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    stop(sprintf("`%s` must be TRUE or FALSE, not %s", arg, describe(x)),
         call. = FALSE)
  }
  x
}

# The identifier array the module receives: NULL becomes character(0),
# which reaches the module as a null array and names the default instance,
# like "".
check_instance <- function(instance) {
  if (is.null(instance)) return(character(0))
  check_string(instance, "instance")
}

# The instance as reported in conditions: "" for the default one.
instance_label <- function(instance) {
  if (length(instance) == 0L) "" else instance
}

python_keywords <- c(
  "False", "None", "True", "and", "as", "assert", "async", "await", "break",
  "class", "continue", "def", "del", "elif", "else", "except", "finally",
  "for", "from", "global", "if", "import", "in", "is", "lambda", "nonlocal",
  "not", "or", "pass", "raise", "return", "try", "while", "with", "yield"
)

# Names the generated helper statements bind for a moment; a user variable
# of the same name would be overwritten or deleted by them.
reserved_names <- c("__tarnvel__", "__tarnvel_result__")

# Names of the instance's namespace that its code and the worker rely on:
# assigning a value to one would break every later command. The worker
# refuses them too (NAMESPACE_NAMES in inst/python/tarnvel/commands.py).
reserved_py_names <- c("__builtins__", "__name__")

# A name that py_assign binds: an ASCII Python identifier that is no
# keyword. The worker checks it again by the same rule (check_name in
# inst/python/tarnvel/commands.py).
check_py_name <- function(name) {
  name <- check_string(name, "name")
  if (!grepl("\\A[A-Za-z_][A-Za-z0-9_]*\\z", name, perl = TRUE) ||
      name %in% python_keywords) {
    stop(sprintf("`name` must be a Python identifier (ASCII letters, digits and _, not a keyword), not %s",
                 encodeString(name, quote = "\"")), call. = FALSE)
  }
  if (name %in% reserved_names) {
    stop(sprintf("`name` %s is reserved for Tarnvel's own helper code", name),
         call. = FALSE)
  }
  if (name %in% reserved_py_names) {
    stop(sprintf("`name` %s cannot be assigned: the instance's namespace needs it as it is (Python finds its builtins and its module name there)",
                 name), call. = FALSE)
  }
  name
}

describe <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.character(x) && length(x) == 1L && is.na(x)) return("NA")
  if (length(x) != 1L) {
    return(sprintf("a %s vector of length %d", typeof(x), length(x)))
  }
  sprintf("a %s value", typeof(x))
}
