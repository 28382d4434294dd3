# The knitr engine for Python chunks. At load, when knitr is installed, it
# is registered for `python` chunks (replacing knitr's own, which hands
# them to reticulate) and under its own name `tarnvel`, unless the option
# tarnvel.knitr_engine is FALSE. A chunk runs in one request: the worker's
# chunks module (inst/python/tarnvel/chunks.py) runs its statements one by
# one and hands back, per group of statements, the source, the output and
# error output in the order written, an exception and the figures saved;
# here they become the pieces knitr lays out as it does an R chunk's.

# The devices knitr names and matplotlib's format for each; any other
# device gives PNG.
figure_formats <- c(png = "png", svg = "svg", pdf = "pdf", jpeg = "jpeg", jpg = "jpeg",
                    tiff = "tiff", eps = "eps", postscript = "eps", svglite = "svg",
                    cairo_pdf = "pdf", quartz_pdf = "pdf", ragg_png = "png",
                    CairoPNG = "png", cairo_png = "png", CairoSVG = "svg", CairoPDF = "pdf")

figure_format <- function(dev) {
  dev <- if (is.character(dev) && length(dev) >= 1L && !is.na(dev[[1L]])) dev[[1L]] else "png"
  format <- figure_formats[dev]
  if (is.na(format)) "png" else unname(format)
}

# The interpreter a document chose for its chunks: the chunk option
# engine.path, as for knitr's other engines (a path, or a list by engine
# name).
chunk_interpreter <- function(options) {
  path <- options$engine.path
  if (is.list(path)) path <- path[[options$engine]] %||% path[["python"]]
  if (is.character(path) && length(path) == 1L && !is.na(path) && nzchar(path)) path else NULL
}

is_absolute_path <- function(path) grepl("^(/|~|[A-Za-z]:[/\\\\]|\\\\\\\\)", path)

`%||%` <- function(x, y) if (is.null(x)) y else x

# Starts the instance, if it has not started, with its start-up line kept
# out of the document (and off the console: knitr's own output is the
# document's). `command`, when given, is the interpreter for an instance
# that has not started.
start_quietly <- function(instance, command = NULL) {
  if (instance_state(instance) == "running") return(invisible(NULL))
  if (!is.null(command) && instance_state(instance) == "not started") {
    py_set_exec(command, instance)
  }
  utils::capture.output(py_exec_code("pass", instance))
  invisible(NULL)
}

# An exception shown in a chunk with error = TRUE: knitr lays out what
# as.character() gives, the Python traceback here.
chunk_error <- function(parts, instance) {
  condition <- python_error(as_text(parts[[1L]]), as_text(parts[[2L]]),
                            as_text(parts[[3L]]), instance_label(instance))
  class(condition) <- c("tarnvel_chunk_error", class(condition))
  condition
}

as.character.tarnvel_chunk_error <- function(x, ...) paste0(x$text, "\n")

