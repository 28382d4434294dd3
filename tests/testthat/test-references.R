# Python objects held by reference: modules, attributes, items, callables as
# R functions, references inside values both ways, convert, printing, the
# refusals of references that cannot be used, and that nothing is leaked.

# The size of the child's table of references.
table_size <- function(instance = "") {
  py_eval("len(getattr(__import__('sys').modules.get('_tarnvel.references'), 'objects', ()))",
          instance = instance)
}

define_model <- function() {
  quietly(py_exec_code(c(
    "class Model:",
    "    '''A least-squares line, fitted in plain Python.'''",
    "    def __init__(self, scale=1):",
    "        self.scale = scale",
    "    def fit(self, x, y):",
    "        n = len(x)",
    "        mx, my = sum(x) / n, sum(y) / n",
    "        self.slope = sum((a - mx) * (b - my) for a, b in zip(x, y)) / sum((a - mx) ** 2 for a in x)",
    "        self.intercept = my - self.slope * mx",
    "        return self",
    "    def predict(self, x):",
    "        return [self.scale * (self.intercept + self.slope * a) for a in x]",
    "    def __repr__(self):",
    "        return 'Model(scale=%r)' % self.scale",
    "    def __len__(self):",
    "        return 2"
  )))
}

test_that("modules, attributes, items and calls through references", {
  local_module()
  math <- quietly(py_import("math"))
  expect_s3_class(math, "tarnvel_ref")
  expect_equal(math$sqrt(2), sqrt(2))
  expect_equal(py_import("math")$pi, pi)
  expect_true(all(c("sqrt", "pi", "floor") %in% names(math)))
  expect_identical(py_import("os.path")$basename("/a/b.txt"), "b.txt")

  define_model()
  Model <- py_eval("Model")
  expect_true(is.function(Model))
  expect_s3_class(Model, "tarnvel_callable")
  # A function with its reference as an attribute, and nothing else.
  expect_identical(names(attributes(Model)), c("tarnvel_ref", "class"))
  expect_identical(class(Model), c("tarnvel_callable", "function"))
  expect_s3_class(attr(Model, "tarnvel_ref"), "tarnvel_ref")
  # Named arguments are keyword arguments; a method returning self chains.
  model <- Model(scale = 2)
  expect_s3_class(model, "tarnvel_ref")
  expect_equal(model$fit(c(1, 2, 3), c(2, 4, 6))$predict(c(10, 20)), c(40, 80))
  expect_equal(model$slope, 2)
  expect_identical(length(model), 2L)
  model$scale <- 3L
  expect_identical(model$scale, 3L)
  expect_identical(py_eval("Model.__doc__"), "A least-squares line, fitted in plain Python.")
  # Items: Python's keys (0-based for sequences); whole doubles become ints.
  xs <- r_to_py(list(10L, 20L, 30L), convert = TRUE)
  expect_identical(xs[[0]], 10L)
  expect_identical(xs[[2L]], 30L)
  xs[[1]] <- "twenty"
  expect_identical(py_to_r(xs), list(10L, "twenty", 30L))
  d <- r_to_py(list(a = 1))
  d[["b"]] <- c(TRUE, FALSE)
  expect_identical(py_to_r(d), list(a = 1, b = c(TRUE, FALSE)))
  expect_identical(length(d), 2L)
  # Python's errors are Python's, with their type.
  err <- expect_error(math$nosuch, class = "tarnvel_python_error")
  expect_identical(err$type, "AttributeError")
  err <- expect_error(xs[[7]], class = "tarnvel_python_error")
  expect_identical(err$type, "IndexError")
  err <- expect_error(py_import("no_such_module_here"), class = "tarnvel_python_error")
  expect_identical(err$type, "ModuleNotFoundError")
  # An object without len() has length 1, as an R object does.
  expect_identical(length(math), 1L)
})

