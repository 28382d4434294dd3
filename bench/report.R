# Turns the raw figures of one run into the report: a table on standard
# output and in <results>/latest.md, and a plot of fetch throughput against
# value size in <results>/throughput.png.
#   Rscript report.R <build/bench> <bench/results> [<system call trace>]
args <- commandArgs(trailingOnly = TRUE)
dir <- args[1]; results <- args[2]
trace <- if (length(args) >= 3 && nzchar(args[3])) args[3] else ""

meta_rows <- read.delim(file.path(dir, "meta.tsv"), header = FALSE,
                        quote = "", stringsAsFactors = FALSE)
meta <- setNames(meta_rows$V2, meta_rows$V1)

raw <- read.delim(file.path(dir, "raw.tsv"), header = FALSE, quote = "",
                  stringsAsFactors = FALSE,
                  col.names = c("figure", "what", "bytes", "median", "min",
                                "max", "samples"))

# Controller figures from Google Benchmark: each repetition is the mean of
# its iterations; the median, min and max are over repetitions.
bm <- jsonlite::fromJSON(file.path(dir, "controller.json"))$benchmarks
bm <- bm[bm$run_type == "aggregate" &
           bm$aggregate_name %in% c("median", "min", "max"), ]
scale <- c(ns = 1e-9, us = 1e-6, ms = 1e-3, s = 1)
bm$seconds <- bm$real_time * scale[bm$time_unit]
for (run in unique(bm$run_name)) {
  rows <- bm[bm$run_name == run, ]
  pick <- function(a) rows$seconds[rows$aggregate_name == a]
  size <- if (grepl("^BM_getVariable/", run))
    as.numeric(sub("^BM_getVariable/([0-9]+)/.*$", "\\1", run)) else 0
  raw <- rbind(raw, data.frame(
    figure = "ctl", what = if (size > 0) "fetch" else "rtt", bytes = size,
    median = pick("median"), min = pick("min"), max = pick("max"),
    samples = rows$repetitions[1]))
}

get <- function(figure, what, bytes = 0) {
  row <- raw[raw$figure == figure & raw$what == what & raw$bytes == bytes, ]
  if (nrow(row) != 1) stop(sprintf("missing figure %s %s %s", figure, what, bytes))
  row
}

fmt_size <- function(b) {
  ifelse(b >= 2^20, sprintf("%g MiB", b / 2^20),
         ifelse(b >= 1024, sprintf("%g KiB", b / 1024), sprintf("%g B", b)))
}
fmt_num <- function(x) {
  ifelse(x >= 100, sprintf("%.0f", x),
         ifelse(x >= 10, sprintf("%.1f", x), sprintf("%.2f", x)))
}
yes_no <- function(ok) if (ok) "met" else "NOT met"

lines <- character(0)
say <- function(...) lines <<- c(lines, sprintf(...))

say("# Tarnvel benchmark")
say("")
say("- Date: %s", meta[["date"]])
say("- Machine: %s cores (nproc), %s, %s", meta[["cores"]], meta[["cpu"]],
    meta[["kernel"]])
say("- Interpreter: %s -> %s, Python %s", meta[["python"]],
    meta[["python_real"]], meta[["python_version"]])
say("- R: %s", meta[["r_version"]])
say("")
say("Every figure is the median of its samples, with the smallest and the largest")
say("sample. Small requests are timed in batches and each sample is the mean of")
say("one batch; large values are timed one request per sample. MB/s means 10^6")
say("bytes per second. Values fetched are ASCII str of the given size.")
say("")

say("## Round trips")
say("")
say("| Measurement | Median | Min | Max | Samples |")
say("|---|---:|---:|---:|---:|")
rtt_rows <- list(
  list("pipe", "rtt", 0, "Pipe floor: empty request (C++ parent, C++ echo child)", 1e6, "µs"),
  list("python", "rtt", 0, "Python floor: exec(\"pass\") (C++ parent, least Python loop)", 1e6, "µs"),
  list("ctl", "rtt", 0, "Controller: exec(\"pass\") against the wrapper (C++)", 1e6, "µs"),
  list("r", "rtt", 0, "R: py_exec_code(\"pass\")", 1e6, "µs"),
  list("start", "bare", 0, "Bare start: python3 -u writing one line", 1e3, "ms"),
  list("start", "first", 0, "R: first request of a new instance (launch, greeting, exec)", 1e3, "ms"))