eng_tarnvel <- function(options) {
  code <- paste(options$code, collapse = "\n")
  if (!isTRUE(options$eval)) {
    return(knitr::engine_output(options, options$code, character(0)))
  }
  if (is.null(options$lang) && !identical(options$engine, "python")) options$lang <- "python"
  instance <- check_instance(options$instance %||% "")
  start_quietly(instance, chunk_interpreter(options))

  format <- figure_format(options$dev)
  figures_dir <- tempfile("tarnvel-figures-")
  dir.create(figures_dir)
  on.exit(unlink(figures_dir, recursive = TRUE), add = TRUE)
  settings <- list(label = as.character(options$label %||% "chunk"),
                   dev = format,
                   fig_width = as.numeric(options$fig.width %||% 7)[[1L]],
                   fig_height = as.numeric(options$fig.height %||% 7)[[1L]],
                   dpi = as.numeric(options$dpi %||% 72)[[1L]],
                   figures_dir = figures_dir,
                   keep_going = isTRUE(options$error),
                   warnings = !isFALSE(options$warning))

  # What bypasses Python's sys.stdout and sys.stderr (a subprocess, a C
  # extension writing to descriptors 1 and 2) reaches R as the request's
  # output and messages; it is shown after the chunk's own.
  late_messages <- character(0)
  late_output <- utils::capture.output(
    records <- withCallingHandlers(
      # Python's `r` sees the document's variables, as its R chunks do.
      with_r_environment(knitr::knit_global(),
                         py_call("_tarnvel.chunks.run", code, settings, instance = instance)),
      message = function(m) {
        late_messages <<- c(late_messages, conditionMessage(m))
        invokeRestart("muffleMessage")
      }))

  # knitr saves plots relative to its base.dir, else to the directory it
  # was called in, where the Markdown goes; code runs in the input's.
  base <- knitr::opts_knit$get("base.dir") %||% knitr::opts_knit$get("output.dir") %||% "."
  show_messages <- !isFALSE(options$message)
  echo <- options$echo
  figure_number <- 0L
  out <- list()
  add <- function(piece) out[[length(out) + 1L]] <<- piece
  for (index in seq_along(records)) {
    record <- records[[index]]
    shown <- if (is.logical(echo)) isTRUE(echo) else index %in% echo
    if (shown) add(structure(list(src = as_text(record$source)), class = "source"))
    for (piece in record$output) {
      text <- as_text(piece[[2L]])
      if (identical(piece[[1L]], "stdout")) {
        add(text)
      } else if (show_messages) {
        add(simpleMessage(text))
      }
    }
    if (!is.null(record$error)) {
      condition <- chunk_error(record$error, instance)
      if (!isTRUE(options$error) || identical(condition$type, "KeyboardInterrupt")) {
        last_error$condition <- condition
        class(condition) <- setdiff(class(condition), "tarnvel_chunk_error")
        stop(condition)
      }
      add(condition)
    }
    if (length(record$figures)) {
      paths <- character(0)
      for (saved in unlist(record$figures)) {
        figure_number <- figure_number + 1L
        path <- knitr::fig_path(sub("^.*(\\.[^.]+)$", "\\1", saved), options, figure_number)
        target <- if (is_absolute_path(path)) path else file.path(base, path)
        dir.create(dirname(target), recursive = TRUE, showWarnings = FALSE)
        file.copy(saved, target, overwrite = TRUE)
        paths <- c(paths, path)
      }
      # As knitr gives R plots: the figure path as fig.path made it.
      add(knitr::include_graphics(paths, rel_path = FALSE))
    }
  }
  if (length(late_output)) add(paste0(paste(late_output, collapse = "\n"), "\n"))
  if (show_messages && length(late_messages)) add(simpleMessage(paste(late_messages, collapse = "")))
  result <- knitr::engine_output(options, out = out)
  # knitr joins the blocks of a collapsed chunk whose fences name its
  # engine; those of a `tarnvel` chunk name Python, so they are joined here.
  if (isTRUE(options$collapse) && !identical(options$engine, "python") &&
      identical(knitr::opts_knit$get("out.format"), "markdown")) {
    result <- gsub("\n([`~]{3,})\n+\\1(python)?\n", "\n", paste(result, collapse = ""))
  }
  result
}

# Registers the engine, unless the user opted out.
register_knitr_engine <- function(...) {
  if (isFALSE(getOption("tarnvel.knitr_engine"))) return(invisible(FALSE))
  engines <- getExportedValue("knitr", "knit_engines")
  engines$set(python = eng_tarnvel, tarnvel = eng_tarnvel)
  invisible(TRUE)
}

# At load: at once when knitr is loaded already, else when it loads, so
# that loading Tarnvel never loads knitr.
knitr_engine_on_load <- function() {
  if (!nzchar(system.file(package = "knitr"))) return(invisible(NULL))
  if (isNamespaceLoaded("knitr")) {
    register_knitr_engine()
  } else {
    setHook(packageEvent("knitr", "onLoad"), register_knitr_engine)
  }
  invisible(NULL)
}
