# The multiple-scaled EM iterations (MS, MSr, blended) never lower the log-likelihood
# beyond rounding, on real data from k-means starts, from a state whose scales are
# collapsing, and from the parameters that generated a simulated sample; the
# per-dimension scales never fall below the floor of 1e-05.

# sum_i log sum_g pi_g prod_j f_j(y_ij), y_i = Gamma_g x_i, with f_j the univariate
# generalized hyperbolic density of the rotated coordinate, written out from its formula
# with R's own Bessel function (log K_nu(s) = log(e^s K_nu(s)) - s).
ms_loglik_reference <- function(x, params) {
  logK <- function(s, nu) log(besselK(s, abs(nu), expon.scaled = TRUE)) - s
  comp_ld <- sapply(seq_along(params$pi), function(g) {
    cm <- params$comp[[g]]
    y <- x %*% t(cm$gamma)
    out <- log(params$pi[g])
    for (j in seq_len(ncol(x))) {
      om <- cm$omega[j]; la <- cm$lambda[j]; ph <- cm$phi[j]; al <- cm$alpha[j]
      d <- y[, j] - cm$mu[j]
      b <- om + d^2 / ph; A <- om + al^2 / ph
      out <- out + ((la - 0.5) / 2) * log(b / A) + logK(sqrt(b * A), la - 0.5) +
        d * al / ph - 0.5 * log(ph) - 0.5 * log(2 * pi) - logK(om, la)
    }
    out
  })
  m <- apply(comp_ld, 1, max)
  sum(m + log(rowSums(exp(comp_ld - m))))
}

ms_family <- function(name) switch(name, MS = Korvat:::.korvat_family_MS(),
                                   MSr = Korvat:::.korvat_family_MSr(),
                                   blended = Korvat:::.korvat_family_blended())

# The k-means start korvat(x, G, seed = 1) makes.
ms_kmeans_start <- function(fam, x, G) {
  part <- Korvat:::.korvat_with_seed(Korvat:::.korvat_G_seed(1, G),
                                     Korvat:::.korvat_partitions("kmeans", x, G, 5L, NULL))[[1]]
  fam$start(x, Korvat:::.korvat_onehot(part, G))
}

# Largest fall of a trace (and of its first entry from `start`), relative to the value.
ms_worst_fall <- function(trace, start = trace[1]) {
  tr <- c(start, trace)
  max(0, (tr[-length(tr)] - tr[-1]) / abs(tr[-length(tr)]))
}

ms_sets <- function() {
  sets <- list()
  e <- new.env(); utils::data("wine", package = "gclus", envir = e)
  sets$wine <- list(x = scale(as.matrix(e$wine[, -1])), G = 3L)
  e <- new.env(); utils::data("banknote", package = "mclust", envir = e)
  sets$banknote <- list(x = as.matrix(e$banknote[, -1]), G = 2L)
  sets$iris <- list(x = as.matrix(iris[, 1:4]), G = 3L)
  sets$sim <- list(x = skewed_sim()$x, G = 3L)
  sets
}

test_that("400 iterations from k-means starts never lower the log-likelihood", {
  sets <- ms_sets()
  for (nm in names(sets)) {
    s <- sets[[nm]]
    for (fname in c("MS", "MSr", "blended")) {
      fam <- ms_family(fname)
      fit <- fam$fit(s$x, ms_kmeans_start(fam, s$x, s$G), integer(nrow(s$x)), 1L, 400L, 1e-300)
      info <- paste(nm, fname)
      expect_true(all(is.finite(fit$trace)), info = info)
      expect_lte(ms_worst_fall(fit$trace), 1e-9, label = info)
      phi <- unlist(lapply(fit$params$comp, `[[`, "phi"))
      expect_true(all(phi >= 1e-05), info = info)
    }
  }
})

test_that("a state with collapsing scales: no fall from it, and scales at the floor", {
  lines <- readLines(test_path("fixtures", "ms-iris-collapsing.txt"))
  v <- lapply(strsplit(lines[!startsWith(lines, "#")], " "), as.numeric)
  p <- 4L
  params <- list(pi = v[[1]], comp = lapply(0:2, function(g) {
    b <- v[1 + 5 * g + 1:5]
    list(mu = b[[1]], alpha = b[[3]], phi = b[[2]], gamma = matrix(b[[5]], p),
         omega = b[[4]][c(TRUE, FALSE)], lambda = b[[4]][c(FALSE, TRUE)])
  }))
  x <- as.matrix(iris[, 1:4])
  expect_lt(min(unlist(lapply(params$comp, `[[`, "phi"))), 1e-10)
  start <- ms_loglik_reference(x, params)
  fit <- ms_family("MS")$fit(x, params, integer(150), 1L, 30L, 1e-300)
  expect_lte(ms_worst_fall(fit$trace, start), 1e-9)
  expect_equal(fit$loglik, ms_loglik_reference(x, fit$params), tolerance = 1e-9)
})

test_that("from the generating parameters MS stays at or above their log-likelihood", {
  sim <- skewed_sim()
  truth <- ms_loglik_reference(sim$x, sim$truth)
  fit <- ms_family("MS")$fit(sim$x, sim$truth, integer(nrow(sim$x)), 1L, 400L, 1e-300)
  expect_gte(min(fit$trace), truth - 1e-9 * abs(truth))
  expect_lte(ms_worst_fall(fit$trace, truth), 1e-9)
  one <- ms_family("MS")$fit(sim$x, sim$truth, integer(nrow(sim$x)), 1L, 1L, 1e-300)
  expect_equal(one$loglik, ms_loglik_reference(sim$x, one$params), tolerance = 1e-9)
})
