# GH fits of iris (G = 3) and faithful (G = 2) from k-means starts: how the EM run ended,
# how the trace moved and how well the classes agree with the species.
# Usage: Rscript bench/gh_fits.R [Rlib folder] [max_iter] [tol]
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) > 0) args[1] else "build/Rlib"
max_iter <- if (length(args) > 1) as.integer(args[2]) else 1000L
tol <- if (length(args) > 2) as.double(args[3]) else 1e-6
.libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages(library(Korvat))
fam <- Korvat:::.korvat_family_GH()
report <- function(name, x, G, truth = NULL) {
  set.seed(1)
  z <- Korvat:::.korvat_kmeans_start(x, G, 10)
  t0 <- proc.time()[["elapsed"]]
  f <- fam$fit(x, fam$start(x, z), integer(nrow(x)), 1L, max_iter, tol)
  el <- proc.time()[["elapsed"]] - t0
  d <- diff(f$trace)
  falls <- which(d < 0)
  cl <- max.col(fam$posterior(x, f$params), ties.method = "first")
  k <- length(f$trace)
  cat(sprintf("%-8s G=%d iterations=%d stopped_by=%s loglik=%.6f moved_last10=%.3g falls=%d%s %s pi_sum-1=%.1e finite=%s time=%.2fs\n",
              name, G, f$iterations, if (f$converged) "Aitken" else "limit", f$loglik,
              if (k > 10) f$trace[k] - f$trace[k - 10] else NA, length(falls),
              if (length(falls)) sprintf(" (largest %.3g at iteration %d)", -min(d), which.min(d) + 1) else "",
              if (is.null(truth)) "" else sprintf("ARI=%.4f", ari(cl, truth)),
              sum(f$params$pi) - 1,
              all(is.finite(unlist(f$params))), el))
  cat("          (omega, lambda):", paste(sprintf("(%.4g, %.4g)", sapply(f$params$comp, `[[`, "omega"),
                                         sapply(f$params$comp, `[[`, "lambda")), collapse = " "), "\n")
  if (!is.null(truth)) print(table(class = cl, species = truth))
}
report("iris", as.matrix(iris[, 1:4]), 3L, iris$Species)
report("faithful", as.matrix(faithful), 2L)
