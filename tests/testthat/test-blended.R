# The blended driver EMstep through .C with its 18 arguments, checked against a plain R
# rendering of one blended EM iteration (densities, both E-step levels, the GIG moments
# from R's besselK, the location/skewness/scale updates, the (omega, lambda) updates with
# a finite-difference order derivative, both orientation candidates and the blending
# weights), plus the driver's own behaviours.

## ---- R reference of the blended model ------------------------------------------------

bl_rotate <- function(x, gamma) x %*% t(gamma)          # rows y_i = Gamma x_i
bl_logk <- function(s, nu) log(besselK(s, abs(nu), expon.scaled = TRUE)) - s

bl_gh_part <- function(x, cmp) {
  p <- ncol(x)
  d <- sweep(bl_rotate(x, cmp$gamma), 2L, cmp$mu)
  delta <- colSums(t(d^2) / cmp$phi)
  tt <- colSums(t(d) * cmp$alpha / cmp$phi)
  A <- cmp$omega_gh + sum(cmp$alpha^2 / cmp$phi)
  nu <- cmp$lambda_gh - p / 2
  s <- sqrt((cmp$omega_gh + delta) * A)
  nu / 2 * log((cmp$omega_gh + delta) / A) + bl_logk(s, nu) + tt - p / 2 * log(2 * pi) -
    sum(log(cmp$phi)) / 2 - bl_logk(cmp$omega_gh, cmp$lambda_gh)
}

bl_ms_part <- function(x, cmp) {
  y <- bl_rotate(x, cmp$gamma)
  out <- 0
  for (j in seq_len(ncol(x))) {
    om <- cmp$omega[j]; la <- cmp$lambda[j]; ph <- cmp$phi[j]; al <- cmp$alpha[j]
    d <- y[, j] - cmp$mu[j]
    b <- om + d^2 / ph; A <- om + al^2 / ph; s <- sqrt(b * A)
    out <- out + (la - 0.5) / 2 * log(b / A) + bl_logk(s, la - 0.5) + d * al / ph -
      log(2 * pi) / 2 - log(ph) / 2 - bl_logk(om, la)
  }
  out
}

bl_density <- function(x, cmp)
  cmp$blend[1] * exp(bl_gh_part(x, cmp)) + cmp$blend[2] * exp(bl_ms_part(x, cmp))

bl_loglik <- function(x, par, labels = rep(0L, nrow(x))) {
  G <- length(par$pi)
  f <- sapply(par$comp, function(cmp) bl_density(x, cmp))
  ind <- matrix(1, nrow(x), G)
  lab <- labels > 0
  ind[lab, ] <- 0
  ind[cbind(which(lab), labels[lab])] <- 1
  sum(log(rowSums(f * ind * rep(par$pi, each = nrow(x)))))
}

# E[W], E[1/W] and E[log W] of GIG(nu, a, b).
bl_gig <- function(a, b, nu) {
  s <- sqrt(a * b)
  R <- besselK(s, abs(nu + 1), TRUE) / besselK(s, abs(nu), TRUE)
  h <- 1e-5
  dlogk <- (bl_logk(s, nu + h) - bl_logk(s, nu - h)) / (2 * h)
  list(EW = sqrt(b / a) * R, E1W = sqrt(a / b) * R - 2 * nu / b,
       ElogW = log(sqrt(b / a)) + dlogk)
}

# One (omega, lambda) update from moment means m = (m1, m2, m3).
bl_updateol <- function(ol, m) {
  om <- ol[1]; la <- ol[2]
  h <- 1e-5
  g <- (bl_logk(om, la + h) - bl_logk(om, la - h)) / (2 * h)
  la <- if (m[3] == 0) 0 else la / g * m[3]
  K <- function(nu) besselK(om, abs(nu), TRUE)
  R1 <- K(la + 1) / K(la); R2 <- K(1 - la) / K(-la)
  num <- (R1 + R2) - (m[1] + m[2])
  den <- (R1^2 - (2 * la + 1) / om * R1 - 1) + (R2^2 - (-2 * la + 1) / om * R2 - 1)
  om_new <- om - num / den
  c(if (is.finite(om_new) && om_new > 0) om_new else om, la)
}

