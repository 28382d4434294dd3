# Values: the text R receives for each kind of Python value, as the wrapper
# script encodes it and the module hands it over.

# Compares byte for byte, so the result does not depend on how R marks the
# encoding of either string.
expect_bytes <- function(actual, expected, info = NULL) {
  expect_identical(charToRaw(actual), charToRaw(enc2utf8(expected)), info = info)
}

test_that("every kind of value arrives as the wrapper's text for it", {
  local_module()
  quietly(py_exec_code(paste(
    "class Shown:",
    "    def __str__(self):",
    "        return 'shown via str'",
    sep = "\n"
  )))
  cases <- list(
    c("'plain ascii'", "plain ascii"),
    c("'caf\u00e9 \u20ac \U0001F600'", "caf\u00e9 \u20ac \U0001F600"),
    c("''", ""),
    c("'two\\nlines\\ttab'", "two\nlines\ttab"),
    c("b'raw bytes'", "raw bytes"),
    c("bytearray(b'from bytearray')", "from bytearray"),
    c("memoryview(b'from memoryview')", "from memoryview"),
    c("'caf\u00e9'.encode('utf-8')", "caf\u00e9"),
    c("True", "true"),
    c("False", "false"),
    c("None", "null"),
    c("42", "42"),
    c("-7", "-7"),
    c("2**70", "1180591620717411303424"),
    c("1.5", "1.5"),
    c("0.1 + 0.2", "0.30000000000000004"),
    c("float('inf')", "Infinity"),
    c("[1, 'a', None, True, 2.5]", "[1, \"a\", null, true, 2.5]"),
    c("[]", "[]"),
    c("{'a': 1, 'b': [2, 3], 'c': {'d': None}}",
      "{\"a\": 1, \"b\": [2, 3], \"c\": {\"d\": null}}"),
    c("{'k': 'caf\u00e9'}", "{\"k\": \"caf\\u00e9\"}"),
    c("(1, 'two')", "[1, \"two\"]"),
    # Not representable in JSON: str() of the object.
    c("{1, 2, 3}", "{1, 2, 3}"),
    c("1+2j", "(1+2j)"),
    c("Shown()", "shown via str"),
    c("[Shown()]", "[<__main__.Shown object at"),
    c("{(1, 2): 'tuple key'}", "{(1, 2): 'tuple key'}")
  )
  for (case in cases) {
    quietly(py_exec_code(paste0("value = ", case[1])))
    value <- py_get_var("value")
    expect_type(value, "character")
    expect_length(value, 1L)
    if (endsWith(case[2], " at")) {
      expect_true(startsWith(value, case[2]), info = case[1])
    } else {
      expect_bytes(value, case[2], info = case[1])
    }
  }
})

test_that("bytes that are not UTF-8 come back unchanged", {
  local_module()
  quietly(py_exec_code("value = bytes([0x41, 0xff, 0xfe, 0x80, 0x42])"))
  expect_identical(charToRaw(py_get_var("value")),
                   as.raw(c(0x41, 0xff, 0xfe, 0x80, 0x42)))
})

test_that("a value with a zero byte is cut at that byte", {
  local_module()
  cases <- list(
    c("'before\\x00after'", "before"),
    c("b'raw\\x00tail'", "raw"),
    c("'\\x00leading'", ""),
    c("'a' * 1000 + '\\x00' + 'b' * 1000", strrep("a", 1000))
  )
  for (case in cases) {
    quietly(py_exec_code(paste0("value = ", case[1])))
    expect_identical(py_get_var("value"), case[2], info = case[1])
  }
})

test_that("fetching a missing name is an error naming it, and the instance goes on", {
  local_module()
  quietly(py_exec_code("present = 'here'"))
  for (name in c("missing_name", "caf\u00e9", "with space")) {
    expect_py_error(py_get_var(name),
                    sprintf("NameError: name '%s' is not defined", name))
  }
  # Builtins and attributes are not names in the namespace.
  expect_py_error(py_get_var("len"), "NameError: name 'len' is not defined")
  expect_py_error(py_get_var("present.upper"), "present.upper")
  expect_identical(py_get_var("present"), "here")
})

