# The knitr engine (R/knitr.R, inst/python/tarnvel/chunks.py) and `py`,
# through knitr itself: a document with every chunk option the engine
# handles, compared with the Markdown expected of it, and its figures read
# as images.

skip_without_knitr <- function() {
  skip_if_not_installed("knitr")
}

skip_without_matplotlib <- function() {
  found <- suppressWarnings(system2(test_python, c("-c", shQuote("import matplotlib")),
                                    stdout = FALSE, stderr = FALSE))
  skip_if(found != 0L, sprintf("no matplotlib for %s", test_python))
}

# The document's Markdown without what changes from run to run or between
# Python versions: object addresses and the lines of carets that newer
# tracebacks put under the failing expression.
normalised_markdown <- function(lines) {
  lines <- gsub("0x[0-9a-f]+", "0x...", lines)
  lines[!grepl("^##\\s+[~^ ]+$", lines)]
}

# Copies the fixture to a fresh folder and knits it there.
knit_fixture <- function(name, env = parent.frame()) {
  folder <- tempfile("tarnvel-knit-")
  dir.create(folder)
  defer_to(unlink(folder, recursive = TRUE), envir = env)
  file.copy(test_path("fixtures", "knitr", name), folder)
  owd <- setwd(folder)
  defer_to(setwd(owd), envir = env)
  output <- knitr::knit(name, quiet = TRUE, envir = new.env())
  list(folder = folder, markdown = readLines(file.path(folder, output), warn = FALSE))
}

is_png <- function(path) {
  identical(readBin(path, "raw", 8L), as.raw(c(0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a)))
}

is_svg <- function(path) {
  any(grepl("<svg", readLines(path, n = 20L, warn = FALSE), fixed = TRUE))
}

test_that("a document's Python chunks knit to the expected Markdown, with real figures", {
  skip_without_knitr()
  local_module()
  skip_without_matplotlib()
  expected <- readLines(test_path("fixtures", "knitr", "chunks.md"), warn = FALSE)
  knitted <- knit_fixture("chunks.Rmd")
  expect_identical(normalised_markdown(knitted$markdown), normalised_markdown(expected))
  expect_false(any(grepl("Starting python process", knitted$markdown, fixed = TRUE)))

  figures <- file.path(knitted$folder, "figures",
                       c("figure-png-1.png", "figure-png-2.png", "figure-svg-1.svg"))
  expect_true(all(file.exists(figures)))
  expect_true(is_png(figures[[1]]))
  expect_true(is_png(figures[[2]]))
  expect_true(is_svg(figures[[3]]))
  # fig.width and fig.height at dpi 50: 4 x 3 inches are 200 x 150 pixels,
  # the PNG's width and height at bytes 17-24.
  header <- readBin(figures[[2]], "raw", 24L)
  size <- vapply(list(header[17:20], header[21:24]),
                 function(b) sum(as.integer(b) * 256^(3:0)), 0)
  expect_equal(size, c(200, 150))
  # The document's instances are the module's own afterwards.
  expect_identical(py$total, 4)
  expect_identical(sort(py_instances()$identifier), c("", "second"))
})

test_that("rmarkdown renders the document to HTML with its figures", {
  skip_without_knitr()
  skip_if_not_installed("rmarkdown")
  skip_if_not(rmarkdown::pandoc_available(), "no pandoc")
  local_module()
  skip_without_matplotlib()
  folder <- tempfile("tarnvel-render-")
  dir.create(folder)
  defer_to(unlink(folder, recursive = TRUE))
  file.copy(test_path("fixtures", "knitr", "chunks.Rmd"), folder)
  html <- rmarkdown::render(file.path(folder, "chunks.Rmd"),
                            rmarkdown::html_document(self_contained = FALSE),
                            quiet = TRUE, envir = new.env())
  page <- readLines(html, warn = FALSE)
  images <- regmatches(page, regexpr("<img src=\"[^\"]+\"", page))
  expect_identical(sub("<img src=", "", images),
                   c("\"figures/figure-png-1.png\"", "\"figures/figure-png-2.png\"",
                     "\"figures/figure-svg-1.svg\""))
  expect_true(is_png(file.path(folder, "figures", "figure-png-1.png")))
  expect_true(is_svg(file.path(folder, "figures", "figure-svg-1.svg")))
  expect_true(any(grepl("ValueError: bad value", page, fixed = TRUE)))
  expect_true(any(grepl("## to stderr", page, fixed = TRUE)))
  expect_false(any(grepl("Starting python process", page, fixed = TRUE)))
})