test_that("a callable's arguments arrive as py_call sends them, plain or not", {
  local_module()
  quietly(py_exec_code(paste(
    "def kinds(*args, **kwargs):",
    "    return [type(a).__name__ for a in args] + sorted(kwargs)",
    "class Thing:",
    "    pass",
    "thing = Thing()", sep = "\n")))
  kinds <- py_eval("kinds")
  thing <- py_eval("thing")
  # Plain vectors and NULL go as they are; a reference, a matrix, a POSIXlt,
  # a factor, I() and keyword arguments each need the prepared path.
  cases <- list(
    list(list(1, 2L, "a", NULL, c(x = TRUE), 1:3), c("float", "int", "str", "NoneType", "dict", "list")),
    list(list(1, thing), c("float", "Thing")),
    list(list(matrix(1:4, 2), 1), c("ndarray", "float")),
    list(list(as.POSIXlt("2024-01-02 03:04:05", tz = "UTC")), "datetime"),
    list(list(factor("a"), I(2)), c("Categorical", "list")),
    list(list(1, k = 2), c("float", "k")))
  for (case in cases) {
    expect_identical(do.call(kinds, case[[1]]), case[[2]],
                     info = paste(case[[2]], collapse = " "))
    expect_identical(do.call(py_call, c("kinds", case[[1]])), case[[2]],
                     info = paste("py_call", paste(case[[2]], collapse = " ")))
  }
})

test_that("references travel inside values both ways and stay the same object", {
  local_module()
  quietly(py_exec_code("g = {1, 2, 3}\nclass Thing:\n    pass"))
  g <- py_eval("g")
  expect_s3_class(g, "tarnvel_ref")
  py_assign("g2", g)
  expect_true(py_eval("g2 is g"))
  expect_identical(py_call("len", py_eval("{1,2,3}")), 3L)
  # In lists, as keyword arguments, and back.
  things <- py_eval("[Thing(), Thing(), 5]")
  expect_length(things, 3L)
  expect_s3_class(things[[1]], "tarnvel_ref")
  expect_identical(things[[3]], 5L)
  py_assign("things2", things[1:2])
  expect_true(py_eval("all(type(t).__name__ == 'Thing' for t in things2)"))
  expect_true(py_call("isinstance", things[[1]], py_eval("Thing")))
  kept <- py_call("dict", a = things[[2]], b = list(g))
  expect_s3_class(kept$a, "tarnvel_ref")
  expect_s3_class(kept$b[[1]], "tarnvel_ref")
  py_assign("k", kept)
  expect_true(py_eval("k['b'][0] is g"))
  # A callable inside a value is an R function too, and goes back as itself.
  fs <- py_eval("[len, abs]")
  expect_identical(fs[[2]](-3L), 3L)
  expect_true(py_call("callable", fs[[1]]))
  py_assign("f0", fs[[1]])
  expect_true(py_eval("f0 is len"))
})

test_that("convert decides what stays a reference", {
  local_module()
  math <- quietly(py_import("math", convert = FALSE))
  root <- math$sqrt(4)
  expect_s3_class(root, "tarnvel_ref")
  expect_identical(py_to_r(root), 2)
  expect_identical(py_str(root), "2.0")
  # Results of a converting reference's operations are converted.
  expect_identical(py_import("math")$sqrt(4), 2)
  x <- py_eval("[1, 2]", convert = FALSE)
  expect_s3_class(x, "tarnvel_ref")
  expect_identical(py_to_r(x), c(1L, 2L))
  # Its operations keep references too, until py_to_r.
  expect_s3_class(x$count(1), "tarnvel_ref")
  expect_identical(py_to_r(x$count(1)), 1L)
  v <- r_to_py(c(1.5, NA))
  expect_identical(py_repr(v), "[1.5, None]")
  expect_identical(py_to_r(v), c(1.5, NA))
  expect_identical(py_to_r(r_to_py(NULL)), NULL)
  # py_to_r passes an R value through.
  expect_identical(py_to_r(1:3), 1:3)
  expect_error(py_str(1), "takes a reference")
})

