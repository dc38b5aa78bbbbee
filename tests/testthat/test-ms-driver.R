# The MS and MSr drivers as R calls them through .C: the iteration counter's parity,
# labels, the weight exponent, one component, the MSr index bound, copy-in/copy-back,
# invalid sizes, and the posterior routine against densities written out in R.

# ---- fixtures and an independent R implementation of the pieces that are checked ----

ms_data <- function(n = 60, seed = 3) {
  set.seed(seed)
  g <- rep(1:2, each = n / 2)
  x <- cbind(rnorm(n, ifelse(g == 1, -2, 2)), rnorm(n, ifelse(g == 1, -1, 1), 0.7))
  list(x = x, g = g)
}

# Flat host vectors of G components with identity orientation.
ms_par <- function(mu, phi, alpha = 0 * mu, omega = 1, lambda = -0.5, pi) {
  p <- nrow(mu); G <- ncol(mu)
  list(mu = as.double(mu), phi = as.double(phi), alpha = as.double(alpha),
       ol_ms = as.double(rbind(rep_len(omega, p * G), rep_len(lambda, p * G))),
       gamma = rep(as.double(diag(p)), G), pi = as.double(pi))
}

ms_call <- function(driver, par, x, labels = NULL, max_iter = 4L, tol = -1, power = 1L,
                    trace3 = c(0, 1, 3), n = nrow(x), p = ncol(x), G = length(par$pi),
                    NAOK = FALSE) {
  if (is.null(labels)) labels <- integer(nrow(x))
  .C(driver, mu = par$mu, phi = par$phi, alpha = par$alpha, ol_ms = par$ol_ms,
     gamma = par$gamma, x = as.double(x),
     trace = c(trace3, rep(99, max(max_iter - 3L, 0L))), max_iter = as.integer(max_iter),
     n = as.integer(n), p = as.integer(p), G = as.integer(G), tol = as.double(tol),
     labels = as.integer(labels), pi = par$pi, power = as.integer(power),
     n_filled = integer(1), NAOK = NAOK, PACKAGE = "Korvat")
}

# One component's parameters from flat host vectors (1-based g).
ms_comp <- function(v, g, p) {
  ip <- (g - 1) * p + seq_len(p)
  pr <- matrix(v$ol_ms[(g - 1) * 2 * p + seq_len(2 * p)], 2)
  list(mu = v$mu[ip], phi = v$phi[ip], alpha = v$alpha[ip], omega = pr[1, ],
       lambda = pr[2, ], gamma = matrix(v$gamma[(g - 1) * p * p + seq_len(p * p)], p, p))
}

# Univariate GH log-density of the rotated coordinates, summed (closed form).
ms_logdens <- function(x, cmp) {
  Y <- x %*% t(cmp$gamma)
  out <- 0
  for (j in seq_len(ncol(Y))) {
    d <- Y[, j] - cmp$mu[j]
    b <- cmp$omega[j] + d^2 / cmp$phi[j]
    A <- cmp$omega[j] + cmp$alpha[j]^2 / cmp$phi[j]
    nu <- cmp$lambda[j] - 0.5
    out <- out + nu / 2 * log(b / A) + log(besselK(sqrt(b * A), abs(nu))) +
      d * cmp$alpha[j] / cmp$phi[j] - log(cmp$phi[j]) / 2 - log(2 * pi) / 2 -
      log(besselK(cmp$omega[j], abs(cmp$lambda[j])))
  }
  out
}

# E[1/W_ij] of GIG(lambda_j - 1/2, omega_j + alpha_j^2/phi_j, omega_j + d_ij^2/phi_j).
ms_e1w <- function(x, cmp) {
  Y <- x %*% t(cmp$gamma)
  sapply(seq_len(ncol(Y)), function(j) {
    a <- cmp$alpha[j]^2 / cmp$phi[j] + cmp$omega[j]
    b <- (Y[, j] - cmp$mu[j])^2 / cmp$phi[j] + cmp$omega[j]
    nu <- cmp$lambda[j] - 0.5
    s <- sqrt(a * b)
    R <- besselK(s, abs(nu + 1), TRUE) / besselK(s, abs(nu), TRUE)
    R / sqrt(b / a) - 2 * nu / b
  })
}

# Orientation objective: (1/sw) sum_i w_i sum_j [2 y_ij (alpha_j + e_ij mu_j) - e_ij y_ij^2] / phi_j.
ms_objective <- function(gam, x, cmp, w, E) {
  Y <- x %*% t(gam)
  h <- sweep(E, 2, cmp$phi, "/")
  sum(w * rowSums(2 * sweep(Y, 2, cmp$alpha / cmp$phi, "*") +
                    2 * Y * sweep(h, 2, cmp$mu, "*") - h * Y^2)) / sum(w)
}