test_that("an exception in a chunk without error = TRUE stops the document with the Python error", {
  skip_without_knitr()
  local_module()
  # knitr::knit() shows errors by default, rmarkdown::render() does not.
  text <- c("```{python, error = FALSE}", "print('before')", "raise KeyError('missing')", "```")
  err <- expect_error(suppressMessages(knitr::knit(text = text, quiet = TRUE, envir = new.env())),
                      class = "tarnvel_python_error")
  expect_identical(err$type, "KeyError")
  expect_match(err$traceback, "raise KeyError('missing')", fixed = TRUE)
  expect_identical(py_last_error()$type, "KeyError")
  # A syntax error is the chunk's error too, before any statement runs.
  text <- c("```{python, error = FALSE}", "print('never')", "def f(:", "```")
  expect_error(suppressMessages(knitr::knit(text = text, quiet = TRUE, envir = new.env())),
               class = "tarnvel_python_error")
  expect_false(identical(py_eval("'never' in dir()"), TRUE))
})

test_that("the engine goes under both names, the document chooses the interpreter, and an option opts out", {
  skip_without_knitr()
  local_module()
  knit_lines <- function(text) {
    strsplit(knitr::knit(text = text, quiet = TRUE, envir = new.env()), "\n")[[1]]
  }
  out <- knit_lines(c("```{tarnvel}", "import sys", "sys.executable", "```"))
  expect_true(any(grepl(sprintf("## '%s'", test_python), out, fixed = TRUE)))
  expect_true("```python" %in% out)
  # collapse = TRUE joins the blocks under this name too: one fence.
  out <- knit_lines(c("```{tarnvel, collapse = TRUE}", "a = 1", "a", "```"))
  expect_identical(out[nzchar(out)], c("```python", "a = 1", "a", "## 1", "```"))

  # engine.path names the interpreter of an instance that has not started.
  link <- file.path(tempfile("tarnvel-bin-"))
  dir.create(link)
  defer_to(unlink(link, recursive = TRUE))
  link <- file.path(link, "python3")
  skip_if_not(file.symlink(test_python, link), "cannot create a symbolic link")
  out <- knit_lines(c(sprintf("```{python, instance = 'chosen', engine.path = list(python = '%s')}", link),
                      "1 + 1", "```"))
  expect_true("## 2" %in% out)
  expect_identical(py_instances()$command[py_instances()$identifier == "chosen"], link)

  child <- run_r_child(c(
    "options(tarnvel.knitr_engine = FALSE)",
    "library(knitr)",
    "report('ours', identical(knit_engines$get('python'), Tarnvel::eng_tarnvel))",
    "report('tarnvel', is.null(knit_engines$get('tarnvel')))"
  ))
  expect_child_ok(child)
  expect_identical(child$reported[["ours"]], "FALSE")
  expect_identical(child$reported[["tarnvel"]], "TRUE")
  child <- run_r_child(c(
    "library(knitr)",
    "report('ours', identical(knit_engines$get('python'), Tarnvel::eng_tarnvel))"
  ))
  expect_child_ok(child)
  expect_identical(child$reported[["ours"]], "TRUE")
})

test_that("py and py_instance() read, assign and complete an instance's variables", {
  local_module()
  expect_identical(.DollarNames(py, ""), character(0))  # completion starts nothing
  expect_identical(nrow(py_instances()), 0L)
  utils::capture.output(py$numbers <- c(1L, NA, 3L))
  expect_identical(py$numbers, c(1L, NA, 3L))
  py_exec_code("numbers.append(4); name_one = 'a'; name_two = 2")
  expect_identical(py[["numbers"]], c(1L, NA, 3L, 4L))
  expect_identical(.DollarNames(py, "^name_"), c("name_one", "name_two"))
  expect_false(any(startsWith(.DollarNames(py, ""), "__")))

  other <- py_instance("other")
  utils::capture.output(other[["numbers"]] <- "elsewhere")
  expect_identical(other$numbers, "elsewhere")
  expect_identical(py$numbers, c(1L, NA, 3L, 4L))
  expect_output(print(other), "<Python namespace of instance \"other\">", fixed = TRUE)
  expect_error(py$undefined_name, class = "tarnvel_python_error")
  expect_error(py$`not a name` <- 1, "Python identifier")
  expect_error(py_instance(NA), "`instance` must be a single string")
})