test_that("print shows the repr, cut when long, and the instance; str is one line", {
  local_module()
  define_model()
  model <- py_eval("Model(scale=4)")
  expect_identical(format(model), "<Python __main__.Model, instance (default)>\nModel(scale=4)")
  expect_identical(capture.output(print(model)),
                   c("<Python __main__.Model, instance (default)>", "Model(scale=4)"))
  expect_identical(capture.output(str(model)),
                   " tarnvel_ref __main__.Model, instance (default)")
  long <- quietly(py_eval("list(range(1000))", instance = "other", convert = FALSE))
  shown <- strsplit(format(long), "\n", fixed = TRUE)[[1]]
  expect_identical(shown[[1]], "<Python builtins.list, instance \"other\">")
  expect_identical(nchar(shown[[2]]), 200L)
  expect_match(shown[[2]], "^\\[0, 1, 2, .*\\.\\.\\.$")
  f <- py_eval("len")
  expect_identical(capture.output(str(f)),
                   " tarnvel_ref builtins.builtin_function_or_method (callable), instance (default)")
  expect_identical(capture.output(print(f))[[2]], "<built-in function len>")
})

test_that("a reference used with another instance or after py_close fails saying which", {
  local_module()
  a <- quietly(py_eval("object()", instance = "a"))
  quietly(py_exec_code("pass", instance = "b"))
  err <- expect_error(py_call("id", a, instance = "b"), class = "tarnvel_error")
  expect_identical(err$kind, "stale_reference")
  expect_match(conditionMessage(err), "belongs to instance \"a\", not to instance \"b\"", fixed = TRUE)
  err <- expect_error(py_assign("x", list(1, a)), class = "tarnvel_error")
  expect_match(conditionMessage(err), "value[[2]]", fixed = TRUE)
  expect_match(conditionMessage(err), "not to the default instance", fixed = TRUE)

  m <- quietly(py_import("math", instance = "a"))
  sqrt_a <- m$sqrt
  py_close("a")
  for (use in list(function() m$pi, function() sqrt_a(4), function() py_to_r(m))) {
    err <- expect_error(use(), class = "tarnvel_error")
    expect_identical(err$kind, "stale_reference")
    expect_match(conditionMessage(err), "a Python of instance \"a\" that has been closed", fixed = TRUE)
  }
  expect_false("a" %in% py_instances()$identifier)  # nothing was started for it
  # The same name again is another child: the old reference stays refused.
  quietly(py_exec_code("pass", instance = "a"))
  expect_error(m$pi, "has been closed")
  # print() says so without a request.
  expect_match(format(m), "has been closed", fixed = TRUE)
})

test_that("a reference used in a forked process fails saying so", {
  skip_without_python()
  skip_on_os("windows")
  child <- run_r_child(function() {
    library(parallel)
    invisible(capture.output(m <- py_import("math")))
    job <- mcparallel(tryCatch(m$pi, error = function(e) c(class(e)[[1]], e$kind, conditionMessage(e))))
    got <- mccollect(job)[[1]]
    report("class", got[[1]])
    report("kind", got[[2]])
    report("forked", grepl("not in this forked process", got[[3]], fixed = TRUE))
    report("parent", m$pi == pi)
    py_close()
  }, timeout = 120)
  expect_child_ok(child)
  expect_identical(child$reported[["class"]], "tarnvel_error")
  expect_identical(child$reported[["kind"]], "stale_reference")
  expect_identical(child$reported[["forked"]], "TRUE")
  expect_identical(child$reported[["parent"]], "TRUE")
})

test_that("references R drops are released in batches, and the table ends with the child", {
  local_module()
  start <- quietly(table_size())
  rss <- function() {
    status <- readLines(sprintf("/proc/%d/status", child_pid()))
    as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmRSS:", status, value = TRUE)))
  }
  # 10^5 references, a thousand a request, dropped at once and collected
  # by R's gc() every round, so the table never holds more than two rounds.
  for (round in 1:100) {
    objects <- py_eval("[object() for _ in range(1000)]")
    if (round == 1) {
      expect_length(objects, 1000L)
      expect_identical(table_size() - start, 1000L)
      rm(objects)
      invisible(gc())
      table_size()  # the releases go with this request
      expect_identical(table_size(), start)
      next
    }
    if (round == 10) before <- rss()
    invisible(gc())
  }
  rm(objects)
  invisible(gc())
  expect_gt(.Call(Tarnvel:::C_py_pending_releases, ""), 0)
  expect_identical(table_size(), start)
  expect_identical(.Call(Tarnvel:::C_py_pending_releases, ""), 0)
  skip_if_not(dir.exists("/proc/self"), "no /proc file system")
  expect_lt(rss() - before, 4 * 1024)  # kB: the dropped objects are gone
})

