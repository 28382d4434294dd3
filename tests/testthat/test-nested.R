# Python code reaching R during a request: the `r` object, R errors as
# Python exceptions, requests of Python made by R code that Python called,
# and the bound on how deep they nest.

# Binds the variables in R's global environment, where `r` looks, for the
# test's duration.
local_globals <- function(..., env = parent.frame()) {
  values <- list(...)
  for (name in names(values)) assign(name, values[[name]], envir = globalenv())
  defer_to(rm(list = intersect(c(names(values), "from_python"), ls(globalenv(), all.names = TRUE)),
              envir = globalenv()), envir = env)
}

test_that("r reads, assigns and calls R's variables from Python", {
  local_module()
  local_globals(x = c(1.5, 2.5), `a.b` = "dotted", f = function(a, key = 0) a * 10 + key)
  quietly(py_exec_code("pass"))
  expect_identical(py_eval("r.x"), c(1.5, 2.5))
  expect_identical(py_eval("r.f(1, key=2)"), 12)
  expect_identical(py_eval("r.f(3)"), 30)
  expect_identical(py_eval("r['a.b']"), "dotted")
  # Python values arrive in R as py_assign would give them.
  py_exec_code("r.from_python = {'n': 3, 'v': [1.0, 2.0]}")
  expect_identical(get("from_python", envir = globalenv()), list(n = 3L, v = c(1, 2)))
  py_exec_code("r['from_python'] = r.x[0] + 1")
  expect_identical(get("from_python", envir = globalenv()), 2.5)
  # A function read whole calls by name, and the module offers r too.
  expect_identical(py_eval("repr(r.f)"), "<R function f>")
  expect_identical(py_eval("__import__('tarnvel').r.f(a=2)"), 20)
})

test_that("values larger than a pipe holds cross both ways", {
  local_module()
  local_globals(big = seq(0.5, by = 1, length.out = 300000))
  quietly(py_exec_code("pass"))
  expect_identical(py_eval("r.big[-1] + len(r.big)"), 299999.5 + 300000)
  py_exec_code("r.from_python = list(range(400000))")
  expect_identical(get("from_python", envir = globalenv()), 0:399999)
})

test_that("R errors become tarnvel.RError in Python, caught or not", {
  local_module()
  quietly(py_exec_code(paste(
    "from tarnvel import RError",
    "def attempt(code):",
    "    try:",
    "        return code()",
    "    except RError as exc:",
    "        return 'caught: %s' % exc",
    sep = "\n")))
  expect_identical(py_eval("attempt(lambda: r.stop('boom'))"), "caught: boom")
  expect_identical(py_eval("attempt(lambda: r.no_such_variable_here)"),
                   "caught: object 'no_such_variable_here' not found")
  expect_identical(py_eval("attempt(lambda: r.no_such_function_here())"),
                   "caught: object 'no_such_function_here' not found")
  expect_identical(py_eval("issubclass(RError, Exception)"), TRUE)
  err <- expect_error(py_eval("r.stop('uncaught')"), class = "tarnvel_error")
  expect_identical(err$type, "tarnvel.RError")
  expect_match(conditionMessage(err), "tarnvel.RError: uncaught", fixed = TRUE)
  # The instance serves on.
  expect_identical(py_eval("1 + 1"), 2L)
})

test_that("R code called from Python makes requests of the same instance and of another", {
  local_module()
  local_globals(
    same = function(n) py_eval(sprintf("base + %d", n)),
    other = function(n) py_eval(sprintf("base * %d", n), instance = "other"),
    failing = function() py_eval("1 / 0")
  )
  quietly(py_exec_code("base = 100"))
  quietly(py_exec_code("base = 7", instance = "other"))
  expect_identical(py_eval("r.same(1) + r.other(2)"), 101L + 14L)
  # A value set by the nested request is there when the outer goes on.
  expect_identical(py_eval("(r.py_exec_code('late = base + 1'), late)[1]"), 101L)
  # A Python error in the nested request is an R error, which reaches the
  # outer Python code as an RError, to catch or to pass on to R.
  quietly(py_exec_code(paste(
    "from tarnvel import RError",
    "try:",
    "    r.failing()",
    "except RError as exc:",
    "    seen = str(exc)",
    sep = "\n")))
  expect_match(py_eval("seen"), "ZeroDivisionError: division by zero", fixed = TRUE)
  err <- expect_error(py_eval("r.failing()"), class = "tarnvel_error")
  expect_identical(err$type, "tarnvel.RError")
  expect_match(conditionMessage(err), "RError: .*ZeroDivisionError: division by zero")
  expect_identical(py_eval("base", instance = "other"), 7L)
})

