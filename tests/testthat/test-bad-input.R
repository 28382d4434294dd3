# What R hands over is refused before anything reaches an interpreter when it
# is not one string, and passed on byte for byte, never through a shell,
# when it is: identifiers of any length and any byte, huge code texts, and
# interpreter commands and script paths with quotes, blanks and line feeds.

# The text of the error expr raises (NA when none): the module's text for
# a tarnvel_error, the message of any other; with everything printed
# meanwhile.
attempt <- function(expr) {
  error <- NA_character_
  output <- utils::capture.output(
    error <- tryCatch({ force(expr); NA_character_ }, error = error_text)
  )
  list(error = error, output = output)
}

test_that("arguments that are not one string are refused before anything is sent", {
  local_module()
  not_strings <- list(NA_character_, NA, 1, 1L, TRUE, c("x = 1", "y = 2"),
                      character(0), list("x = 1"), factor("x = 1"), NULL)
  # Each function, the argument under test, and a call with that argument
  # replaced. A missing identifier (NULL) names the default instance, so
  # NULL is a valid `instance`.
  calls <- list(
    list("code", function(x) py_exec_code(x)),
    list("instance", function(x) py_exec_code("x = 1", x), null_ok = TRUE),
    list("name", function(x) py_get_var(x)),
    list("instance", function(x) py_get_var("x", x), null_ok = TRUE),
    list("name", function(x) py_get_var(x, json = TRUE)),
    list("json", function(x) py_get_var("x", json = x)),
    list("convert", function(x) py_get_var("x", convert = x)),
    list("expr", function(x) py_eval(x)),
    list("instance", function(x) py_eval("1", x), null_ok = TRUE),
    list("convert", function(x) py_eval("1", convert = x)),
    list("fun", function(x) py_call(x, 1)),
    list("instance", function(x) py_call("len", "ab", instance = x), null_ok = TRUE),
    list("name", function(x) py_assign(x, 1)),
    list("instance", function(x) py_assign("x", 1, x), null_ok = TRUE),
    list("path", function(x) py_init(x)),
    list("command", function(x) py_set_default_exec(x)),
    list("command", function(x) py_set_exec(x, "k")),
    list("instance", function(x) py_set_exec("/nonexistent/python", x), null_ok = TRUE)
  )
  before <- children_of_r()
  for (call in calls) {
    arg <- call[[1]]
    for (value in not_strings) {
      if (is.null(value) && isTRUE(call$null_ok)) next
      # Lines of code (and no lines) are code.
      if (arg == "code" && is.character(value) && !anyNA(value)) next
      if (arg %in% c("json", "convert") && is.logical(value) && length(value) == 1L && !is.na(value)) next
      shown <- paste(arg, "=", paste(deparse(value), collapse = " "))
      got <- attempt(call[[2]](value))
      expect_match(got$error, arg, fixed = TRUE, info = shown)
      expect_identical(got$output, character(0), info = shown)
    }
  }
  expect_setequal(children_of_r(), before)

  # The settings the refused calls would have changed are as they were: the
  # next launches use the test interpreter and the installed script, for
  # the default instance, "k", "NA" and "1" alike.
  for (id in c("", "k", "NA", "1", "x = 1")) {
    got <- attempt(py_exec_code("import sys; ok = sys.orig_argv[-3]", id))
    shown <- if (id == "") "(default)" else id
    expect_identical(got$output, startup_line(test_python, shown), info = shown)
    expect_identical(py_get_var("ok", id), wrapper_script(), info = shown)
  }
})

test_that("identifiers of 1 MiB and of every byte from 1 to 255 name distinct instances", {
  local_module()

  long <- strrep("i", 2^20)
  longer <- paste0(long, "j")
  ids <- c(long, longer, substr(long, 1, 2^20 - 1))
  for (k in seq_along(ids)) {
    got <- attempt(py_exec_code(sprintf("v = %d", k), ids[[k]]))
    expect_identical(got$output, startup_line(test_python, ids[[k]]))
  }
  expect_identical(vapply(ids, py_get_var, "", name = "v", USE.NAMES = FALSE),
                   as.character(seq_along(ids)))
  py_close()

  # Every byte on its own, the whole range, and the whole range reversed.
  # Bytes are grouped by their value modulo 8, so letters of both cases
  # (32 apart) and bytes that differ only in the high bit (128 apart) live
  # side by side and must not share an instance.
  all_bytes <- rawToChar(as.raw(1:255))
  reversed <- rawToChar(as.raw(255:1))
  for (group in 0:7) {
    bytes <- seq(if (group == 0) 8 else group, 255, by = 8)
    ids <- c(vapply(bytes, function(b) rawToChar(as.raw(b)), ""),
             if (group == 0) c(all_bytes, reversed))
    for (k in seq_along(ids)) {
      got <- attempt(py_exec_code(sprintf("v = %d", k), ids[[k]]))
      expect_true(is.na(got$error), info = sprintf("byte group %d, id %d", group, k))
    }
    values <- vapply(ids, function(id) {
      tryCatch(py_get_var("v", id), error = function(e) conditionMessage(e))
    }, "", USE.NAMES = FALSE)
    expect_identical(values, as.character(seq_along(ids)),
                     info = sprintf("byte group %d", group))
    py_close()
  }
})

