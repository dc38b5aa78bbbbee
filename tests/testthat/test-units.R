# Units: korvat() fits the data centred and divided by one power of two and reports
# the model in the data's units.  A change of units x -> a x + b then changes nothing
# but the units: the same classification, the parameters mapped by the same rule, and
# a log-likelihood lower by n p log a (the Jacobian of the change), from the same start.

unit_families <- c("GH", "MS", "MSr", "blended", "FA")

# Two well separated groups of 600 in p = 30 dimensions (normal, the second shifted by
# 3 in every coordinate), with the true groups and a start that misplaces ten points.
unit_sim30 <- local({
  set.seed(30)
  n <- 1200L; p <- 30L
  g <- rep(1:2, each = n / 2)
  x <- matrix(rnorm(n * p), n, p)
  x[g == 2L, ] <- x[g == 2L, ] + 3
  st <- g
  st[c(1:5, 601:605)] <- 3L - st[c(1:5, 601:605)]
  list(x = x, truth = g, start = st)
})
unit_iris <- local({
  x <- as.matrix(iris[, 1:4])
  list(x = x, start = as.integer(cut(rank(x[, 3], ties.method = "first"), 3)))
})

# (a, b) pairs: every scale once, with and without a shift proportional to a (a shift
# of many spreads would lose digits of the data themselves before any fit).
unit_changes <- list(list(a = 1e-8, b = 0), list(a = 1e-4, b = 37), list(a = 1, b = 11),
                     list(a = 1e4, b = -250), list(a = 1e8, b = 5))

# plain EM: an accelerated step's length comes from sums over coordinates that round
# differently in other units, so accelerated paths agree only to about 1e-6
unit_fit <- function(x, start, family, max_iter)
  korvat(x, G = max(start), family = family, start = start, max_iter = max_iter,
         tol = 1e-12, accelerate = FALSE)

test_that("a change of units changes neither the classification nor the log-likelihood beyond n p log a", {
  sets <- list(iris = c(unit_iris, list(max_iter = 30L)),
               sim30 = c(unit_sim30, list(max_iter = 3L)))
  worst <- 0
  for (set in names(sets)) for (f in unit_families) {
    d <- sets[[set]]
    n <- nrow(d$x); p <- ncol(d$x)
    ref <- unit_fit(d$x, d$start, f, d$max_iter)
    expect_true(is.finite(ref$loglik), info = paste(set, f))
    if (set == "sim30") expect_equal(ari(ref$classification, d$truth), 1, info = f)
    for (ch in unit_changes) {
      info <- sprintf("%s %s a = %g b = %g", set, f, ch$a, ch$b)
      xb <- sweep(d$x * ch$a, 2L, ch$b * ch$a * seq_len(p), "+")
      fit <- unit_fit(xb, d$start, f, d$max_iter)
      expect_identical(fit$classification, ref$classification, info = info)
      want <- ref$loglik - n * p * log(ch$a)
      expect_equal(fit$loglik, want, tolerance = 1e-8, info = info)
      expect_equal(fit$BIC, ref$BIC + 2 * n * p * log(ch$a), tolerance = 1e-8, info = info)
      expect_equal(fit$z, ref$z, tolerance = 1e-6, info = info)
      worst <- max(worst, abs(fit$loglik - want) / abs(want))
    }
  }
  expect_lt(worst, 1e-8)
})

