# JSON in both directions: R values into the JSON text py_assign sends, and
# the JSON text a Python value becomes for py_get_var(json = TRUE).

# ---- R to JSON --------------------------------------------------------------

# jsonlite writes the JSON; the value is first brought into a form whose
# JSON is the documented mapping. Doubles are written here, with 17
# significant digits, because jsonlite stops at 15 and would round them.
to_json <- function(value) {
  jsonlite::toJSON(json_ready(value, box = FALSE),
                   auto_unbox = TRUE, na = "null", null = "null",
                   json_verbatim = TRUE, digits = NA)
}

# `box`: keep a length-one vector a JSON array (I(), data frame columns,
# matrix rows).
json_ready <- function(x, box, where = "value") {
  if (is.null(x)) return(NULL)
  if (inherits(x, "AsIs")) {
    class(x) <- setdiff(class(x), "AsIs")
    return(json_ready(x, box = TRUE, where = where))
  }
  if (is.data.frame(x)) {
    columns <- lapply(seq_along(x), function(i) {
      json_ready(x[[i]], box = TRUE, where = sprintf("%s$%s", where, names(x)[i]))
    })
    return(stats::setNames(columns, names(x)))
  }
  if (inherits(x, "POSIXlt")) x <- as.POSIXct(x)
  if (is.list(x)) {
    keys <- names(x)
    items <- lapply(seq_along(x), function(i) {
      inner <- if (is.null(keys) || !nzchar(keys[i])) {
        sprintf("%s[[%d]]", where, i)
      } else {
        sprintf("%s$%s", where, keys[i])
      }
      json_ready(x[[i]], box = FALSE, where = inner)
    })
    names(items) <- keys
    return(items)
  }
  if (is.factor(x)) {
    x <- as.character(x)
  } else if (inherits(x, "Date")) {
    x <- format(x, "%Y-%m-%d")
  } else if (inherits(x, "POSIXct")) {
    x <- format(x, "%Y-%m-%dT%H:%M:%SZ", tz = "UTC")
  }
  if (!is.atomic(x) || !typeof(x) %in% c("logical", "integer", "double", "character")) {
    stop(sprintf("cannot send %s to Python: %s is not one of the supported types (see ?py_assign)",
                 where, describe_type(x)), call. = FALSE)
  }
  dims <- dim(x)
  if (length(dims) >= 2L) {
    # Row-major nested lists, as jsonlite writes matrices.
    rows <- lapply(asplit(x, 1L), function(row) {
      json_ready(unclass(row), box = TRUE, where = where)
    })
    return(unname(rows))
  }
  x <- as.vector(x)
  if (is.double(x)) return(json_doubles(x, box))
  if (box) I(x) else x
}

describe_type <- function(x) {
  if (is.null(oldClass(x))) {
    sprintf("a %s", typeof(x))
  } else {
    sprintf("an object of class %s", class(x)[1])
  }
}

# JSON text of a double vector. NaN and infinities use the tokens Python's
# json module reads (NaN, Infinity, -Infinity); NA is null.
json_doubles <- function(x, box) {
  # 17 significant digits always read back as the same double.
  text <- sprintf("%.17g", x)
  # Whole numbers below 1e17 print without a point or an exponent; the
  # point keeps them floats in Python.
  whole <- which(is.finite(x) & x == trunc(x) & abs(x) < 1e17)
  text[whole] <- paste0(text[whole], ".0")
  special <- which(!is.finite(x))
  if (length(special) > 0L) {
    y <- x[special]
    text[special] <- ifelse(is.nan(y), "NaN", ifelse(is.na(y), "null",
                     ifelse(y > 0, "Infinity", "-Infinity")))
  }
  if (length(x) == 1L && !box) {
    return(structure(text, class = "json"))
  }
  structure(paste0("[", paste(text, collapse = ","), "]"), class = "json")
}

# ---- Python to JSON ---------------------------------------------------------

# py_get_var(json = TRUE) runs the helper `store_json`
# (inst/python/tarnvel_helpers.py): it stores "0" followed by the JSON text
# of the variable, or "1" followed by the JSON array of an error's
# traceback, type name and message, under __tarnvel_json__, which the R side
# fetches and deletes at once. All JSON is ASCII (non-ASCII characters
# travel as \u escapes).
json_result <- "__tarnvel_json__"

# `name` and `instance` are already checked; `instance` as the user gave it.
get_json <- function(name, instance) {
  run_helper("store_json", list(charToRaw(name)), instance)
  json_result_value(instance)
}

# The JSON a helper left under __tarnvel_json__ ("0" and the JSON, or "1"
# and the error's parts), as an R value; the name is deleted at once.
json_result_value <- function(instance) {
  fetched <- py_get_var(json_result, instance)
  # The result name goes at once. Only a child that ended in between can
  # make this fail, and then the next request reports it.
  tryCatch(py_exec_code(paste("del", json_result), instance),
           tarnvel_error = function(e) NULL)
  body <- substr(fetched, 2L, nchar(fetched))
  if (startsWith(fetched, "1")) {
    parts <- jsonlite::fromJSON(body, simplifyVector = TRUE)
    signal_condition(python_error(parts[[1L]], parts[[2L]], parts[[3L]],
                                  instance_label(instance)))
  }
  jsonlite::fromJSON(body, simplifyVector = TRUE)
}
