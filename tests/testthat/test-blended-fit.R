# Blended fits from k-means starts through the family object and through korvat():
# iris and a simulated set with skewed, differently scaled rotated coordinates.

blended <- Korvat:::.korvat_family_blended()

blended_fit <- function(x, G, max_iter, tol = 1e-6, seed = 1) {
  set.seed(seed)
  z <- Korvat:::.korvat_kmeans_start(x, G)
  list(fit = blended$fit(x, blended$start(x, z), integer(nrow(x)), 1L, max_iter, tol),
       kmeans = attr(z, "cluster"))
}

# Inverse Gaussian draws with mean 1 and shape omega (the GIG(-1/2, omega, omega) law).
rinvgauss1 <- function(n, omega) {
  v <- rnorm(n)^2
  y <- 1 + v / (2 * omega) - sqrt(4 * omega * v + v^2) / (2 * omega)
  ifelse(runif(n) <= 1 / (1 + y), y, 1 / y)
}

# Two groups, each a rotation of two normal-inverse-Gaussian coordinates with their own
# skewness, scale and concentration (skewed and differently scaled rotated coordinates).
skewed_set <- function(seed, n_per = 150) {
  set.seed(seed)
  rot <- function(t) matrix(c(cos(t), sin(t), -sin(t), cos(t)), 2)
  coord <- function(alpha, phi, omega) {
    w <- rinvgauss1(n_per, omega)
    alpha * w + sqrt(w * phi) * rnorm(n_per)
  }
  y1 <- cbind(coord(1.5, 1, 1), coord(0, 0.1, 2))
  y2 <- cbind(coord(0, 0.3, 2), coord(-2, 0.5, 1))
  list(x = rbind(y1 %*% rot(0.6), sweep(y2 %*% rot(-0.9), 2L, c(6, 3), "+")),
       k = rep(1:2, each = n_per))
}

# The skewed set of the multiple-scaled fits: per cluster y_j = mu_j + alpha_j W_j +
# sqrt(phi_j W_j) N(0, 1), W_j ~ Gamma(2, 2), turned by the angle theta.
gamma_mixed_set <- function() {
  one <- function(n, mu, alpha, phi, theta) {
    W <- matrix(stats::rgamma(2 * n, 2, 2), n)
    Y <- sweep(sweep(W, 2, alpha, "*"), 2, mu, "+") +
      sqrt(sweep(W, 2, phi, "*")) * matrix(stats::rnorm(2 * n), n)
    Y %*% matrix(c(cos(theta), sin(theta), -sin(theta), cos(theta)), 2)
  }
  set.seed(42)
  list(x = rbind(one(150, c(0, 0), c(2, -1), c(4, 0.2), 0.5),
                 one(100, c(6, 5), c(-1.5, 0.5), c(0.3, 3), -0.8),
                 one(120, c(-4, 6), c(0.5, 1.5), c(1, 1), 1.2)),
       k = rep(1:3, c(150, 100, 120)))
}

expect_sound_fit <- function(f, G, limit) {
  expect_true(all(is.finite(f$trace)))
  expect_gt(min(diff(f$trace)), -1e-8)                 # EM never lowers the likelihood
  for (cmp in f$params$comp) {
    expect_true(all(is.finite(unlist(cmp))))
    expect_equal(sum(cmp$blend), 1, tolerance = 1e-12)
    expect_gte(cmp$blend[2], 0.01)
    expect_equal(crossprod(cmp$gamma), diag(ncol(cmp$gamma)), tolerance = 1e-10)
  }
  expect_equal(sum(f$params$pi), 1, tolerance = 1e-12)
  expect_identical(f$iterations, length(f$trace))
  expect_lte(f$iterations, limit)
}

test_that("iris, G = 3: a rising trace and the species recovered", {
  x <- as.matrix(iris[, 1:4])
  r <- blended_fit(x, 3, 150L)
  expect_sound_fit(r$fit, 3, 150L)
  post <- blended$posterior(x, r$fit$params)
  expect_equal(rowSums(post), rep(1, 150), tolerance = 1e-12)
  expect_gt(ari(max.col(post), iris$Species), 0.8)
})

test_that("skewed rotated groups: the Aitken rule stops the fit and the groups are found", {
  # the likelihood keeps creeping up as the GH part's (omega, lambda) drift outwards,
  # so only a coarse tolerance ends this fit before the limit
  s <- skewed_set(1)
  r <- blended_fit(s$x, 2, 600L, tol = 0.5)
  expect_sound_fit(r$fit, 2, 600L)
  expect_true(r$fit$converged)
  expect_lt(r$fit$iterations, 600L)
  a <- ari(max.col(blended$posterior(s$x, r$fit$params)), s$k)
  expect_gt(a, 0.95)
  expect_gte(a, ari(r$kmeans, s$k))
  # each group has one clearly skewed rotated coordinate
  expect_true(all(vapply(r$fit$params$comp, function(cmp) max(abs(cmp$alpha)) > 0.5, TRUE)))
})

test_that("gamma-mixed skewed groups, G = 3: a rising trace and the groups recovered", {
  s <- gamma_mixed_set()
  r <- blended_fit(s$x, 3, 60L)
  expect_sound_fit(r$fit, 3, 60L)
  expect_gt(ari(max.col(blended$posterior(s$x, r$fit$params)), s$k), 0.95)
})

test_that("korvat() fits the family and predicts its own posterior", {
  x <- as.matrix(iris[, 1:4])
  k <- korvat(x, G = 3, family = "blended", max_iter = 40, seed = 2)
  expect_identical(k$family, "blended")
  expect_identical(k$npar, blended$npar(4, 3))
  expect_identical(blended$npar(4, 3), 2 + 3 * (5 * 4 + 6 + 3))
  pr <- predict(k, x)
  expect_equal(unname(pr$z), unname(k$z), tolerance = 1e-10)
})
