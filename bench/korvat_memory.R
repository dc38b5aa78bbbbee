# Memory of one fit through korvat(): run once as "baseline" (the process builds and
# holds the data only) and once as "fit" (the same, then korvat() with one start); the
# difference of the peak resident set sizes (/usr/bin/time -v) is the fit's extra
# memory.  bench/korvat_memory.sh runs both and prints it as a multiple of the data.
# Usage: Rscript bench/korvat_memory.R lib mode family n p G max_iter [threads]
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(normalizePath(args[1]), .libPaths()))
suppressPackageStartupMessages(library(Korvat))
mode <- args[2]; family <- args[3]
n <- as.integer(args[4]); p <- as.integer(args[5]); G <- as.integer(args[6])
max_iter <- as.integer(args[7])
threads <- if (length(args) > 7) as.integer(args[8]) else 1L
# G groups with well separated means, built in place (no second n x p table)
set.seed(1)
x <- rnorm(n * p)
dim(x) <- c(n, p)
cl <- rep_len(seq_len(G), n)
for (j in seq_len(p)) x[, j] <- x[, j] + 4 * ((cl + j) %% G)
rm(cl)
invisible(gc())
if (mode == "fit") {
  extra <- if ("threads" %in% names(formals(korvat))) list(threads = threads) else list()
  t0 <- proc.time()[["elapsed"]]
  f <- do.call(korvat, c(list(x, G = G, family = family, q = 2, start = "kmeans",
                              nstart = 1, max_iter = max_iter, seed = 1), extra))
  cat(sprintf("%s n=%d p=%d G=%d: %d iterations, loglik %.6g, %.1f s\n", family, n, p, G,
              f$iterations, f$loglik, proc.time()[["elapsed"]] - t0))
}
