# Memory of one family fit alone (the family object's fit, after its start): the peak
# resident set of the fit over the resident set of the process just before it, as a
# multiple of the data (n x p doubles), p = 10, G = 3, 3 iterations.  The peak is reset
# before the fit through /proc/self/clear_refs (Linux).  Run it with glibc's
#   MALLOC_MMAP_THRESHOLD_=65536 MALLOC_TRIM_THRESHOLD_=0
# in the environment: otherwise the fit reuses pages that the start freed and that the
# process still holds, and its own memory does not show.
# Usage: MALLOC_MMAP_THRESHOLD_=65536 MALLOC_TRIM_THRESHOLD_=0 \
#          Rscript bench/fit_memory.R [Rlib] [family] [n] [threads]
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) > 0) args[1] else "build/Rlib"
.libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages(library(Korvat))
name <- if (length(args) > 1) args[2] else "MS"
n <- if (length(args) > 2) as.integer(args[3]) else 100000L
threads <- if (length(args) > 3) as.integer(args[4]) else 1L
p <- 10L; G <- 3L
set.seed(1)
x <- rnorm(n * p)
dim(x) <- c(n, p)
cl <- rep_len(seq_len(G), n)
for (j in seq_len(p)) x[, j] <- x[, j] + 4 * ((cl + j) %% G)
fam <- get(paste0(".korvat_family_", name), envir = asNamespace("Korvat"))()
params <- fam$start(x, Korvat:::.korvat_onehot(cl, G), 1L)
rm(cl)
invisible(gc())
status_kb <- function(key) {
  s <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", s[startsWith(s, key)]))
}
before <- status_kb("VmRSS:")
cat("5", file = "/proc/self/clear_refs")
f <- fam$fit(x, params, integer(n), 1L, 3L, 1e-300, threads = threads)
extra <- status_kb("VmHWM:") - before
cat(sprintf("%-7s n=%d p=%d G=%d threads %d: fit peak %.0f kB over the process = %.2f x the data (%d iterations)\n",
            name, n, p, G, threads, extra, extra / (n * p * 8 / 1024), f$iterations))
