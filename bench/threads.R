# Thread scaling of one GH fit (the family object's fit, no starts or posterior):
# seconds per EM iteration and speed-up against one thread, n = 1e5, p = 10, G = 3.
# Usage: Rscript bench/threads.R [Rlib] [n] [iterations] [threads...]
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) > 0) args[1] else "build/Rlib"
.libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages(library(Korvat))
n <- if (length(args) > 1) as.integer(args[2]) else 100000L
it <- if (length(args) > 2) as.integer(args[3]) else 20L
threads <- if (length(args) > 3) as.integer(args[4:length(args)]) else c(1L, 2L, 4L, 8L, 12L)
p <- 10L; G <- 3L
set.seed(1)
x <- rnorm(n * p)
dim(x) <- c(n, p)
cl <- rep_len(seq_len(G), n)
for (j in seq_len(p)) x[, j] <- x[, j] + 2 * ((cl + j) %% G) + 0.3 * rexp(n)
fam <- Korvat:::.korvat_family_GH()
params <- fam$start(x, Korvat:::.korvat_onehot(cl, G))
base <- NA
for (t in threads) {
  tm <- system.time(f <- fam$fit(x, params, integer(n), 1L, it, 1e-300, threads = t))[["elapsed"]]
  if (is.na(base)) base <- tm
  cat(sprintf("GH n=%d p=%d G=%d threads %2d: %.4f s per iteration (%.3f us per obs per comp), speed-up %.2f, loglik %.12g\n",
              n, p, G, t, tm / it, tm / it / n / G * 1e6, base / tm, f$loglik))
}
