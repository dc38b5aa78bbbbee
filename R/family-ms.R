# MS and MSr families: mixtures of multiple-scaled generalized hyperbolic
# distributions.  Component g rotates an observation, y = Gamma_g x, and gives every
# rotated coordinate j its own univariate GH law with location mu_j, skewness alpha_j,
# scale phi_j, concentration omega_j and index lambda_j.  Both families share this
# component model and the start below; they differ in the native iteration: EMstepMS
# recomputes the weights before every component's update, EMstepSr computes them once
# per iteration and keeps every index lambda_j at 1 or above after each iteration.
#
# Starting values from a membership matrix z (n x G, rows of 0/1 from a partition):
#   pi_g     = column mean of z;
#   m_g, S_g = weighted mean and weighted covariance (divided by the total weight) of
#              the cluster; a covariance that is not positive definite gets a ridge of
#              1e-3 times the mean variance of all the data on its diagonal; an empty
#              cluster starts from the mean and covariance of all the data;
#   Gamma_g  = the transposed eigenvectors of S_g (row j = j-th eigenvector, largest
#              eigenvalue first), each row negated when its diagonal entry is negative;
#   mu_g     = Gamma_g m_g (location in rotated coordinates);
#   alpha_g  = 0 (symmetric start);
#   pairs    = omega_j = 1 for every dimension, lambda_j = -0.5 (MS: a normal inverse
#              Gaussian start, whose mixing variable has mean 1) or lambda_j = 1 (MSr:
#              the family's lower bound on the index);
#   phi_g    = v_j K_lambda(omega) / K_(lambda+1)(omega) with v_j the eigenvalues of S_g
#              (the variances of the rotated coordinates), so that each rotated
#              coordinate of the start has its cluster's variance (for lambda = -0.5
#              the factor is exactly 1).
# Free parameters counted by npar: G - 1 proportions and, per component, p locations,
# p skewness entries, p scales, p concentrations, p indices and p (p - 1) / 2 angles of
# the orthogonal orientation matrix.

.korvat_family_MS <- function() .korvat_ms_family("MS", "EMstepMS", lambda = -0.5)

.korvat_family_MSr <- function() .korvat_ms_family("MSr", "EMstepSr", lambda = 1)

.korvat_ms_family <- function(name, driver, lambda) {
  list(
    name = name,
    start = function(x, z, q = NULL) .korvat_ms_start(x, z, omega = 1, lambda = lambda),
    fit = function(x, params, labels, power, max_iter, tol)
      .korvat_ms_fit(driver, x, params, labels, power, max_iter, tol),
    npar = function(p, G, q = NULL) (G - 1) + G * (5 * p + p * (p - 1) / 2),
    posterior = .korvat_ms_posterior
  )
}

.korvat_ms_start <- function(x, z, omega = 1, lambda = -0.5) {
  x <- as.matrix(x)
  n <- nrow(x); p <- ncol(x); G <- ncol(z)
  all_mu <- colMeans(x)
  all_cov <- crossprod(sweep(x, 2L, all_mu)) / n
  ridge <- 1e-3 * mean(diag(all_cov))
  if (!is.finite(ridge) || ridge <= 0) ridge <- 1e-3
  # mean of the mixing variable: E[W] = K_(lambda+1)(omega) / K_lambda(omega)
  ew <- besselK(omega, abs(lambda + 1), expon.scaled = TRUE) /
    besselK(omega, abs(lambda), expon.scaled = TRUE)
  comp <- vector("list", G)
  for (g in seq_len(G)) {
    w <- z[, g]
    s <- sum(w)
    if (s > 0) {
      m <- colSums(w * x) / s
      S <- crossprod(sweep(x, 2L, m) * sqrt(w)) / s
    } else {
      m <- all_mu
      S <- all_cov
    }
    e <- eigen(S, symmetric = TRUE)
    if (!all(is.finite(e$values)) || min(e$values) <= 1e-8 * max(abs(e$values), ridge)) {
      S <- S + diag(ridge, p)
      e <- eigen(S, symmetric = TRUE)
    }
    gam <- t(e$vectors)
    flip <- diag(gam) < 0
    gam[flip, ] <- -gam[flip, ]
    comp[[g]] <- list(mu = as.double(gam %*% m), alpha = rep(0, p),
                      phi = as.double(e$values) / ew, gamma = unname(gam),
                      omega = rep(omega, p), lambda = rep(lambda, p))
  }
  list(pi = unname(colMeans(z)), comp = comp)
}

# The host vectors of the drivers from the parameter list, and back.
.korvat_ms_pack <- function(params, p) {
  comp <- params$comp
  list(
    mu = as.double(unlist(lapply(comp, `[[`, "mu"))),
    phi = as.double(unlist(lapply(comp, `[[`, "phi"))),
    alpha = as.double(unlist(lapply(comp, `[[`, "alpha"))),
    ol_ms = as.double(unlist(lapply(comp, function(cmp) rbind(cmp$omega, cmp$lambda)))),
    gamma = as.double(unlist(lapply(comp, function(cmp) as.double(cmp$gamma)))),
    pi = as.double(params$pi)
  )
}

.korvat_ms_unpack <- function(v, p, G) {
  comp <- lapply(seq_len(G), function(g) {
    ip <- (g - 1L) * p + seq_len(p)
    io <- (g - 1L) * 2L * p + seq_len(2L * p)
    ig <- (g - 1L) * p * p + seq_len(p * p)
    pr <- matrix(v$ol_ms[io], 2L)
    list(mu = v$mu[ip], alpha = v$alpha[ip], phi = v$phi[ip],
         gamma = matrix(v$gamma[ig], p, p), omega = pr[1L, ], lambda = pr[2L, ])
  })
  list(pi = v$pi, comp = comp)
}

.korvat_ms_fit <- function(driver, x, params, labels, power, max_iter, tol) {
  x <- as.matrix(x)
  n <- nrow(x); p <- ncol(x); G <- length(params$pi)
  v <- .korvat_ms_pack(params, p)
  limit <- as.integer(max_iter) + 3L
  res <- .C(driver,
            mu = v$mu, phi = v$phi, alpha = v$alpha, ol_ms = v$ol_ms, gamma = v$gamma,
            x = as.double(x), trace = c(0, 1, 3, double(max(limit - 3L, 0L))),
            max_iter = limit, n = as.integer(n), p = as.integer(p), G = as.integer(G),
            tol = as.double(tol), labels = as.integer(labels), pi = v$pi,
            power = as.integer(power), n_filled = integer(1), PACKAGE = "Korvat")
  filled <- res$n_filled
  trace <- if (filled > 3L) res$trace[4:filled] else numeric(0)
  loglik <- if (length(trace)) trace[length(trace)] else NA_real_
  stopped <- filled < limit ||
    (filled >= 3L && isTRUE(.korvat_aitken(res$trace[filled - 2:0]) <= tol))
  list(params = .korvat_ms_unpack(res, p, G), trace = trace, loglik = loglik,
       iterations = filled - 3L,
       converged = length(trace) > 0L && stopped && is.finite(loglik))
}

.korvat_ms_posterior <- function(x, params) {
  x <- as.matrix(x)
  n <- nrow(x); p <- ncol(x); G <- length(params$pi)
  v <- .korvat_ms_pack(params, p)
  res <- .C("posteriorMS", mu = v$mu, phi = v$phi, alpha = v$alpha, ol_ms = v$ol_ms,
            gamma = v$gamma, n = as.integer(n), p = as.integer(p), G = as.integer(G),
            pi = v$pi, x = as.double(x), z = double(n * G), PACKAGE = "Korvat")
  matrix(res$z, n, G)
}