for (r in rtt_rows) {
  row <- get(r[[1]], r[[2]], r[[3]])
  say("| %s | %s %s | %s %s | %s %s | %d |", r[[4]],
      fmt_num(row$median * r[[5]]), r[[6]], fmt_num(row$min * r[[5]]), r[[6]],
      fmt_num(row$max * r[[5]]), r[[6]], row$samples)
}
say("")

series <- list(
  pipe = "Pipe floor", python = "Python floor (str)", rfloor = "R floor (.C)",
  ctl = "Controller getVariable", r = "R py_get_var")
fetch <- raw[raw$what == "fetch", ]
fetch$mbs <- fetch$bytes / fetch$median / 1e6
fetch$mbs_low <- fetch$bytes / fetch$max / 1e6
fetch$mbs_high <- fetch$bytes / fetch$min / 1e6
sizes <- sort(unique(fetch$bytes))

say("## Fetch throughput, MB/s: median (min-max)")
say("")
say("| Size | %s |", paste(unlist(series), collapse = " | "))
say("|---|%s|", paste(rep("---:", length(series)), collapse = "|"))
for (b in sizes) {
  cells <- vapply(names(series), function(f) {
    row <- fetch[fetch$figure == f & fetch$bytes == b, ]
    if (nrow(row) == 0) return("")
    sprintf("%s (%s-%s)", fmt_num(row$mbs), fmt_num(row$mbs_low),
            fmt_num(row$mbs_high))
  }, "")
  say("| %s | %s |", fmt_size(b), paste(cells, collapse = " | "))
}
say("")
say("Median time per fetch, ms:")
say("")
say("| Size | %s |", paste(unlist(series), collapse = " | "))
say("|---|%s|", paste(rep("---:", length(series)), collapse = "|"))
for (b in sizes) {
  cells <- vapply(names(series), function(f) {
    row <- fetch[fetch$figure == f & fetch$bytes == b, ]
    if (nrow(row) == 0) "" else sprintf("%.3f", row$median * 1e3)
  }, "")
  say("| %s | %s |", fmt_size(b), paste(cells, collapse = " | "))
}
say("")

say("## Where R's share goes")
say("")
say("| Measurement | Median | Min | Max | Samples |")
say("|---|---:|---:|---:|---:|")
part_rows <- list(
  list("noop", 0, ".C call shaped like py_exec_code's, to a no-op routine", 1e6, "µs"),
  list("validutf8", 2^26, "validUTF8() of a 64 MiB ASCII str (what py_get_var skips in a UTF-8 locale)", 1e3, "ms"),
  list("encoding", 2^26, "Encoding<- \"UTF-8\" on it (likewise skipped in a UTF-8 locale)", 1e3, "ms"))
for (r in part_rows) {
  row <- get("rpart", r[[1]], r[[2]])
  say("| %s | %s %s | %s %s | %s %s | %d |", r[[3]],
      fmt_num(row$median * r[[4]]), r[[5]], fmt_num(row$min * r[[4]]), r[[5]],
      fmt_num(row$max * r[[4]]), r[[5]], row$samples)
}
say("")

mem <- get("memory", "baseline", 2^28)
# Columns of the memory row: baseline RSS, peak before the fetch, peak after.
mem_ratio <- (mem$max - mem$median) / mem$bytes
say("## Peak memory")
say("")
say("Fresh R process fetching a 256 MiB str: resident baseline %.1f MiB, peak %.1f MiB,",
    mem$median / 2^20, mem$max / 2^20)
say("that is %.1f MiB above the baseline, %.2f times the value's size.",
    (mem$max - mem$median) / 2^20, mem_ratio)
say("")