test_that("a code text of 100 MiB runs whole and leaves the instance usable", {
  local_module()
  attempt(py_exec_code("pass", "big"))
  unit <- "0123456789abcdef"
  code <- paste0("s = '", strrep(unit, 100 * 2^20 / 16), "'\n",
                 "#", strrep("x", 2^20), "\n",
                 "whole = s == '", unit, "' * ", 100 * 2^20 / 16, "\n",
                 "n = len(s)")
  expect_true(is.na(attempt(py_exec_code(code, "big"))$error))
  rm(code)
  expect_identical(py_get_var("whole", "big"), "true")
  expect_identical(py_get_var("n", "big"), as.character(100 * 2^20))
  py_exec_code("del s\ny = n + 1", "big")
  expect_identical(py_get_var("y", "big"), as.character(100 * 2^20 + 1))
})

test_that("interpreter commands and script paths reach the system as they are", {
  local_module()
  dir <- file.path(tempdir(), "odd \"dir\"\nwith 'quotes' $HOME `x` \u00e9")
  dir.create(dir)
  defer_to(unlink(dir, recursive = TRUE))
  python <- file.path(dir, "py thon \"3\"")
  script <- file.path(dir, "wrap per \"script\".py")
  expect_true(file.symlink(test_python, python))
  expect_true(file.copy(wrapper_script(), script))
  # The worker package the script loads sits beside it in its own folder.
  expect_true(file.copy(file.path(dirname(wrapper_script()), "tarnvel"), dir, recursive = TRUE))

  py_init(script)
  py_set_exec(python, "odd")
  got <- attempt(py_exec_code("import sys\nexe = sys.executable\nscript = sys.orig_argv[-3]", "odd"))
  expect_identical(got$error, NA_character_)
  expect_identical(got$output, strsplit(startup_line(python, "odd"), "\n")[[1]])
  expect_identical(enc2native(py_get_var("exe", "odd")), enc2native(python))
  expect_identical(enc2native(py_get_var("script", "odd")), enc2native(script))
  py_init(wrapper_script())

  # No shell ever sees a command: each of these is one program name that
  # does not exist, and no part of it runs.
  marker <- tempfile("shell-ran-")
  commands <- c(paste0(test_python, "; touch ", marker),
                paste0(test_python, " && touch ", marker),
                paste0("$(touch ", marker, ")"),
                paste0("`touch ", marker, "`"),
                paste0(test_python, " -c \"open('", marker, "', 'w')\""),
                paste0(test_python, "\ntouch ", marker),
                strrep("p", 2^20))
  for (k in seq_along(commands)) {
    id <- paste0("shell", k)
    py_set_exec(commands[[k]], id)
    expect_identical(attempt(py_exec_code("x = 1", id))$error, "Couldn't start process",
                     info = substr(commands[[k]], 1, 200))
    expect_identical(attempt(py_exec_code("x = 1", id))$error,
                     "Already tried to start the python process and failed")
  }
  Sys.sleep(0.2)
  expect_false(file.exists(marker))

  # The same for the script path: a shell line is a file name.
  py_init(paste0(dir, "/x; touch ", marker))
  expect_identical(attempt(py_exec_code("x = 1", "script"))$error,
                   "Received bad identifier from python process")
  expect_false(file.exists(marker))
})

# Launches instance "bad <name>" with `script` as the wrapper script and
# expects the launch to fail with `expected`, that instance to stay failed,
# a bystander started before to go on, and a good launch afterwards to work.
expect_bad_script <- function(name, script, expected) {
  py_close()
  attempt(py_exec_code("b = 1", "bystander"))
  py_init(script)
  id <- paste("bad", name)
  got <- attempt(py_exec_code("x = 1", id))
  expect_identical(got$error, expected, info = name)
  expect_identical(attempt(py_get_var("x", id))$error,
                   "Already tried to start the python process and failed", info = name)
  py_init(wrapper_script())
  expect_identical(py_get_var("b", "bystander"), "1", info = name)
  expect_true(is.na(attempt(py_exec_code("x = 2", paste("good", name)))$error), info = name)
}

test_that("a script path that is no wrapper script fails the launch and nothing else", {
  local_module()
  broken <- tempfile(fileext = ".py")
  writeLines("def (", broken)
  # Paths the interpreter cannot open whoever runs it, root included: one
  # that goes through a regular file as if it were a directory, and a
  # socket, which open() refuses.
  through_file <- file.path(broken, "pythonwrapperscript.py")
  socket <- tempfile("script-socket-")
  system2(test_python, c("-c", shQuote(paste(
    "import socket, sys",
    "socket.socket(socket.AF_UNIX).bind(sys.argv[1])", sep = "; ")), shQuote(socket)))
  defer_to(unlink(c(broken, socket)))
  expect_true(file.exists(socket))
  expect_false(file.exists(through_file))

  bad_greeting <- "Received bad identifier from python process"
  cases <- list(directory = list(tempdir(), bad_greeting),
                missing = list(tempfile(), bad_greeting),
                invalid = list(broken, bad_greeting),
                `through a file` = list(through_file, bad_greeting),
                socket = list(socket, bad_greeting),
                # Longer than one argument may be: the start itself fails.
                huge = list(paste0(tempdir(), "/", strrep("s", 2^20)), "Couldn't start process"))
  for (name in names(cases)) {
    expect_bad_script(name, cases[[name]][[1]], cases[[name]][[2]])
  }
})

test_that("a script without read permission fails the launch and nothing else", {
  local_module()
  # Root reads a file whatever its mode; the cases above that no user can
  # open stand in for this one there.
  skip_if(identical(Sys.info()[["effective_user"]], "root"),
          "running as root, which may read a file of mode 000")
  unreadable <- tempfile(fileext = ".py")
  file.copy(wrapper_script(), unreadable)
  Sys.chmod(unreadable, "000")
  defer_to(unlink(unreadable))
  expect_bad_script("unreadable", unreadable, "Received bad identifier from python process")
})
