# Microseconds per observation per component per EM iteration of every Korvat family
# beside a Gaussian mixture peer's full-covariance EM iteration (mclust's me, model
# "VVV"), measured in the same run on the same data from the same starting partition.
#
#   Rscript bench/compare.R [lib] [n] [G] [reps]
#
# lib: the library folder holding the installed Korvat (default build/Rlib); n = 10000,
# G = 3 and the best of reps = 3 timings by default.  Data: G clusters along the
# diagonal (cluster i mod G centred at 3 (i mod G) in every coordinate, standard normal
# noise, Exp(1) added to the first variable), seed 42; start: the true partition.  Each
# family runs a few EM iterations from its own start (its driver with a tolerance no
# Aitken value can meet); mclust's me runs the same number (tolerance 0) from the same
# partition.  The ratio column is the family's time over mclust's.  One thread; times
# are indicative (shared machines are noisy), ratios from one run are the figures to
# compare.
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) >= 1) args[1] else "build/Rlib"
n <- if (length(args) >= 2) as.integer(args[2]) else 10000L
G <- if (length(args) >= 3) as.integer(args[3]) else 3L
reps <- if (length(args) >= 4) as.integer(args[4]) else 3L

suppressPackageStartupMessages({
  library(Korvat, lib.loc = lib)
  library(mclust)
})

diagonal_clusters <- function(n, p, G) {
  set.seed(42)
  g <- (seq_len(n) - 1L) %% G
  x <- matrix(rnorm(n * p), n, p) + 3 * g
  x[, 1] <- x[, 1] + rexp(n)
  list(x = x, z = outer(g, 0:(G - 1), "==") * 1)
}

# Best of reps wall-clock seconds of f().
best_time <- function(f, reps) {
  min(vapply(seq_len(reps), function(r) {
    gc(FALSE)
    unname(system.time(f())["elapsed"])
  }, numeric(1)))
}

family <- function(name) get(paste0(".korvat_family_", name), envir = asNamespace("Korvat"))()

# Seconds per EM iteration of a family from its start (iterations counted from the trace).
family_seconds <- function(name, x, z, iterations, reps) {
  fam <- family(name)
  q <- if (name == "FA") min(2L, ncol(x) - 1L) else NULL
  start <- fam$start(x, z, q)
  done <- NA_integer_
  t <- best_time(function() {
    fit <- fam$fit(x, start, integer(nrow(x)), 1L, iterations, -1)
    done <<- fit$iterations
  }, reps)
  t / done
}

mclust_seconds <- function(x, z, iterations, reps) {
  done <- NA_integer_
  t <- best_time(function() {
    fit <- me(data = x, modelName = "VVV", z = z,
              control = emControl(itmax = c(iterations, iterations), tol = c(0, 0)))
    done <<- abs(attr(fit, "info")[["iterations"]])  # negative: stopped by the limit
  }, reps)
  t / done
}

families <- c("GH", "FA", "MS", "MSr", "blended")
iterations <- 4L
rows <- list()
for (p in c(2L, 5L, 10L)) {
  d <- diagonal_clusters(n, p, G)
  peer <- mclust_seconds(d$x, d$z, iterations, reps)
  unit <- 1e6 / (n * G)
  for (name in families) {
    s <- family_seconds(name, d$x, d$z, iterations, reps)
    rows[[length(rows) + 1L]] <- data.frame(p = p, family = name, us = s * unit,
                                            mclust_us = peer * unit, ratio = s / peer)
  }
}
tab <- do.call(rbind, rows)
cat(sprintf("n = %d, G = %d, %d iterations, best of %d; microseconds per observation per\n",
            n, G, iterations, reps))
cat("component per EM iteration; ratio = family / mclust VVV (same run, data, start)\n")
print(format(tab, digits = 3), row.names = FALSE)