test_that("finalizers that run during a request only note their ids", {
  local_module()
  start <- quietly(table_size())
  dropped <- py_eval("[object() for _ in range(50)]")
  rm(dropped)
  # A collection at every allocation: the old references are collected
  # while the reply's references are built, inside the request.
  gctorture(TRUE)
  kept <- tryCatch(py_eval("[object() for _ in range(5)]"), finally = gctorture(FALSE))
  expect_length(kept, 5L)
  expect_true(all(vapply(kept, inherits, NA, "tarnvel_ref")))
  invisible(gc())
  expect_identical(table_size(), start + 5L)
  rm(kept)
  invisible(gc())
  expect_identical(table_size(), start)
})

test_that("py_run_file runs a file as __main__ code in the namespace", {
  local_module()
  path <- tempfile(fileext = ".py")
  on.exit(unlink(path))
  writeLines(c("import sys",
               "def twice(x):",
               "    return 2 * x",
               "if __name__ == '__main__':",
               "    ran = [__file__, sys.argv[0]]"), path)
  quietly(py_run_file(path))
  expect_identical(py_eval("ran"), rep(normalizePath(path), 2L))
  expect_identical(py_call("twice", 21L), 42L)
  expect_false(py_eval("'__file__' in globals()"))
  expect_error(py_run_file(paste0(path, ".missing")), "no such file")
  writeLines("raise ValueError('from the file')", path)
  err <- expect_error(py_run_file(path), class = "tarnvel_python_error")
  expect_identical(err$type, "ValueError")
})

test_that("py_exec_code takes lines of code", {
  local_module()
  quietly(py_exec_code(c("a = 1", "if a:", "    b = a + 1")))
  expect_identical(py_eval("b"), 2L)
  quietly(py_exec_code(character(0)))
  expect_error(py_exec_code(c("a = 1", NA)), "single string")
})

test_that("a scikit-learn workflow runs through references only", {
  local_module()
  has_sklearn <- quietly(py_eval("__import__('importlib.util').util.find_spec('sklearn') is not None"))
  skip_if_not(has_sklearn, sprintf(
    "scikit-learn is not installed for %s (Debian: apt-get install python3-sklearn)", test_python))
  LinearRegression <- py_import("sklearn.linear_model")$LinearRegression
  X <- cbind(c(1, 2, 3, 4), c(0, 1, 0, 1))
  y <- as.vector(X %*% c(2, -1) + 0.5)
  model <- LinearRegression(fit_intercept = TRUE)
  expect_s3_class(model, "tarnvel_ref")
  # fit returns the model itself: chained, and the same object.
  predicted <- model$fit(X, y)$predict(rbind(c(5, 1), c(6, 0)))
  expect_equal(as.vector(predicted), c(5 * 2 - 1 + 0.5, 6 * 2 + 0.5))
  expect_equal(as.vector(model$coef_), c(2, -1))
  expect_equal(model$intercept_, 0.5)
  expect_match(format(model), "sklearn.linear_model._base.LinearRegression", fixed = TRUE)
  # Models in a list go back to Python as themselves.
  second <- LinearRegression()$fit(X, 2 * y)
  models <- list(model, second)
  py_assign("models", models)
  expect_equal(py_eval("[round(float(m.intercept_), 6) for m in models]"), c(0.5, 1))
  score <- py_import("sklearn.metrics")$r2_score
  expect_equal(score(y, model$predict(X)), 1)
})
