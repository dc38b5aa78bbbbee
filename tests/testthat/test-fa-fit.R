# FA family object: starting values, parameter count, fits from k-means starts on real
# and simulated data, posterior on new data.

fa_family <- function() Korvat:::.korvat_family_FA()

# Adjusted Rand index from the contingency table of two labelings.
ari_inline <- function(a, b) {
  tab <- table(a, b)
  c2 <- function(v) sum(v * (v - 1) / 2)
  s <- c2(tab); sa <- c2(rowSums(tab)); sb <- c2(colSums(tab)); e <- sa * sb / c2(length(a))
  (s - e) / ((sa + sb) / 2 - e)
}

kmeans_z <- function(x, G, seed) {
  set.seed(seed)
  cl <- kmeans(x, G, nstart = 10)$cluster
  z <- matrix(0, nrow(x), G)
  z[cbind(seq_along(cl), cl)] <- 1
  z
}

# Two or three groups, each x = m_g + L_g u + e with q_true factors.
simulate_groups <- function(seed, n_per, p, q_true, G) {
  set.seed(seed)
  g <- rep(seq_len(G), each = n_per)
  centres <- lapply(seq_len(G), function(k) 3.5 * (k - 1) * rep(c(1, -1), length.out = p))
  L <- lapply(seq_len(G), function(k) matrix(runif(p * q_true, -1.5, 1.5), p, q_true))
  x <- t(sapply(g, function(k) centres[[k]] + L[[k]] %*% rnorm(q_true) + rnorm(p, sd = 0.4)))
  list(x = x, g = g)
}

test_that("starting values have factor structure and the documented shapes", {
  x <- as.matrix(swiss)
  z <- kmeans_z(x, 2, 1)
  st <- fa_family()$start(x, z, 2)
  expect_equal(st$pi, colMeans(z))
  for (cmp in st$comp) {
    expect_named(cmp, c("mu", "alpha", "sigma", "omega", "lambda", "loadings", "psi"))
    expect_equal(dim(cmp$loadings), c(6L, 2L))
    expect_length(cmp$psi, 6L)
    expect_true(all(cmp$psi > 0))
    expect_equal(cmp$sigma, cmp$loadings %*% t(cmp$loadings) + diag(cmp$psi))
    expect_identical(cmp$alpha, rep(0, 6))
  }
  # the leading eigenvector direction of a cluster's covariance is carried by the loadings
  w <- z[, 1]
  C <- crossprod(sweep(x, 2, colSums(w * x) / sum(w)) * sqrt(w)) / sum(w)
  v1 <- eigen(C, symmetric = TRUE)$vectors[, 1]
  l1 <- st$comp[[1]]$loadings[, 1]
  expect_equal(abs(sum(v1 * l1 / sqrt(sum(l1^2)))), 1, tolerance = 1e-12)
})

test_that("the parameter count takes the loadings up to rotation", {
  npar <- fa_family()$npar
  expect_equal(npar(6, 1, 1), 3 * 6 + 2 + 6)
  expect_equal(npar(6, 2, 2), 1 + 2 * (3 * 6 + 2 + 12 - 1))
  expect_equal(npar(10, 3, 3), 2 + 3 * (3 * 10 + 2 + 30 - 3))
})

test_that("fits of swiss from k-means starts rise, stay finite and stop", {
  x <- as.matrix(swiss)
  fam <- fa_family()
  for (q in 1:2) {
    st <- fam$start(x, kmeans_z(x, 2, 2), q)
    fit <- fam$fit(x, st, integer(nrow(x)), 1L, 200L, 1e-6)
    expect_gt(fit$iterations, 0)
    expect_true(all(is.finite(fit$trace)))
    expect_true(all(diff(fit$trace) >= -1e-8 * abs(fit$trace[-1])), info = paste("q =", q))
    expect_equal(sum(fit$params$pi), 1, tolerance = 1e-12)
    for (cmp in fit$params$comp) {
      expect_true(all(is.finite(unlist(cmp))))
      expect_true(all(cmp$psi >= 0))
      expect_equal(cmp$sigma, cmp$loadings %*% t(cmp$loadings) + diag(cmp$psi),
                   tolerance = 1e-12)
    }
    expect_equal(fit$loglik, fit$trace[length(fit$trace)])
    expect_equal(fit$iterations, length(fit$trace))
    if (fit$iterations < 200) expect_true(fit$converged)
    z <- fam$posterior(x, fit$params)
    expect_equal(dim(z), c(nrow(x), 2L))
    expect_equal(rowSums(z), rep(1, nrow(x)), tolerance = 1e-14)
  }
})

test_that("a simulated factor-structured mixture is recovered, also on held-out data", {
  s <- simulate_groups(7, 130, 8, 2, 3)
  train <- rep(seq_len(130) <= 100, 3)
  x <- s$x[train, ]
  fam <- fa_family()
  st <- fam$start(x, kmeans_z(x, 3, 3), 2)
  fit <- fam$fit(x, st, integer(nrow(x)), 1L, 300L, 1e-8)
  expect_true(all(is.finite(fit$trace)))
  expect_true(all(diff(fit$trace) >= -1e-8 * abs(fit$trace[-1])))
  expect_gt(ari_inline(max.col(fam$posterior(x, fit$params)), s$g[train]), 0.95)
  expect_gt(ari_inline(max.col(fam$posterior(s$x[!train, ], fit$params)), s$g[!train]), 0.9)
})

test_that("the posterior routine writes nothing for bad sizes", {
  res <- .C("posteriorFA", mu = 0, alpha = 0, sigma = 1, ol = c(1, 1), n = 0L, p = 1L,
            G = 1L, pi = 1, x = double(0), z = c(-1, -1), PACKAGE = "Korvat")
  expect_identical(res$z, c(-1, -1))
  res <- .C("posteriorFA", mu = 0, alpha = 0, sigma = 1, ol = c(1, 1), n = 2L, p = 1L,
            G = 0L, pi = 1, x = c(0, 1), z = c(-1, -1), PACKAGE = "Korvat")
  expect_identical(res$z, c(-1, -1))
})