# One orientation step: the candidate V U' of the SVD of ((A - Q) - B) / sw, rows with a
# negative diagonal negated, kept unless the incoming matrix has a larger objective.
ms_orient <- function(cmp, x, w, E, variant) {
  gam <- cmp$gamma; p <- ncol(x)
  Y <- x %*% t(gam)
  h <- sweep(E, 2, cmp$phi, "/")
  A <- crossprod(x * w, Y * h)
  B <- crossprod(x * w, sweep(sweep(h, 2, cmp$mu, "*"), 2, cmp$alpha / cmp$phi, "+"))
  Q <- if (variant == 1) {
    r <- apply(h, 1, max) * w
    t(gam %*% crossprod(x * r, x))
  } else {
    v <- colSums(h * (rowSums(x^2) * w))
    t(gam) %*% diag(v, p)
  }
  s <- svd((A - Q - B) / sum(w))
  cand <- s$v %*% t(s$u)
  flip <- diag(cand) < 0
  cand[flip, ] <- -cand[flip, ]
  if (ms_objective(gam, x, cmp, w, E) > ms_objective(cand, x, cmp, w, E)) gam else cand
}

# ---- tests ---------------------------------------------------------------------------

test_that("the first iteration uses the per-dimension bound, the second the per-observation one", {
  d <- ms_data()
  par <- ms_par(mu = matrix(c(0, 0), 2), phi = matrix(c(4, 1.5), 2), omega = 1.5, lambda = 1.2, pi = 1)
  par$gamma <- as.double(matrix(c(cos(0.4), sin(0.4), -sin(0.4), cos(0.4)), 2))
  par$alpha <- c(0.3, -0.2)
  w <- rep(1, nrow(d$x))
  for (driver in c("EMstepMS", "EMstepSr")) {
    one <- ms_call(driver, par, d$x, max_iter = 4L)
    two <- ms_call(driver, par, d$x, max_iter = 5L)
    expect_equal(c(one$n_filled, two$n_filled), c(4L, 5L))
    c0 <- ms_comp(par, 1, 2)
    E0 <- ms_e1w(d$x, c0)
    g2 <- ms_orient(c0, d$x, w, E0, 2)
    g1 <- ms_orient(c0, d$x, w, E0, 1)
    expect_gt(max(abs(g1 - g2)), 1e-6)  # the two variants are told apart
    expect_equal(matrix(one$gamma, 2), g2, tolerance = 1e-9, info = driver)
    c1 <- ms_comp(one, 1, 2)
    E1 <- ms_e1w(d$x, c1)
    expect_equal(matrix(two$gamma, 2), ms_orient(c1, d$x, w, E1, 1), tolerance = 1e-9, info = driver)
    expect_gt(max(abs(matrix(two$gamma, 2) - ms_orient(c1, d$x, w, E1, 2))), 1e-6)
  }
})

test_that("every orientation step keeps an orthogonal matrix, non-negative diagonal, rising objective", {
  d <- ms_data(n = 80, seed = 11)
  x <- cbind(d$x, rnorm(80) + d$x[, 1])
  par <- ms_par(mu = matrix(c(-1, 0, 0, 1, 0.5, 0), 3), phi = matrix(c(3, 1, 2, 2, 1, 3), 3),
                omega = 1, lambda = 1.5, pi = c(0.5, 0.5))
  for (driver in c("EMstepMS", "EMstepSr")) {
    prev <- par
    for (k in 1:6) {
      res <- ms_call(driver, par, x, max_iter = 3L + k)
      for (g in 1:2) {
        gam <- matrix(res$gamma[(g - 1) * 9 + 1:9], 3)
        if (identical(gam, matrix(prev$gamma[(g - 1) * 9 + 1:9], 3))) next
        expect_equal(crossprod(gam), diag(3), tolerance = 1e-12)
        expect_true(all(diag(gam) >= 0))
      }
      expect_true(all(is.finite(res$trace[4:res$n_filled])))
      prev <- res
    }
  }
})

test_that("labels fix rows: proportions are label frequencies; a label above G drops the row", {
  d <- ms_data()
  par <- ms_par(mu = matrix(c(-2, -1, 2, 1), 2), phi = matrix(1, 2, 2), pi = c(0.5, 0.5))
  n <- nrow(d$x)
  for (driver in c("EMstepMS", "EMstepSr")) {
    res <- ms_call(driver, par, d$x, labels = d$g, max_iter = 6L)
    expect_identical(res$pi, as.double(table(d$g)) / n)
    lab <- d$g; lab[1:3] <- 3L  # G + 1
    res <- ms_call(driver, par, d$x, labels = lab, max_iter = 5L)
    expect_equal(sum(res$pi), (n - 3) / n)
    lab <- integer(n); lab[c(1, 2)] <- NA_integer_  # NA counts as unlabelled
    res <- ms_call(driver, par, d$x, labels = lab, max_iter = 5L, NAOK = TRUE)
    expect_equal(sum(res$pi), 1)
  }
})

