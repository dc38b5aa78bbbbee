# Large-n benchmarks of korvat().
#   Rscript bench/large_n.R lib iter  [n] [threads...]   wall time per EM iteration of a GH
#       fit (p = 5, G = 3) from korvat(), on each thread count: the difference of two runs
#       of max_iter = 3 and 13 iterations, divided by 10 (starts and posterior cancel);
#   Rscript bench/large_n.R lib converge [n] [threads] [max_iter]   one GH fit to
#       convergence (tol 1e-6) from korvat(): time, iterations (run under /usr/bin/time -v
#       for the peak memory; bench/large_n.sh does);
#   Rscript bench/large_n.R lib select [n] [workers] [max_iter]   model selection G = 1:6
#       (GH) under plan(sequential) and plan(multisession, workers): times, and whether
#       the two selection tables and parameters are identical.
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(normalizePath(args[1]), .libPaths()))
suppressPackageStartupMessages(library(Korvat))
what <- args[2]
num <- function(k, default) if (length(args) >= k) as.numeric(args[k]) else default

# Three groups in p = 5 with different spreads and some skewness, built column by column.
make_data <- function(n, p = 5L, G = 3L) {
  set.seed(42)
  cl <- rep_len(seq_len(G), n)
  x <- rnorm(n * p)
  dim(x) <- c(n, p)
  w <- rexp(n)  # a common mixing variable: heavier tails and skewness
  for (j in seq_len(p)) x[, j] <- 3 * ((cl + j) %% G) + sqrt(w) * x[, j] * (1 + 0.3 * cl) + 0.5 * w
  x
}

elapsed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  force(expr)
  proc.time()[["elapsed"]] - t0
}

if (what == "iter") {
  n <- num(3, 1e6)
  threads <- if (length(args) >= 4) as.integer(args[4:length(args)]) else c(1L, 4L, 8L)
  x <- make_data(n)
  run <- function(it, t) korvat(x, G = 3, family = "GH", nstart = 1, max_iter = it, tol = 1e-300,
                                seed = 1, threads = t)
  base <- NULL
  for (t in threads) {
    a <- elapsed(fa <- run(3, t))
    b <- elapsed(fb <- run(13, t))
    per <- (b - a) / 10
    if (is.null(base)) base <- per
    cat(sprintf("GH n=%d p=5 G=3 threads=%2d: %.3f s per iteration (%.3f us per obs per comp), speed-up %.2f; loglik after 13: %.10g\n",
                n, t, per, per / n / 3 * 1e6, base / per, fb$loglik))
  }
} else if (what == "converge") {
  n <- num(3, 1e6); t <- as.integer(num(4, 8)); it <- as.integer(num(5, 500))
  x <- make_data(n)
  s <- elapsed(f <- korvat(x, G = 3, family = "GH", nstart = 1, max_iter = it, tol = 1e-6,
                           seed = 1, threads = t))
  cat(sprintf("GH n=%d p=5 G=3 threads=%d: %d iterations, converged %s, %.1f s (%.3f s per iteration), loglik %.10g\n",
              n, t, f$iterations, f$converged, s, s / f$iterations, f$loglik))
} else if (what == "select") {
  n <- num(3, 1e5); workers <- as.integer(num(4, 4)); it <- as.integer(num(5, 100))
  x <- make_data(n)
  sel <- function() korvat(x, G = 1:6, family = "GH", nstart = 1, max_iter = it, seed = 1)
  future::plan(future::sequential)
  s1 <- elapsed(a <- sel())
  future::plan(future::multisession, workers = workers)
  s2 <- elapsed(b <- sel())
  future::plan(future::sequential)
  cat(sprintf("selection G=1:6 GH n=%d p=5 max_iter=%d: sequential %.1f s, multisession(%d) %.1f s, ratio %.2f; identical table %s, parameters %s; selected G=%d\n",
              n, it, s1, workers, s2, s1 / s2, identical(a$selection, b$selection),
              identical(a$parameters, b$parameters), a$G))
  print(a$selection[, c("G", "loglik", "BIC", "iterations", "converged")], digits = 8)
}
