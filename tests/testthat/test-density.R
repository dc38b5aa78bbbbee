# Densities, component moments and simulation of every family, checked against
# numerical integration of the native density routines and against Monte Carlo.

# Hand-made parameters of two components for each family, in p = 1 or 2 dimensions,
# with skewness, tails on both sides of lambda = 0 and a rotation for the multiple-
# scaled families.
rot <- function(a) matrix(c(cos(a), -sin(a), sin(a), cos(a)), 2, 2)  # rows: rotated axes
hand_params <- function(family, p) {
  mk <- function(g) {
    s <- if (g == 1) 1 else -1
    mu <- if (p == 1) 0.5 * s else c(0.5 * s, -0.3)
    alpha <- if (p == 1) 0.8 * s else c(0.8, -0.4 * s)
    lam <- if (g == 1) -0.5 else 1.7
    gam <- if (p == 1) matrix(if (g == 1) 1 else -1, 1, 1) else rot(if (g == 1) 0.6 else -1.1)
    phi <- if (p == 1) 1.3 else c(1.3, 0.4)
    switch(family,
      GH = list(mu = mu, alpha = alpha,
                sigma = if (p == 1) matrix(0.9) else matrix(c(1, 0.4, 0.4, 0.6), 2),
                omega = if (g == 1) 1.2 else 3, lambda = lam),
      FA = {
        L <- matrix(c(0.8, 0.5 * s), 2, 1); psi <- c(0.3, 0.4)
        list(mu = mu, alpha = alpha, sigma = L %*% t(L) + diag(psi), omega = 2, lambda = lam,
             loadings = L, psi = psi)
      },
      MS = , MSr = list(mu = mu, alpha = alpha, phi = phi, gamma = gam,
                        omega = rep(if (g == 1) 1.5 else 0.7, p)[seq_len(p)] * seq_len(p),
                        lambda = c(lam, 2.2)[seq_len(p)]),
      blended = list(mu = mu, alpha = alpha, phi = phi, gamma = gam,
                     omega = c(1.5, 0.8)[seq_len(p)], lambda = c(lam, 1.2)[seq_len(p)],
                     omega_gh = 2, lambda_gh = -1.3, blend = c(0.35, 0.65)))
  }
  list(pi = c(0.4, 0.6), comp = list(mk(1), mk(2)))
}

# A fitted object whose parameters are replaced by the hand-made ones.
hand_model <- function(family, p) {
  set.seed(3)
  x <- matrix(rnorm(60 * p), 60, p, dimnames = list(NULL, paste0("v", seq_len(p))))
  fit <- korvat(x, G = 2, family = family, q = 1, max_iter = 2, seed = 1)
  params <- hand_params(family, p)
  fit$parameters <- Korvat:::.korvat_named_parameters(params, family, colnames(x))
  fit$pi <- fit$parameters$pi
  fit
}

families_p <- list(list("GH", 1), list("MS", 1), list("MSr", 1), list("blended", 1),
                   list("GH", 2), list("MS", 2), list("MSr", 2), list("blended", 2),
                   list("FA", 2))

# Integrals of f, x f, and x x' f over the plane on a fine grid (trapezoidal rule,
# which converges fast for smooth, rapidly decaying integrands).
grid_moments <- function(f, centre, half, m = 241) {
  a <- seq(centre[1] - half, centre[1] + half, length.out = m)
  b <- seq(centre[2] - half, centre[2] + half, length.out = m)
  xy <- as.matrix(expand.grid(a, b))
  w <- outer(c(0.5, rep(1, m - 2), 0.5), c(0.5, rep(1, m - 2), 0.5)) * diff(a[1:2]) * diff(b[1:2])
  d <- f(xy) * as.vector(w)
  mass <- sum(d)
  mean <- colSums(xy * d) / mass
  cen <- sweep(xy, 2, mean)
  list(mass = mass, mean = mean, cov = crossprod(cen * d, cen) / mass)
}