bl_objective <- function(gamma, x, phi, alpha, mu, w, E) {
  y <- bl_rotate(x, gamma)
  h <- sweep(E, 2L, phi, "/")
  t1 <- sum(w * y^2 * h)
  t2 <- sum(w * y * (rep(alpha / phi, each = nrow(x)) + sweep(h, 2L, mu, "*")))
  -(t1 - 2 * t2) / sum(w)
}

# updategam1MS (variant 1) and updategam2MS (variant 2).
bl_orientation <- function(gamma, x, phi, alpha, mu, w, E, variant) {
  y <- bl_rotate(x, gamma)
  h <- sweep(E, 2L, phi, "/")
  A <- crossprod(x * w, y * h)
  B <- crossprod(x * w, rep(alpha / phi, each = nrow(x)) + sweep(h, 2L, mu, "*"))
  Q <- if (variant == 1) {
    r <- apply(h, 1L, max) * w
    t(gamma %*% crossprod(x * r, x))
  } else {
    v <- colSums(h * rowSums(x^2) * w)
    t(gamma) %*% diag(v, ncol(x))
  }
  s <- svd((A - Q - B) / sum(w))
  cand <- s$v %*% t(s$u)
  cand <- cand * ifelse(diag(cand) < 0, -1, 1)        # row k times the sign of its diagonal
  if (bl_objective(gamma, x, phi, alpha, mu, w, E) > bl_objective(cand, x, phi, alpha, mu, w, E))
    gamma else cand
}

# One blended EM iteration (weights once, then every component, then proportions).
bl_iteration <- function(x, par, counter, labels = rep(0L, nrow(x)), variant = NULL,
                         power = 1) {
  n <- nrow(x); p <- ncol(x); G <- length(par$pi)
  f <- sapply(par$comp, function(cmp) bl_density(x, cmp))
  W <- (f * rep(par$pi, each = n))^power
  W <- if (G == 1) matrix(1, n, 1) else W / rowSums(W)
  lab <- labels > 0
  W[lab, ] <- 0
  W[cbind(which(lab), labels[lab])] <- 1
  if (is.null(variant)) variant <- if (counter %% 2 == 0) 1 else 2
  for (g in seq_len(G)) {
    cmp <- par$comp[[g]]
    z <- W[, g]
    e <- cbind(cmp$blend[1] * exp(bl_gh_part(x, cmp)), cmp$blend[2] * exp(bl_ms_part(x, cmp)))^power
    V <- e / rowSums(e)
    y <- bl_rotate(x, cmp$gamma)
    dij <- sweep(sweep(y, 2L, cmp$mu)^2, 2L, cmp$phi, "/")
    gh <- bl_gig(cmp$omega_gh + sum(cmp$alpha^2 / cmp$phi), cmp$omega_gh + rowSums(dij),
                 cmp$lambda_gh - p / 2)
    ms <- lapply(seq_len(p), function(j)
      bl_gig(cmp$alpha[j]^2 / cmp$phi[j] + cmp$omega[j], dij[, j] + cmp$omega[j], cmp$lambda[j] - 0.5))
    EW <- sapply(ms, `[[`, "EW"); E1W <- sapply(ms, `[[`, "E1W"); ElogW <- sapply(ms, `[[`, "ElogW")
    a <- EW * V[, 2] + V[, 1] * gh$EW
    b <- E1W * V[, 2] + V[, 1] * gh$E1W
    sz <- sum(z)
    A <- colSums(a * z) / sz; B <- colSums(b * z) / sz
    r <- sweep(b, 2L, A, "*") - 1
    den <- colSums(r * z)
    mu <- colSums(y * r * z) / den
    alpha <- colSums(y * (rep(B, each = n) - b) * z) / den
    cc <- sweep(y, 2L, mu)
    phi <- alpha^2 * A + colSums(cc^2 * b * z) / sz - 2 * colSums(cc * z) / sz * alpha
    w2 <- z * V[, 2]
    omega <- cmp$omega; lambda <- cmp$lambda
    if (mean(V[, 2]) >= 0.01) for (j in seq_len(p)) {
      m <- c(sum(EW[, j] * w2), sum(E1W[, j] * w2), sum(ElogW[, j] * w2)) / sum(w2)
      ol <- bl_updateol(bl_updateol(c(omega[j], lambda[j]), m), m)
      omega[j] <- ol[1]; lambda[j] <- ol[2]
    }
    w1 <- z * V[, 1]
    m <- c(sum(gh$EW * w1), sum(gh$E1W * w1), sum(gh$ElogW * w1)) / sum(w1)
    olg <- bl_updateol(bl_updateol(c(cmp$omega_gh, cmp$lambda_gh), m), m)
    gamma <- bl_orientation(cmp$gamma, x, phi, alpha, mu, z, b, variant)
    blend <- colSums(V * z) / sz
    if (0.01 > blend[2]) blend <- c(0.99, 0.01)
    par$comp[[g]] <- list(mu = mu, alpha = alpha, phi = phi, gamma = gamma, omega = omega,
                          lambda = lambda, omega_gh = olg[1], lambda_gh = olg[2], blend = blend)
  }
  par$pi <- colSums(W) / n
  par
}