# The targets use the rounds that alternate floor and ours (r_bench.R).
r_rtt <- get("tgt_r", "rtt")$median
py_rtt <- get("tgt_python", "rtt")$median
r64 <- get("tgt_r", "fetch", 2^26)$median
pipe64 <- get("tgt_pipe", "fetch", 2^26)$median
rfloor64 <- get("tgt_rfloor", "fetch", 2^26)$median
floor64 <- pipe64 + rfloor64
first <- get("start", "first")$median
bare <- get("start", "bare")$median
targets <- data.frame(
  target = c("py_exec_code(\"pass\") / Python floor round trip",
             "py_get_var 64 MiB / (pipe floor + R floor, 64 MiB)",
             "First request of a new instance / bare start",
             "Peak memory above baseline / value size (256 MiB)"),
  detail = c(sprintf("%.1f µs / %.1f µs", r_rtt * 1e6, py_rtt * 1e6),
             sprintf("%.1f ms / (%.1f + %.1f) ms", r64 * 1e3, pipe64 * 1e3,
                     rfloor64 * 1e3),
             sprintf("%.2f ms / %.2f ms", first * 1e3, bare * 1e3),
             sprintf("%.1f MiB / 256 MiB", (mem$max - mem$median) / 2^20)),
  ratio = c(r_rtt / py_rtt, r64 / floor64, first / bare, mem_ratio),
  limit = c(1.25, 1.25, 1.2, 2.1))
# Many instances at once (tasks_bench.R): times against times, except the
# pool, whose ratio is of throughputs and must reach its figure.
task <- function(what) get("tasks", what)$median
tasks_targets <- data.frame(
  target = c(sprintf("Four 1 s calls on four instances as tasks / one call (%s cores)",
                     meta[["cores"]]),
             "One instance's py_map throughput / 8 instances' (1,000 calls of 10 ms)",
             "py_start of 32 instances / the start of one",
             "py_eval_async + py_wait of 1 / py_eval of 1"),
  detail = c(sprintf("%.3f s / %.3f s", task("four_1s_tasks"), task("one_1s_call")),
             sprintf("%.1f / %.1f calls per s", task("map_one_rate"), task("map_pool_rate")),
             sprintf("%.1f ms / %.1f ms", task("start_32") * 1e3, task("start_one") * 1e3),
             sprintf("%.1f µs / %.1f µs", task("eval_task") * 1e6, task("eval_sync") * 1e6)),
  ratio = c(task("four_1s_tasks") / task("one_1s_call"),
            task("map_one_rate") / task("map_pool_rate"),
            task("start_32") / task("start_one"),
            task("eval_task") / task("eval_sync")),
  limit = c(1.15, 1 / 6, 3, 1.5))
targets <- rbind(targets, tasks_targets)
say("## Targets")
say("")
say("The round trips and the 64 MiB fetches compared here are measured apart from")
say("the tables above, in %d rounds that alternate floor and ours, each round",
    get("tgt", "rounds")$median)
say("with a new child on both sides: %d samples per side for the round trips,",
    get("tgt_r", "rtt")$samples)
say("%d for the fetches. The first request alternates with the bare start",
    get("tgt_r", "fetch", 2^26)$samples)
say("(%d pairs).", get("start", "first")$samples)
say("")
say("| Target | Figures | Ratio | Limit | |")
say("|---|---|---:|---:|---|")
for (i in seq_len(nrow(targets))) {
  t <- targets[i, ]
  say("| %s | %s | %.2f | %.2f | %s |", t$target, t$detail, t$ratio, t$limit,
      yes_no(t$ratio <= t$limit))
}
say("")
say("The machine's own share of py_start's ratio: 32 bare starts at once (each")
say("the interpreter writing one line, as for the first request's target) take")
say("%.1f ms against %.1f ms for one, %.2f times as long.",
    task("bare_32") * 1e3, task("bare_one") * 1e3, task("bare_32") / task("bare_one"))
say("")