test_that("values without a Python form are refused, Python objects travel as references", {
  local_module()
  local_globals(
    an_env = new.env(),
    holder = list(1, function() 2),
    keep = function(x) { assign("from_python", x, envir = globalenv()); invisible(NULL) },
    type_of = function(x) class(x)[[1L]]
  )
  quietly(py_exec_code("pass"))
  expect_error(py_eval("r.an_env"), "cannot send value to Python: an environment")
  expect_error(py_eval("r.holder"), "cannot send value\\[\\[2\\]\\] to Python")
  # An object with no R form reaches R as a reference, and comes back as
  # the object itself.
  quietly(py_exec_code("class Thing: pass\nthing = Thing()\nr.keep(thing)"))
  expect_s3_class(get("from_python", envir = globalenv()), "tarnvel_ref")
  expect_identical(py_eval("r.type_of(thing)"), "tarnvel_ref")
  expect_identical(py_eval("r.from_python is thing"), TRUE)
  # So does a callable, which R holds as a function.
  quietly(py_exec_code("def twice(v):\n    return 2 * v\nr.keep(twice)"))
  expect_true(is.function(get("from_python", envir = globalenv())))
  expect_identical(py_eval("r.from_python is twice"), TRUE)
})

test_that("requests of R nest to their bound, and one more fails cleanly", {
  local_module()
  local_globals(back = function(n) py_call("deep", n))
  quietly(py_exec_code("def deep(n):\n    return 'bottom' if n == 0 else r.back(n - 1)"))
  expect_identical(py_call("deep", 12L), "bottom")
  err <- expect_error(py_call("deep", 40L), class = "tarnvel_error")
  expect_match(conditionMessage(err), "requests of R nested more than 16 deep", fixed = TRUE)
  expect_identical(py_call("deep", 3L), "bottom")
})

test_that("output written on either side keeps its order", {
  local_module()
  local_globals(speak = function() { cat("R speaks\n"); py_exec_code("print('nested Python speaks')"); 1 })
  quietly(py_exec_code("pass"))
  out <- capture.output(py_exec_code("print('before'); r.speak(); print('after')"))
  expect_identical(out, c("before", "R speaks", "nested Python speaks", "after"))
})

test_that("malformed requests of R are answered with errors and leave the instance in step", {
  local_module()
  # User code writes requests of R on the result channel itself and reads
  # the answers from the worker's own command reader.
  quietly(py_exec_code(paste(
    "import os, struct, sys",
    "rc = sys.modules['_tarnvel.rcalls']",
    "def forge(payload):",
    "    os.write(rc._result_fd, b'-2,%d\\n' % len(payload) + payload)",
    "    answer = bytes(rc._reader.read_command()[1])",
    "    return '%d %s' % (answer[0], answer[1:].decode())",
    "def named(op, name, rest=b'\\x01\\x00\\x00\\x00\\x00\\x00'):",
    "    return bytes((op,)) + struct.pack('<Q', len(name)) + name + rest",
    "cases = [b'abc', named(7, b'x'), b'\\x00' + struct.pack('<Q', 50) + b'x', named(0, b'a\\x00'),",
    "         named(0, b'\\xff'), named(0, b''), named(0, b'x', b'\\x01\\x55')]",
    sep = "\n")))
  answers <- py_eval("[forge(p) for p in cases]")
  expect_identical(unlist(answers), paste("2 malformed request of R:", c(
    "shorter than an operation and a name",
    "unknown operation 7",
    "the name runs past the request's end",
    rep("the name is empty, too long, not UTF-8 or holds a zero byte", 3),
    "unknown tag 0x55 at byte 1")))
  # A request whose answer nobody reads: R answers, the worker drops it.
  quietly(py_exec_code("os.write(rc._result_fd, b'-2,1\\nz')"))
  expect_identical(py_eval("6 * 7"), 42L)
  expect_identical(py_eval("len(cases)"), 7L)
})

test_that("warnings while R serves Python are R's deferred warnings", {
  skip_without_python()
  child <- run_r_child(quote({
    quiet <- capture.output(py_exec_code("pass"))
    py_exec_code("r.from_python = {1: 'a'}; r.warning('careful')")
    cat("value", from_python[[1]], "\n")
  }))
  expect_child_ok(child)
  expect_true("value a " %in% child$stdout)
  # Shown after the top-level call, as R shows a warning of any R code run
  # at a top level of its own: the worker's about the value, then R's.
  expect_match(paste(child$stderr, collapse = "\n"),
               "dict keys that are not str were sent as their str\\(\\).*careful")
})