## ---- fixtures and the .C call --------------------------------------------------------

bl_rotation3 <- function(a, b, c) {
  Rx <- matrix(c(1, 0, 0, 0, cos(a), sin(a), 0, -sin(a), cos(a)), 3)
  Rz <- matrix(c(cos(b), sin(b), 0, -sin(b), cos(b), 0, 0, 0, 1), 3)
  Ry <- matrix(c(cos(c), 0, -sin(c), 0, 1, 0, sin(c), 0, cos(c)), 3)
  Rx %*% Rz %*% Ry
}

bl_data <- function(n = 90) {
  set.seed(11)
  k <- rep(1:2, length.out = n)
  x <- cbind(rnorm(n) + 3 * (k == 2), rexp(n) - 1 + 1.5 * (k == 2), rnorm(n, sd = 0.6))
  list(x = x, k = k)
}

bl_params <- function(blend2 = c(0.5, 0.5)) {
  list(pi = c(0.5, 0.5), comp = list(
    list(mu = c(0.2, -0.3, 0), alpha = c(0.1, 0.2, -0.1), phi = c(1.1, 0.9, 0.5),
         gamma = bl_rotation3(0.3, -0.2, 0.1), omega = c(1, 1.5, 2), lambda = c(0.5, -0.5, 1),
         omega_gh = 1.2, lambda_gh = 0.8, blend = c(0.4, 0.6)),
    list(mu = c(2.5, 0.8, 0.2), alpha = c(-0.2, 0.3, 0), phi = c(1, 1.3, 0.4),
         gamma = bl_rotation3(-0.4, 0.5, 0.2), omega = c(2, 1, 1), lambda = c(-0.5, 0.5, 1.5),
         omega_gh = 2, lambda_gh = -0.5, blend = blend2)))
}

bl_pack <- function(par) {
  cm <- par$comp
  list(mu = unlist(lapply(cm, `[[`, "mu")), phi = unlist(lapply(cm, `[[`, "phi")),
       alpha = unlist(lapply(cm, `[[`, "alpha")),
       ol_ms = unlist(lapply(cm, function(c) rbind(c$omega, c$lambda))),
       gamma = unlist(lapply(cm, function(c) as.double(c$gamma))),
       ol_gh = unlist(lapply(cm, function(c) c(c$omega_gh, c$lambda_gh))),
       blend = unlist(lapply(cm, `[[`, "blend")), pi = par$pi)
}

