# Fit control benchmarks: EM iterations and seconds to reach a reference log-likelihood
# (20 000 plain EM iterations from the same start, tests/reference) less 1e-3, plain
# against accelerated EM, from the same start; and korvat() at its defaults.
# Run from the package root with the package installed:
#   Rscript bench/converge.R build/Rlib [reach|defaults|large] [case pattern (reach)]
#   Rscript bench/converge.R build/Rlib defaults [GH|all] [cores] [data set pattern]
# "refused": the share of accelerated steps whose point was not kept.
args <- commandArgs(trailingOnly = TRUE)
library(Korvat, lib.loc = if (length(args)) args[1] else NULL)
what <- if (length(args) > 1L) args[2] else "reach"
source("tests/testthat/helper-converge.R")
ns <- asNamespace("Korvat")

# Iterations (first trace entry at or above target) and seconds of one fit run until
# it gets there or reaches `limit`; accepted and refused accelerated steps.
reach <- function(cs, accelerate, target, limit = 20000L) {
  fam <- ns$.korvat_family_entry(cs$family, NULL)
  x <- unname(cs$x)
  p0 <- fam$start(x, ns$.korvat_onehot(cs$start, cs$G), cs$q)
  ctl <- ns$.korvat_control(limit, 1e-8, accelerate, 2L, FALSE)
  ctl$loglik_shift <- ns$.korvat_standard_shift(x)
  run <- ns$.korvat_new_run(fam, cs$G, cs$q, "start", p0, sqrt(mean(apply(x, 2L, var))))
  t0 <- proc.time()[["elapsed"]]
  run <- ns$.korvat_em(run, fam, x, integer(nrow(x)), 1L, ctl, limit, accelerate = accelerate,
                       stop_rule = FALSE, target = target)
  secs <- proc.time()[["elapsed"]] - t0
  j <- which(run$trace >= target)[1L]
  c(iterations = if (is.na(j)) NA else run$trace_it[j], seconds = secs,
    loglik = run$loglik, accepted = run$accepted, refused = run$refused)
}

if (what == "reach") {
  ref <- utils::read.delim("tests/reference/converge_reference.txt", stringsAsFactors = FALSE)
  cat(sprintf("%-18s %9s %9s %8s %8s %8s %7s %9s\n", "case", "plain it", "acc it", "ratio",
              "plain s", "acc s", "ratio", "refused"))
  for (cs in converge_cases()) {
    if (length(args) > 2L && !grepl(args[3], cs$name)) next
    target <- ref$loglik[ref$case == cs$name] - 1e-3
    a <- reach(cs, FALSE, target)
    b <- reach(cs, TRUE, target)
    cat(sprintf("%-18s %9s %9s %8.1f %8.2f %8.2f %7.1f %8.0f%%\n", cs$name, a[["iterations"]],
                b[["iterations"]], a[["iterations"]] / b[["iterations"]], a[["seconds"]],
                b[["seconds"]], a[["seconds"]] / b[["seconds"]],
                100 * b[["refused"]] / max(1, b[["accepted"]] + b[["refused"]])))
  }
}

# The five data sets of the defaults runs: faithful, iris, banknote and diabetes (the
# last two from mclust, when installed) and a simulated n = 20 000, p = 3 set with four
# skewed groups (normal variance-mean mixtures, gamma mixing).
simulated_set <- function() {
  set.seed(2024)
  n <- 20000L
  g <- sample.int(4L, n, replace = TRUE, prob = c(0.4, 0.3, 0.2, 0.1))
  mus <- rbind(c(0, 0, 0), c(4, 0, 1), c(0, 4, -1), c(3, 3, 4))
  al <- rbind(c(1.5, 0, 0), c(0, 1.5, 0), c(-1, 0, 1), c(0, -1, -1))
  w <- rgamma(n, 2, 2)
  list(x = mus[g, ] + w * al[g, ] + sqrt(w) * matrix(rnorm(3 * n), n, 3), g = g)
}

if (what == "defaults") {
  # Rscript bench/converge.R <Rlib> defaults [GH|all] [cores] [data set pattern]
  # "GH": korvat(x) as a new user calls it (family "GH", G = 1:5); "all": every family.
  family <- if (length(args) > 2L) args[3] else "GH"
  cores <- if (length(args) > 3L) as.integer(args[4]) else 1L
  sets <- list(faithful = as.matrix(datasets::faithful), iris = as.matrix(datasets::iris[, 1:4]))
  e <- new.env()
  if (requireNamespace("mclust", quietly = TRUE)) {
    utils::data("banknote", package = "mclust", envir = e)
    utils::data("diabetes", package = "mclust", envir = e)
    sets$banknote <- as.matrix(e$banknote[, -1])
    sets$diabetes <- as.matrix(e$diabetes[, -1])
  }
  sets$simulated <- simulated_set()$x
  if (length(args) > 4L) sets <- sets[grepl(args[5], names(sets))]
  all <- NULL
  for (nm in names(sets)) {
    t0 <- proc.time()[["elapsed"]]
    fit <- tryCatch(suppressWarnings(korvat(sets[[nm]], G = 1:5, family = family, seed = 1,
                                            verbose = FALSE, cores = cores)),
                    korvat_no_model = function(e) e)
    secs <- proc.time()[["elapsed"]] - t0
    sel <- fit$selection
    sel$data <- nm
    all <- rbind(all, sel[, c("data", "family", "G", "q", "loglik", "iterations", "starts",
                              "status")])
    chosen <- if (inherits(fit, "korvat")) sprintf("%s G = %d", fit$family, fit$G) else "none"
    cat(sprintf("%-9s %7.1f s  selected %s\n", nm, secs, chosen))
    print(table(sel$status))
  }
  cat("all data sets:\n")
  print(table(all$status))
  cat(sprintf("converged: %.1f%% of %d candidates (%.1f%% of the %d usable fits)\n",
              100 * mean(all$status == "converged"), nrow(all),
              100 * mean(all$status[all$status %in% c("converged", "stalled", "iteration limit")] == "converged"),
              sum(all$status %in% c("converged", "stalled", "iteration limit"))))
  if (any(all$status != "converged")) print(all[all$status != "converged", ], row.names = FALSE)
}

if (what == "large") {
  sim <- simulated_set()
  x <- sim$x
  g <- sim$g
  t0 <- proc.time()[["elapsed"]]
  fit <- suppressWarnings(korvat(x, G = 1:6, seed = 1, verbose = FALSE))
  secs <- proc.time()[["elapsed"]] - t0
  cat(sprintf("n = 20000 GH G = 1:6: %.1f s, selected G = %d, ARI %.3f\n", secs, fit$G,
              ari(fit$classification, g)))
  print(fit$selection[, c("G", "loglik", "BIC", "iterations", "status")], row.names = FALSE)
}
