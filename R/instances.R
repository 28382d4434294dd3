# What R knows of its instances: py_instances() and py_config().

instance_states <- c("not started", "running", "ended", "failed to start")

py_instances <- function() {
  count <- .C(C_py_instance_count, 0L)[[1L]]
  rows <- lapply(seq_len(count) - 1L, function(i) {
    .C(C_py_instance_info, i, "", "", 0L, 0L)
  })
  utf8 <- function(x) {
    if (!l10n_info()[["UTF-8"]]) {
      ok <- validUTF8(x)
      Encoding(x[ok]) <- "UTF-8"
    }
    x
  }
  data.frame(
    identifier = utf8(vapply(rows, `[[`, "", 2L)),
    command = utf8(vapply(rows, `[[`, "", 3L)),
    pid = vapply(rows, function(r) if (r[[4L]] > 0L) r[[4L]] else NA_integer_,
                 0L),
    state = instance_states[vapply(rows, `[[`, 0L, 5L) + 1L],
    stringsAsFactors = FALSE
  )
}

# The state of one instance, "not started" for one R does not know yet.
# `instance` is checked: a string, or character(0) for the default.
instance_state <- function(instance) {
  known <- py_instances()
  row <- match(instance_label(instance), known$identifier)
  if (is.na(row)) "not started" else known$state[[row]]
}

instance_shown <- function(instance) {
  label <- instance_label(instance)
  if (identical(label, "")) "(default)" else encodeString(label, quote = "\"")
}

py_config <- function(instance = "") {
  check_instance(instance)
  run_helper("store_config", instance)
  helper_result_value(instance)
}
