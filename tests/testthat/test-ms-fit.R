# MS and MSr fits of real and simulated data from k-means starts through the family
# objects: the log-likelihood never falls, the parameters stay finite and the
# partition recovers the known groups.

ms_ari <- function(a, b) {
  tab <- table(a, b); c2 <- function(m) sum(m * (m - 1) / 2)
  ex <- c2(rowSums(tab)) * c2(colSums(tab)) / c2(sum(tab))
  (c2(tab) - ex) / ((c2(rowSums(tab)) + c2(colSums(tab))) / 2 - ex)
}

# identity = TRUE starts every orientation at the identity, with locations and scales
# from the unrotated cluster means and variances.
ms_fit_from_kmeans <- function(family, x, G, max_iter, identity = FALSE) {
  set.seed(1)
  km <- stats::kmeans(x, G, nstart = 10)$cluster
  z <- diag(G)[km, , drop = FALSE]
  par <- family$start(x, z)
  if (identity) {
    for (g in seq_len(G)) {
      cmp <- par$comp[[g]]
      lam <- cmp$lambda[1]
      ew <- besselK(cmp$omega[1], abs(lam + 1)) / besselK(cmp$omega[1], abs(lam))
      xg <- x[km == g, , drop = FALSE]
      cmp$gamma <- diag(ncol(x))
      cmp$mu <- colMeans(xg)
      cmp$phi <- apply(xg, 2, function(v) mean((v - mean(v))^2)) / ew
      par$comp[[g]] <- cmp
    }
  }
  fit <- family$fit(x, par, integer(nrow(x)), 1L, max_iter, 1e-6)
  fit$classification <- max.col(family$posterior(x, fit$params), ties.method = "first")
  fit
}

# Per cluster: rotated coordinates y_j = mu_j + alpha_j W_j + sqrt(phi_j W_j) N(0, 1) with
# W_j ~ Gamma(2, 2), skewed and differently scaled, then turned by the angle theta.
ms_sim <- function(n, mu, alpha, phi, theta) {
  W <- matrix(stats::rgamma(2 * n, 2, 2), n)
  Y <- sweep(sweep(W, 2, alpha, "*"), 2, mu, "+") +
    sqrt(sweep(W, 2, phi, "*")) * matrix(stats::rnorm(2 * n), n)
  Y %*% matrix(c(cos(theta), sin(theta), -sin(theta), cos(theta)), 2)
}

test_that("start values: orthogonal orientations, rotated means and variances, default pairs", {
  x <- as.matrix(iris[, 1:4])
  z <- diag(3)[as.integer(iris$Species), ]
  for (fam in list(Korvat:::.korvat_family_MS(), Korvat:::.korvat_family_MSr())) {
    par <- fam$start(x, z)
    expect_equal(par$pi, rep(1 / 3, 3))
    lam <- if (fam$name == "MS") -0.5 else 1
    ew <- besselK(1, abs(lam + 1)) / besselK(1, abs(lam))
    for (g in 1:3) {
      cmp <- par$comp[[g]]
      xg <- x[z[, g] == 1, ]
      expect_equal(crossprod(cmp$gamma), diag(4), tolerance = 1e-12)
      expect_true(all(diag(cmp$gamma) >= 0))
      expect_equal(cmp$mu, as.double(cmp$gamma %*% colMeans(xg)))
      S <- crossprod(sweep(xg, 2, colMeans(xg))) / nrow(xg)
      expect_equal(cmp$phi * ew, diag(cmp$gamma %*% S %*% t(cmp$gamma)))
      expect_identical(cmp$alpha, rep(0, 4))
      expect_identical(cmp$omega, rep(1, 4))
      expect_identical(cmp$lambda, rep(lam, 4))
    }
    expect_identical(fam$npar(4, 3), 2 + 3 * (20 + 6))
  }
})

test_that("iris and a simulated skewed set: rising trace, finite parameters, groups found", {
  set.seed(42)
  sim <- rbind(ms_sim(150, c(0, 0), c(2, -1), c(4, 0.2), 0.5),
               ms_sim(100, c(6, 5), c(-1.5, 0.5), c(0.3, 3), -0.8),
               ms_sim(120, c(-4, 6), c(0.5, 1.5), c(1, 1), 1.2))
  # ari: the least agreement expected from (eigenvector, identity) starts; from the identity
  # the iris fits separate setosa but mix the other two species more than k-means does.
  sets <- list(iris = list(x = as.matrix(iris[, 1:4]), truth = iris$Species, ari = c(0.7, 0.55)),
               sim = list(x = sim, truth = rep(1:3, c(150, 100, 120)), ari = c(0.95, 0.95)))
  for (nm in names(sets)) {
    s <- sets[[nm]]
    for (fam in list(Korvat:::.korvat_family_MS(), Korvat:::.korvat_family_MSr()))
    for (identity in c(FALSE, TRUE)) {
      fit <- ms_fit_from_kmeans(fam, s$x, 3, max_iter = 60, identity = identity)
      info <- paste(nm, fam$name, if (identity) "identity start" else "eigenvector start")
      expect_identical(fit$iterations, 60L, info = info)
      expect_identical(length(fit$trace), 60L, info = info)
      expect_true(all(diff(fit$trace) >= 0), info = info)
      expect_true(all(is.finite(unlist(fit$params))), info = info)
      expect_gt(ms_ari(fit$classification, s$truth), s$ari[1 + identity], label = info)
      if (fam$name == "MSr")
        expect_true(all(unlist(lapply(fit$params$comp, `[[`, "lambda")) >= 1), info = info)
    }
  }
})