test_that("a 64 MiB string arrives whole, and a short value after it is not stale", {
  local_module()
  size <- 64L * 1024L * 1024L
  # Digits repeat with period 10, so position k (from 1) holds (k - 1) %% 10;
  # the first and last characters are marked.
  quietly(py_exec_code(sprintf(paste(
    "big = ('0123456789' * (%d // 10 + 1))[:%d]",
    "big = 'S' + big[1:-1] + 'E'",
    "short = 'ab'", sep = "\n"), size, size)))
  value <- py_get_var("big")
  expect_identical(nchar(value, type = "bytes"), size)
  expect_identical(substr(value, 1L, 3L), "S12")
  expect_identical(substr(value, size - 2L, size),
                   paste0((size - 3L) %% 10L, (size - 2L) %% 10L, "E"))
  for (k in c(10L, 65536L, 65537L, 1048577L, 33554432L, 50000001L)) {
    expect_identical(substr(value, k, k), as.character((k - 1L) %% 10L), info = k)
  }
  rm(value)
  expect_identical(py_get_var("short"), "ab")
  quietly(py_exec_code("empty = ''"))
  expect_identical(py_get_var("empty"), "")
})

test_that("non-ASCII code, names and values survive a locale that is not UTF-8", {
  local_module()
  child <- run_r_child(quote({
    invisible(Sys.setlocale("LC_ALL", "C"))
    report("utf8 locale", l10n_info()[["UTF-8"]])
    word <- "caf\u00e9"
    py_exec_code(paste0("s = '", word, "'\nn = len(s)"))
    report("length", py_get_var("n"))
    report("bytes", paste(charToRaw(py_get_var("s")), collapse = " "))
    err <- tryCatch(py_get_var(word), error = function(e) e)
    report("error bytes", paste(charToRaw(err$text), collapse = " "))
    py_close()
  }))
  expect_child_ok(child)
  expect_identical(unname(child$reported["utf8 locale"]), "FALSE")
  # Python saw four characters, not the eleven of "caf<U+00E9>".
  expect_identical(unname(child$reported["length"]), "4")
  expect_identical(unname(child$reported["bytes"]), "63 61 66 c3 a9")
  expect_match(unname(child$reported["error bytes"]), "63 61 66 c3 a9", fixed = TRUE)
})

test_that("in a locale that is not UTF-8, Latin-1 input reaches Python as its characters and what comes back is marked UTF-8", {
  local_module()
  child <- run_r_child(quote({
    invisible(Sys.setlocale("LC_ALL", "C"))
    word <- "caf\u00e9"
    latin <- iconv(word, "UTF-8", "latin1")
    report("input encodings", c(Encoding(word), Encoding(latin)))
    # Each result: its encoding mark, then whether it equals the expected
    # string (byte for byte when both are marked UTF-8).
    check <- function(x, expected) c(Encoding(x), identical(x, expected))
    # (paste() would turn the Latin-1 string into native text, "caf<e9>".)
    code <- iconv(paste0("s = '", word, "'\nn = len(s)"), "UTF-8", "latin1")
    py_exec_code(code)
    report("latin1 code", c(Encoding(code), py_get_var("n")))
    py_exec_code(paste0(word, " = s"))
    report("value", check(py_get_var("s"), word))
    report("json value", check(py_get_var("s", json = TRUE), word))
    report("latin1 name", check(py_get_var(latin), word))
    py_assign("t", latin)
    py_exec_code("same = t == s")
    report("latin1 assigned", py_get_var("same"))
    err <- tryCatch(py_exec_code(paste0("raise ValueError('", word, "')")),
                    error = identity)
    report("error text", check(err$text, paste0(
      "Traceback (most recent call last):\n  File \"<string>\", line 1, in <module>\n",
      "ValueError: ", word)))
    report("error message", check(conditionMessage(err), paste0("ValueError: ", word)))
    py_exec_code(paste0("class Bad:\n    def __str__(self):\n        raise ValueError('", word,
                        "')\nbad = Bad()"))
    err <- tryCatch(py_str(py_get_var("bad", json = TRUE)), error = identity)
    report("json error message", check(conditionMessage(err), paste0("ValueError: ", word)))
    py_close()
  }))
  expect_child_ok(child)
  reported <- child$reported
  expect_identical(unname(reported["input encodings"]), "UTF-8 | latin1")
  expect_identical(unname(reported["latin1 code"]), "latin1 | 4")
  for (key in c("value", "json value", "latin1 name", "error text", "error message",
                "json error message")) {
    expect_identical(unname(reported[key]), "UTF-8 | TRUE", info = key)
  }
  expect_identical(unname(reported["latin1 assigned"]), "true")
})