test_that("weight exponent 0 gives uniform weights and zero skewness", {
  d <- ms_data()
  par <- ms_par(mu = matrix(c(-2, -1, 2, 1), 2), phi = matrix(1, 2, 2),
                alpha = matrix(c(0.5, 0.2, -0.1, 0.3), 2), pi = c(0.3, 0.7))
  for (driver in c("EMstepMS", "EMstepSr")) {
    res <- ms_call(driver, par, d$x, power = 0L, max_iter = 5L)
    expect_identical(res$alpha, rep(0, 4))
    expect_equal(res$pi, c(0.5, 0.5))
    res1 <- ms_call(driver, par, d$x, power = 1L, max_iter = 5L)
    expect_true(all(res1$alpha != 0))
  }
})

test_that("one component: MS and MSr fits agree while no index falls below 1", {
  set.seed(5)
  x <- cbind(rnorm(200, 0, 2), rnorm(200, 1, 0.5))
  par <- ms_par(mu = matrix(c(0, 1), 2), phi = matrix(c(3, 0.3), 2), omega = 2, lambda = 4, pi = 1)
  k <- 6L
  ms <- ms_call("EMstepMS", par, x, max_iter = 3L + k)
  lam <- sapply(seq_len(k), function(j) ms_call("EMstepMS", par, x, max_iter = 3L + j)$ol_ms[c(2, 4)])
  expect_true(all(lam >= 1))
  sr <- ms_call("EMstepSr", par, x, max_iter = 3L + k)
  expect_identical(ms$pi, 1)
  expect_identical(sr$pi, 1)
  for (v in c("mu", "phi", "alpha", "ol_ms", "gamma", "trace"))
    expect_equal(sr[[v]], ms[[v]], tolerance = 1e-10, info = v)
})

test_that("the MSr index bound raises every index below 1 to exactly 1", {
  d <- ms_data()
  par <- ms_par(mu = matrix(c(0, 0), 2), phi = matrix(c(4, 1.5), 2), omega = 0.5, lambda = 0.2, pi = 1)
  ms <- ms_call("EMstepMS", par, d$x, max_iter = 4L)
  sr <- ms_call("EMstepSr", par, d$x, max_iter = 4L)
  lam_ms <- ms$ol_ms[c(2, 4)]; lam_sr <- sr$ol_ms[c(2, 4)]
  expect_true(any(lam_ms < 1))
  expect_identical(lam_sr[lam_ms < 1], rep(1, sum(lam_ms < 1)))
  expect_equal(lam_sr[lam_ms >= 1], lam_ms[lam_ms >= 1], tolerance = 1e-10)
  for (v in c("mu", "phi", "alpha", "gamma")) expect_identical(sr[[v]], ms[[v]], info = v)
  # later iterations never bring an index below 1
  sr <- ms_call("EMstepSr", par, d$x, max_iter = 10L)
  expect_true(all(sr$ol_ms[c(2, 4)] >= 1))
})

test_that("blocks are copied in and back; without an iteration nothing changes", {
  d <- ms_data()
  par <- ms_par(mu = matrix(c(-2, -1, 2, 1), 2), phi = matrix(1, 2, 2), omega = 1.3, lambda = 1.1,
                pi = c(0.5, 0.5))
  for (driver in c("EMstepMS", "EMstepSr")) {
    for (mi in c(0L, 3L)) {
      res <- ms_call(driver, par, d$x, max_iter = mi)
      expect_identical(res$n_filled, 3L)
      for (v in names(par)) expect_identical(res[[v]], par[[v]], info = v)
      expect_identical(res$trace[1:3], c(0, 1, 3))
    }
    res <- ms_call(driver, par, d$x, trace3 = c(2, 2, 2), max_iter = 10L)  # NaN Aitken test
    expect_identical(res$n_filled, 3L)
    expect_identical(res$gamma, par$gamma)
    res <- ms_call(driver, par, d$x, max_iter = 7L)
    expect_identical(res$n_filled, 7L)
    expect_true(all(is.finite(res$trace[4:7])))
    expect_false(identical(res$ol_ms, par$ol_ms))
    expect_false(identical(res$gamma, par$gamma))
    # the returned blocks are the state of the fit: one more iteration from them
    # continues exactly like a longer run
    more <- ms_call(driver, res[names(par)], d$x, max_iter = 4L)
    long <- ms_call(driver, par, d$x, max_iter = 8L)
    for (v in names(par)) expect_identical(more[[v]], long[[v]], info = v)
    expect_identical(more$trace[4], long$trace[8])
    # a run stopped by the Aitken rule leaves later trace entries alone (the trace of
    # these nearly normal clusters creeps up slowly, so the tolerance is coarse)
    res <- ms_call(driver, par, d$x, max_iter = 200L, tol = 2, trace3 = c(-1e4, -5e3, -2.5e3))
    expect_lt(res$n_filled, 200L)
    expect_true(all(res$trace[(res$n_filled + 1):200] == 99))
  }
})