# System calls per request on the module's side, from the trace of a fixed
# set of requests (bench/request_count.cpp).
if (nzchar(trace) && file.exists(trace)) {
  fds <- scan(file.path(dir, "request_fds.txt"), quiet = TRUE)
  tr <- readLines(trace)
  phase_at <- grep("^write\\(-1, \"phase ", tr)
  say("## System calls per request (strace of the controller)")
  say("")
  say("| Request | Writes | Reads | Bytes read | Other calls | One write; line and short payload in one read |")
  say("|---|---:|---:|---:|---:|---|")
  all_ok <- TRUE
  for (k in seq_along(phase_at)) {
    words <- strsplit(sub("^write\\(-1, \"([^\"]*)\".*$", "\\1", tr[phase_at[k]]), " ")[[1]]
    if (words[2] == "end") break
    count <- as.numeric(words[3]); bytes <- as.numeric(words[4])
    body <- tr[(phase_at[k] + 1):(phase_at[k + 1] - 1)]
    # Every phase but the first ends with the exec that binds the next value.
    calls <- sub("\\(.*$", "", body)
    result <- suppressWarnings(as.numeric(sub("^.*= (-?[0-9]+).*$", "\\1", body)))
    fd <- suppressWarnings(as.numeric(sub("^[a-z_0-9]+\\(([0-9]+),.*$", "\\1", body)))
    writes <- sum(calls %in% c("write", "writev") & fd == fds[1])
    reads <- sum(calls == "read" & fd == fds[2])
    read_bytes <- sum(result[calls == "read" & fd == fds[2]])
    other <- length(body) - writes - reads
    # The binding exec that follows a phase is one more request.
    requests <- count + if (k < length(phase_at) - 1) 1 else 0
    binds <- requests - count
    line_len <- nchar(sprintf("0,%.0f\n", bytes)) * count + 4 * binds
    # A reply that fits the controller's 4 KiB line buffer with its line
    # comes in one read; a longer one needs more.
    ok <- writes <= requests && read_bytes == line_len + bytes * count &&
      (bytes > 4000 || reads == requests)
    all_ok <- all_ok && ok
    label <- if (words[2] == "exec") "exec(\"pass\")" else
      sprintf("getVariable %s", fmt_size(bytes))
    say("| %s | %.1f | %.1f | %.0f | %.1f | %s |", label, writes / requests,
        reads / requests, read_bytes / requests, other / requests,
        if (ok) "yes" else "NO")
  }
  say("")
  say("Per request, averaged over each phase; a phase's last request is the exec")
  say("that binds the next value. Header and payload go out in one gathered write;")
  say("the first read takes up to 4 KiB, the result line and what follows it, and")
  say("payload reads loop until the announced length has arrived. Other calls:")
  say("polling and waiting for the reply (epoll_wait; one per poll while the")
  say("controller spins) and holding SIGPIPE back around the write.")
  say("")
  target5 <- all_ok
} else {
  target5 <- NA
}

say("## Summary")
say("")
for (i in seq_len(nrow(targets))) {
  t <- targets[i, ]
  say("- %s: %.2f against at most %.2f, %s.", t$target, t$ratio, t$limit,
      yes_no(t$ratio <= t$limit))
}
if (is.na(target5)) {
  say("- System calls per request: not checked (strace not installed).")
} else {
  say("- Every request on the module's side: one write, and one read for a reply of up to 4 KiB: %s.",
      yes_no(target5))
}

writeLines(lines)
writeLines(lines, file.path(results, "latest.md"))

png(file.path(results, "throughput.png"), width = 900, height = 600, res = 110)
colours <- c(pipe = "black", python = "darkorange", rfloor = "grey50",
             ctl = "steelblue", r = "firebrick")
par(mar = c(4.5, 5.5, 3.5, 1))
plot(NA, xlim = range(sizes) * c(0.7, 1.4),
     ylim = range(c(fetch$mbs_low, fetch$mbs_high)) * c(0.7, 1.5), log = "xy",
     xaxt = "n", yaxt = "n", xlab = "Value size (ASCII str)",
     ylab = "Throughput, MB/s (median, bars: min-max)",
     main = "Fetch throughput against value size")
mtext(sprintf("%s, %s cores, Python %s", meta[["date"]], meta[["cores"]],
              meta[["python_version"]]), side = 3, line = 0.3, cex = 0.8)
axis(1, at = sizes, labels = fmt_size(sizes), cex.axis = 0.75, gap.axis = 0)
decades <- 10^(-2:5)
axis(2, at = decades, labels = format(decades, scientific = FALSE,
                                      drop0trailing = TRUE, trim = TRUE),
     las = 1, cex.axis = 0.8)
grid()
for (f in names(series)) {
  d <- fetch[fetch$figure == f, ]
  d <- d[order(d$bytes), ]
  lty <- if (f %in% c("pipe", "python", "rfloor")) 2 else 1
  arrows(d$bytes, d$mbs_low, d$bytes, d$mbs_high, angle = 90, code = 3,
         length = 0.03, col = colours[[f]])
  lines(d$bytes, d$mbs, type = "b", pch = 19, lty = lty, col = colours[[f]])
}
legend("bottomright", legend = unlist(series), col = colours[names(series)],
       lty = c(2, 2, 2, 1, 1), pch = 19, bty = "n")
invisible(dev.off())
