# Peak resident memory of a fresh R process while it fetches one str of
# 256 MiB, above its baseline just before the fetch.
#   Rscript peak_memory.R <results file> <python>
args <- commandArgs(trailingOnly = TRUE)
out <- args[1]; python <- args[2]
suppressPackageStartupMessages(library(Tarnvel))

status_kib <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"),
               value = TRUE)
  as.numeric(sub("^[^:]+:\\s*([0-9]+) kB$", "\\1", line))
}

size <- 2^28
py_set_default_exec(python)
py_exec_code(sprintf("v = 'x' * %.0f", size))
invisible(gc())
baseline <- status_kib("VmRSS")
peak_before <- status_kib("VmHWM")
value <- py_get_var("v")
peak <- status_kib("VmHWM")
stopifnot(nchar(value, type = "bytes") == size)
py_close()
cat(sprintf("memory\tbaseline\t%.0f\t%.0f\t%.0f\t%.0f\t1\n", size,
            baseline * 1024, peak_before * 1024, peak * 1024),
    file = out, append = TRUE)