bl_call <- function(x, par, max_iter = 4L, labels = rep(0L, nrow(x)), power = 1L,
                    tol = 1e-9, n = nrow(x), p = ncol(x), G = length(par$pi),
                    trace = c(0, 1, 3, rep(-7, max(max_iter, 3L) - 3L)), naok = FALSE) {
  v <- bl_pack(par)
  .C("EMstep", mu = as.double(v$mu), phi = as.double(v$phi), alpha = as.double(v$alpha),
     ol_ms = as.double(v$ol_ms), gamma = as.double(v$gamma), ol_gh = as.double(v$ol_gh),
     blend = as.double(v$blend), x = as.double(x), trace = as.double(trace),
     max_iter = as.integer(max_iter), n = as.integer(n), p = as.integer(p),
     G = as.integer(G), tol = as.double(tol), labels = as.integer(labels),
     power = as.integer(power), pi = as.double(v$pi), n_filled = integer(1),
     NAOK = naok, PACKAGE = "Korvat")
}

## ---- tests ----------------------------------------------------------------------------

test_that("one iteration agrees with the R rendering of the blended EM step", {
  d <- bl_data(); par <- bl_params()
  res <- bl_call(d$x, par)
  ref <- bl_pack(bl_iteration(d$x, par, counter = 4))
  expect_equal(res$n_filled, 4L)
  for (nm in c("mu", "phi", "alpha", "gamma", "blend", "pi"))
    expect_equal(res[[nm]], ref[[nm]], tolerance = 1e-10, info = nm)
  # the pair updates rest on order derivatives: a finite difference here
  for (nm in c("ol_gh", "ol_ms"))
    expect_equal(res[[nm]], ref[[nm]], tolerance = 1e-7, info = nm)
})

test_that("the weight exponent raises the weighted densities of both E-step levels", {
  d <- bl_data(); par <- bl_params()
  for (power in c(0L, 2L)) {
    res <- bl_call(d$x, par, power = power)
    ref <- bl_pack(bl_iteration(d$x, par, counter = 4, power = power))
    for (nm in c("mu", "phi", "alpha", "gamma", "blend", "pi"))
      expect_equal(res[[nm]], ref[[nm]], tolerance = 1e-10, info = paste(nm, power))
  }
  # exponent 0: uniform weights and inner weights (0.5, 0.5)
  res <- bl_call(d$x, par, power = 0L)
  expect_identical(res$pi, c(0.5, 0.5))
  expect_equal(res$blend, rep(0.5, 4), tolerance = 1e-15)
})

test_that("counter 4 runs the per-observation orientation update, counter 5 the other", {
  d <- bl_data(); par <- bl_params()
  res <- bl_call(d$x, par, max_iter = 4L)  # one iteration: counter 2 + 2
  first <- bl_pack(bl_iteration(d$x, par, counter = 4, variant = 1))$gamma
  second <- bl_pack(bl_iteration(d$x, par, counter = 4, variant = 2))$gamma
  expect_gt(max(abs(first - second)), 1e-4)
  expect_equal(res$gamma, first, tolerance = 1e-10)
  # the second iteration (counter 5) uses the per-dimension update
  two <- bl_call(d$x, par, max_iter = 5L)
  after_one <- bl_iteration(d$x, par, counter = 4)
  expect_equal(two$gamma, bl_pack(bl_iteration(d$x, after_one, counter = 5))$gamma,
               tolerance = 1e-6)
})

test_that("a blending weight of the MS part below 0.01 returns exactly (0.99, 0.01)", {
  d <- bl_data(); par <- bl_params(blend2 = c(0.9999, 1e-4))
  res <- bl_call(d$x, par)
  expect_identical(res$blend[3:4], c(0.99, 0.01))
  expect_equal(sum(res$blend[1:2]), 1, tolerance = 1e-15)
  expect_gt(res$blend[2], 0.01)
})