test_that("the parameters are reported in the data's units", {
  # the posterior of the raw data under the reported parameters is the fit's own, and
  # locations, scales and loadings follow a change of units by the rule of each family
  x <- unit_iris$x
  a <- 1e3; b <- c(-40, 7, 0, 1e4)
  for (f in unit_families) {
    fit <- unit_fit(x, unit_iris$start, f, 30L)
    z <- Korvat:::.korvat_fit_family(fit)$posterior(
      unname(x), Korvat:::.korvat_native_parameters(fit$parameters))
    expect_equal(z, unname(fit$z), tolerance = 1e-9, info = f)
    big <- unit_fit(sweep(x * a, 2L, b, "+"), unit_iris$start, f, 30L)
    for (g in seq_len(fit$G)) {
      c1 <- fit$parameters$comp[[g]]; c2 <- big$parameters$comp[[g]]
      info <- paste(f, g)
      if (!is.null(c1$gamma)) {
        expect_equal(c2$gamma, c1$gamma, tolerance = 1e-6, info = info)
        expect_equal(c2$mu, a * c1$mu + as.double(c1$gamma %*% b), tolerance = 1e-6, info = info)
        expect_equal(c2$phi, a^2 * c1$phi, tolerance = 1e-6, info = info)
      } else {
        expect_equal(c2$mu, a * c1$mu + b, tolerance = 1e-6, info = info)
        expect_equal(c2$sigma, a^2 * c1$sigma, tolerance = 1e-6, info = info)
      }
      expect_equal(c2$alpha, a * c1$alpha, tolerance = 1e-6, info = info)
      expect_equal(c2$omega, c1$omega, tolerance = 1e-6, info = info)
      expect_equal(c2$lambda, c1$lambda, tolerance = 1e-6, info = info)
      if (!is.null(c1$psi)) {
        expect_equal(c2$psi, a^2 * c1$psi, tolerance = 1e-6, info = info)
        expect_equal(abs(c2$loadings), a * abs(c1$loadings), tolerance = 1e-6, info = info)
        expect_equal(c2$sigma, tcrossprod(c2$loadings) + diag(c2$psi), tolerance = 1e-8, info = info)
      }
    }
    # predict() takes new data to the fitted units as well
    expect_equal(predict(big, sweep(x[c(2, 60, 140), ] * a, 2L, b, "+"))$z,
                 fit$z[c(2, 60, 140), ], tolerance = 1e-6, ignore_attr = TRUE, info = f)
  }
})

test_that("the fitted units: a power of two about the spread; scale = FALSE fits the data as given", {
  units <- Korvat:::.korvat_units
  x <- unit_iris$x
  for (a in c(2^-30, 1, 3, 1e8, 1e300, 1e-300)) {
    u <- units(x * a)
    k <- log2(u$scale)
    expect_identical(k, round(k), info = a)
    # the mean column variance (divisor n) of the fitted data lies within a factor 2 of 1
    y <- Korvat:::.korvat_to_fitted(x * a, u)
    v <- mean(colMeans(y^2))
    expect_gte(v, 0.5, label = a); expect_lte(v, 2, label = a)
    expect_equal(colMeans(y), rep(0, 4), tolerance = 1e-12, ignore_attr = TRUE)
  }
  # spreads of 1e300 and 1 side by side: the mean variance is 1e600 / 2 and overflows
  # any plain sum, s is still the power of two nearest its square root
  sd1 <- sqrt(mean((x[, 1] - mean(x[, 1]))^2))
  expect_identical(units(cbind(x[, 1] * 1e300, x[, 2]))$scale,
                   2^round(log2(sd1) + 300 * log2(10) - 0.5))
  # dividing by a power of two is exact: the fitted data are the centred data, bit for bit
  u <- units(x * 1024)
  expect_identical(Korvat:::.korvat_to_fitted(x * 1024, u),
                   sweep(x * 1024, 2L, u$center) / u$scale)
  expect_identical(units(matrix(5, 4, 2))$scale, 1)
  expect_identical(units(x, scale = FALSE), list(center = rep(0, 4), scale = 1))
  raw <- korvat(x, G = 2, max_iter = 5, seed = 1, scale = FALSE)
  expect_identical(Korvat:::.korvat_native_parameters(raw$parameters), raw$fitted_parameters)
  expect_identical(raw$units$scale, 1)
  expect_error(korvat(x, scale = NA), "scale must be TRUE or FALSE")
})