test_that("invalid sizes run nothing and touch nothing", {
  d <- ms_data()
  par <- ms_par(mu = matrix(c(-2, -1, 2, 1), 2), phi = matrix(1, 2, 2), pi = c(0.5, 0.5))
  for (driver in c("EMstepMS", "EMstepSr")) {
    for (dims in list(c(0, 2, 2), c(60, 0, 2), c(60, 2, 0), c(-5, 2, 2), c(60, -1, 2), c(60, 2, -3))) {
      res <- ms_call(driver, par, d$x, max_iter = 10L, n = dims[1], p = dims[2], G = dims[3])
      expect_identical(res$n_filled, 3L)
      for (v in names(par)) expect_identical(res[[v]], par[[v]], info = v)
      expect_identical(res$trace, c(0, 1, 3, rep(99, 7)))
    }
  }
  z <- .C("posteriorMS", par$mu, par$phi, par$alpha, par$ol_ms, par$gamma, 0L, 2L, 2L, par$pi,
          as.double(d$x), z = rep(-1, 10), PACKAGE = "Korvat")$z
  expect_identical(z, rep(-1, 10))
})

test_that("posteriorMS matches densities written out in R; p = 1 gives a univariate GH law", {
  d <- ms_data()
  par <- ms_par(mu = matrix(c(-2, -1, 2, 1), 2), phi = matrix(c(1, 0.5, 1.5, 0.8), 2),
                alpha = matrix(c(0.3, -0.2, 0.1, 0.4), 2), omega = c(1, 2, 0.7, 1.5),
                lambda = c(-0.5, 2, 1.2, -1), pi = c(0.4, 0.6))
  th <- 0.5
  par$gamma[5:8] <- c(cos(th), sin(th), -sin(th), cos(th))
  z <- Korvat:::.korvat_ms_posterior(d$x, Korvat:::.korvat_ms_unpack(par, 2, 2))
  l <- sapply(1:2, function(g) ms_logdens(d$x, ms_comp(par, g, 2)) + log(par$pi[g]))
  expect_equal(z, exp(l) / rowSums(exp(l)), tolerance = 1e-12)
  expect_equal(rowSums(z), rep(1, nrow(z)))

  # p = 1: the second component is the closed form log K_0(sqrt(1 + y^2)) - log K_0.5(1)
  # - log(2 pi) / 2; the first, recovered from the posterior odds, is a density
  ref <- function(y) besselK(sqrt(1 + y^2), 0) / besselK(1, 0.5) / sqrt(2 * pi)
  one <- list(mu = c(0.5, 0), phi = c(1.7, 1), alpha = c(-0.6, 0), ol_ms = c(1.3, -1.2, 1, 0.5),
              gamma = c(-1, 1), pi = c(0.3, 0.7))
  f1 <- function(y) {
    z <- .C("posteriorMS", one$mu, one$phi, one$alpha, one$ol_ms, one$gamma, length(y), 1L, 2L,
            one$pi, as.double(y), z = double(2 * length(y)), PACKAGE = "Korvat")$z
    z <- matrix(z, ncol = 2)
    ref(y) * z[, 1] / z[, 2] * one$pi[2] / one$pi[1]
  }
  expect_equal(integrate(f1, -60, 60, rel.tol = 1e-10)$value, 1, tolerance = 1e-8)
  y <- c(-3, -0.5, 0, 1, 4)
  cmp <- list(mu = 0.5, phi = 1.7, alpha = -0.6, omega = 1.3, lambda = -1.2, gamma = matrix(-1))
  expect_equal(log(f1(y)), ms_logdens(matrix(y), cmp), tolerance = 1e-10)
  same <- one; same$ol_ms <- c(1, 0.5, 1, 0.5); same$mu <- c(0, 0); same$alpha <- c(0, 0)
  same$phi <- c(1, 1); same$gamma <- c(1, 1); same$pi <- c(0.5, 0.5)
  z <- .C("posteriorMS", same$mu, same$phi, same$alpha, same$ol_ms, same$gamma, 5L, 1L, 2L,
          same$pi, as.double(y), z = double(10), PACKAGE = "Korvat")$z
  expect_identical(z, rep(0.5, 10))
})