test_that("labels enter the log-likelihood of the trace", {
  d <- bl_data(); par <- bl_params()
  labels <- c(d$k[1:30], rep(0L, nrow(d$x) - 30))
  res <- bl_call(d$x, par, labels = labels)
  free <- bl_call(d$x, par)
  after <- bl_iteration(d$x, par, counter = 4, labels = labels)
  expect_equal(res$trace[4], bl_loglik(d$x, after, labels), tolerance = 1e-7)
  expect_false(isTRUE(all.equal(res$trace[4], free$trace[4])))
  # R's NA label (INT_MIN) counts as unknown
  na <- bl_call(d$x, par, labels = c(NA_integer_, rep(0L, nrow(d$x) - 1)), naok = TRUE)
  expect_identical(na$trace, free$trace)
  # a label above G leaves its observation no component: a log-likelihood of minus
  # infinity, which ends the run at once with the failure marker
  bad <- labels; bad[40] <- 3L
  res_bad <- bl_call(d$x, par, labels = bad, max_iter = 10L)
  expect_true(is.nan(res_bad$trace[4]))
  expect_equal(res_bad$n_filled, 3L)
})

test_that("G = 1 fits one component to all observations with proportion 1", {
  d <- bl_data(); par <- bl_params()
  par$pi <- 1; par$comp <- par$comp[1]
  res <- bl_call(d$x, par, max_iter = 6L)
  expect_equal(res$n_filled, 6L)
  expect_identical(res$pi, 1)
  ref <- bl_iteration(d$x, par, counter = 4)
  expect_equal(res$trace[4], bl_loglik(d$x, ref), tolerance = 1e-7)
  expect_true(all(is.finite(res$trace[4:6])))
})

test_that("pair and orientation blocks are copied in and back", {
  d <- bl_data(); par <- bl_params()
  v <- bl_pack(par)
  none <- bl_call(d$x, par, max_iter = 3L)
  expect_equal(none$n_filled, 3L)
  for (nm in c("mu", "phi", "alpha", "ol_ms", "gamma", "ol_gh", "blend", "pi"))
    expect_identical(none[[nm]], as.double(v[[nm]]), info = nm)
  expect_identical(none$trace, c(0, 1, 3))
  res <- bl_call(d$x, par, max_iter = 8L)
  expect_false(identical(res$gamma, v$gamma))
  expect_false(identical(res$ol_ms, v$ol_ms))
  for (g in 1:2) {
    Gm <- matrix(res$gamma[(g - 1) * 9 + 1:9], 3)
    expect_equal(crossprod(Gm), diag(3), tolerance = 1e-10)
  }
  expect_true(all(diff(res$trace[4:res$n_filled]) > -1e-6))
})

test_that("invalid sizes run nothing and touch nothing but the count", {
  d <- bl_data(); par <- bl_params()
  v <- bl_pack(par)
  for (sz in list(list(n = 0L), list(p = 0L), list(G = 0L), list(G = -1L))) {
    res <- do.call(bl_call, c(list(x = d$x, par = par, max_iter = 10L), sz))
    expect_equal(res$n_filled, 3L)
    for (nm in c("mu", "phi", "alpha", "ol_ms", "gamma", "ol_gh", "blend", "pi"))
      expect_identical(res[[nm]], as.double(v[[nm]]), info = nm)
    expect_identical(res$trace[4:10], rep(-7, 7))
  }
})

test_that("the posterior routine gives the R posterior and writes nothing for bad sizes", {
  d <- bl_data(); par <- bl_params()
  v <- bl_pack(par)
  n <- nrow(d$x)
  call <- function(n, p, G) .C("posterior", as.double(v$mu), as.double(v$phi),
                               as.double(v$alpha), as.double(v$ol_ms), as.double(v$gamma),
                               as.double(v$ol_gh), as.double(v$blend), as.integer(n),
                               as.integer(p), as.integer(G), as.double(v$pi),
                               as.double(d$x), z = rep(-1, n * 2), PACKAGE = "Korvat")$z
  f <- sapply(par$comp, function(cmp) bl_density(d$x, cmp)) * 0.5
  expect_equal(matrix(call(n, 3, 2), n), f / rowSums(f), tolerance = 1e-12)
  expect_identical(call(n, 0, 2), rep(-1, n * 2))
})