test_that("GIG moments agree with numerical integration of the GIG density", {
  cases <- rbind(c(1, -0.5), c(0.3, 2), c(5, -3), c(50, 0.1), c(0.05, -1.5), c(2, 0))
  for (k in seq_len(nrow(cases))) {
    om <- cases[k, 1]; la <- cases[k, 2]
    f <- function(w) w^(la - 1) * exp(om - om * (w + 1 / w) / 2)
    i0 <- integrate(f, 0, Inf, rel.tol = 1e-11)$value
    m1 <- integrate(function(w) w * f(w), 0, Inf, rel.tol = 1e-11)$value / i0
    m2 <- integrate(function(w) w^2 * f(w), 0, Inf, rel.tol = 1e-11)$value / i0
    got <- Korvat:::.korvat_gig_moments(om, la)
    expect_equal(got[["mean"]], m1, tolerance = 1e-7, info = paste(om, la))
    expect_equal(got[["var"]], m2 - m1^2, tolerance = 1e-6, info = paste(om, la))
  }
})

test_that("the GIG sampler follows the GIG law (mean, and a Kolmogorov-Smirnov test)", {
  set.seed(11)
  cases <- rbind(c(1, -0.5), c(0.3, 2), c(5, -3), c(50, 0.1), c(0.2, -1.5))
  for (k in seq_len(nrow(cases))) {
    om <- cases[k, 1]; la <- cases[k, 2]
    info <- paste(om, la)
    w <- Korvat:::.korvat_rgig(20000, om, la)
    expect_true(all(w > 0))
    ref <- Korvat:::.korvat_gig_moments(om, la)
    expect_lt(abs(mean(w) - ref[["mean"]]), 5 * sqrt(ref[["var"]] / length(w)))
    f <- function(v) v^(la - 1) * exp(om - om * (v + 1 / v) / 2)
    i0 <- integrate(f, 0, Inf, rel.tol = 1e-10)$value
    cdf <- function(q) vapply(q, function(v) integrate(f, 0, v, rel.tol = 1e-10)$value / i0, 0)
    expect_gt(ks.test(w[1:2000], cdf)$p.value, 1e-3, label = info)
  }
})

test_that("every family's density integrates to 1 and has the stated component moments", {
  for (fp in families_p) {
    family <- fp[[1]]; p <- fp[[2]]
    fit <- hand_model(family, p)
    info <- paste(family, p)
    for (g in 1:2) {
      m <- fit$parameters$mean[, g]; C <- fit$parameters$cov[, , g]
      fg <- function(v) dkorvat(fit, matrix(v, ncol = p), components = TRUE)[, g]
      if (p == 1) {
        i0 <- integrate(fg, -Inf, Inf, rel.tol = 1e-10)$value
        i1 <- integrate(function(v) v * fg(v), -Inf, Inf, rel.tol = 1e-10)$value
        i2 <- integrate(function(v) (v - m)^2 * fg(v), -Inf, Inf, rel.tol = 1e-10)$value
        expect_equal(i0, 1, tolerance = 1e-7, info = info)
        expect_equal(i1, unname(m), tolerance = 1e-6, info = info)
        expect_equal(i2, C[[1]], tolerance = 1e-6, info = info)
      } else {
        mo <- grid_moments(fg, m, 14 * sqrt(max(diag(C))), m = 281)
        expect_equal(mo$mass, 1, tolerance = 1e-4, info = info)
        expect_equal(unname(mo$mean), unname(m), tolerance = 1e-3, info = info)
        expect_equal(unname(mo$cov), unname(C), tolerance = 1e-3, info = info)
      }
    }
    # the mixture density is the pi-weighted sum of the component densities
    pts <- matrix(seq(-2, 2, length.out = 6 * p), ncol = p)
    comp <- dkorvat(fit, pts, components = TRUE)
    expect_equal(dkorvat(fit, pts), drop(comp %*% fit$pi), tolerance = 1e-12, info = info)
    expect_equal(dkorvat(fit, pts, log = TRUE), log(drop(comp %*% fit$pi)), tolerance = 1e-12)
  }
})

