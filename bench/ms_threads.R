# Thread scaling of one MS, MSr and blended fit (the family object's fit, no starts or
# posterior): seconds per EM iteration and speed-up against one thread, n = 1e5, p = 10,
# G = 3, with the load average of the machine before each family.  The log-likelihoods
# of every thread count must be equal.
# Usage: Rscript bench/ms_threads.R [Rlib] [n] [iterations] [families] [threads...]
#   e.g. Rscript bench/ms_threads.R build/Rlib 100000 4 MS,MSr,blended 1 4 8
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) > 0) args[1] else "build/Rlib"
.libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages(library(Korvat))
n <- if (length(args) > 1) as.integer(args[2]) else 100000L
it <- if (length(args) > 2) as.integer(args[3]) else 4L
families <- if (length(args) > 3) strsplit(args[4], ",")[[1]] else c("MS", "MSr", "blended")
threads <- if (length(args) > 4) as.integer(args[5:length(args)]) else c(1L, 4L, 8L)
p <- 10L; G <- 3L
set.seed(1)
x <- rnorm(n * p)
dim(x) <- c(n, p)
cl <- rep_len(seq_len(G), n)
for (j in seq_len(p)) x[, j] <- x[, j] + 2 * ((cl + j) %% G) + 0.3 * rexp(n)
for (name in families) {
  cat(sprintf("load: %s\n", trimws(system("uptime", intern = TRUE))))
  fam <- get(paste0(".korvat_family_", name), envir = asNamespace("Korvat"))()
  params <- fam$start(x, Korvat:::.korvat_onehot(cl, G), 1L)
  base <- NA
  for (t in threads) {
    tm <- system.time(f <- fam$fit(x, params, integer(n), 1L, it, 1e-300,
                                   threads = t))[["elapsed"]]
    if (is.na(base)) base <- tm
    k <- f$iterations
    cat(sprintf("%-7s n=%d p=%d G=%d threads %2d: %.3f s per iteration (%.2f us per obs per comp), speed-up %.2f, %d iterations, loglik %.15g\n",
                name, n, p, G, t, tm / k, tm / k / n / G * 1e6, base / tm, k, f$loglik))
  }
}
