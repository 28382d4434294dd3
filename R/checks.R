# Argument checks run before anything reaches the module, so that R's NA
# never arrives in Python as the code text "NA".

check_string <- function(x, arg) {
  if (!is.character(x) || length(x) != 1L || is.na(x)) {
    stop(sprintf("`%s` must be a single string, not %s", arg, describe(x)),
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

describe <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.character(x) && length(x) == 1L && is.na(x)) return("NA")
  if (length(x) != 1L) {
    return(sprintf("a %s vector of length %d", typeof(x), length(x)))
  }
  sprintf("a %s value", typeof(x))
}