test_that("simulate() draws from the model: sample moments match E[X] and Cov[X]", {
  for (fp in families_p[5:9]) {
    family <- fp[[1]]
    fit <- hand_model(family, 2)
    sim <- simulate(fit, n = 60000, seed = 5)$sim_1
    cls <- attr(sim, "classification")
    expect_identical(dim(sim), c(60000L, 2L))
    expect_equal(mean(cls == 1), 0.4, tolerance = 0.03)
    for (g in 1:2) {
      xs <- sim[cls == g, , drop = FALSE]
      C <- fit$parameters$cov[, , g]
      se <- sqrt(diag(C) / nrow(xs))
      expect_true(all(abs(colMeans(xs) - fit$parameters$mean[, g]) < 5 * se), info = family)
      expect_equal(unname(cov(xs)), unname(C), tolerance = 0.06, info = family)
    }
  }
  fit <- hand_model("GH", 2)
  expect_identical(simulate(fit, n = 5, seed = 9), simulate(fit, n = 5, seed = 9))
})

test_that("simulate() returns a list of nsim data sets for every nsim, as stats::simulate", {
  fit <- hand_model("GH", 2)
  vars <- colnames(fit$data)
  for (nsim in c(1L, 3L)) {
    sims <- simulate(fit, nsim = nsim, n = 4, seed = 1)
    expect_type(sims, "list")
    expect_named(sims, paste0("sim_", seq_len(nsim)))
    for (s in sims) {
      expect_true(is.matrix(s) && is.double(s))
      expect_identical(dimnames(s), list(NULL, vars))
      expect_length(attr(s, "classification"), 4L)
    }
    expect_identical(attr(sims, "seed"), structure(1, kind = as.list(RNGkind())))
  }
  # the first data set of several is the one data set of nsim = 1; the others differ
  three <- simulate(fit, nsim = 3, n = 4, seed = 1)
  expect_identical(three$sim_1, simulate(fit, n = 4, seed = 1)$sim_1)
  expect_false(identical(three$sim_1, three$sim_2))
  # without a seed: the generator's state before the draws, and the draws follow it
  set.seed(3)
  before <- .Random.seed
  a <- simulate(fit, n = 4)
  expect_identical(attr(a, "seed"), before)
  assign(".Random.seed", before, envir = globalenv())
  expect_identical(simulate(fit, n = 4)$sim_1, a$sim_1)
})

test_that("log-densities of the fitted data sum to the fit's log-likelihood", {
  x <- as.matrix(iris[, 1:4])
  for (family in c("GH", "MS", "MSr", "blended", "FA")) {
    fit <- korvat(x, G = 2, family = family, q = 2, max_iter = 10, seed = 2)
    expect_equal(sum(dkorvat(fit, log = TRUE)), fit$loglik, tolerance = 1e-9, info = family)
    expect_equal(predict(fit, x[1:5, ], type = "density"), dkorvat(fit, x[1:5, ]))
  }
})

test_that("the blended log-density stays finite where both parts underflow", {
  fit <- hand_model("blended", 2)
  far <- rbind(c(40, -35), c(0, 0))
  ld <- dkorvat(fit, far, log = TRUE)
  expect_true(all(is.finite(ld)))
  expect_identical(dkorvat(fit, far)[1], exp(ld[1]))
  expect_lt(ld[1], ld[2] - 20)
})

test_that("outlier scores flag points below the fitted data's density quantile", {
  fit <- korvat(as.matrix(iris[, 1:4]), G = 2, max_iter = 20, seed = 1)
  sc <- outlier_score(fit, level = 0.05)
  ld <- dkorvat(fit, log = TRUE)
  expect_equal(sc$logdensity, unname(ld))
  expect_equal(attr(sc, "threshold"), unname(quantile(ld, 0.05)))
  expect_equal(sum(sc$outlier), sum(ld < quantile(ld, 0.05)))
  new <- rbind(colMeans(iris[, 1:4]) + c(5, -3, 4, 3), as.numeric(iris[1, 1:4]))
  sn <- outlier_score(fit, new, level = 0.05)
  expect_identical(sn$outlier, c(TRUE, FALSE))
  expect_error(outlier_score(fit, level = 2), "level must be")
})
