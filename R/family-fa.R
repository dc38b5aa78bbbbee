# FA family: mixtures of generalized hyperbolic factor analysers, each component with
# scale matrix sigma_g = L_g L_g' + Psi_g (p x q loadings L_g, diagonal Psi_g), fitted by
# the native EMstepFA driver.
#
# Starting values from a membership matrix z (n x G, rows of 0/1 from a partition), for
# q factors:
#   pi_g, mu_g, alpha_g = 0, omega_g = 1, lambda_g = -0.5 and the cluster covariance C_g
#             as for the GH family (weighted covariance divided by the total weight, a
#             ridge for clusters whose covariance is not positive definite, the whole
#             data for an empty cluster);
#   loadings  L_g = V_q diag(sqrt(max(d_k - s2, 0))), with d_1 >= ... >= d_q the leading
#             eigenvalues of C_g, V_q their eigenvectors and s2 the mean of the remaining
#             p - q eigenvalues (the probabilistic principal-component scaling);
#   psi_g     the residual diagonal diag(C_g - L_g L_g'), each entry kept at or above
#             1e-3 times that variable's variance in C_g (and above 1e-8);
#   sigma_g   L_g L_g' + diag(psi_g), so that the start already has factor structure.
# Free parameters counted by npar: G - 1 proportions and, per component, p locations,
# p skewness entries, p error variances, omega, lambda and the p q loadings less the
# q (q - 1) / 2 that a rotation of the factors leaves undetermined.

.korvat_family_FA <- function() {
  list(
    name = "FA",
    start = .korvat_fa_start,
    fit = .korvat_fa_fit,
    npar = function(p, G, q) (G - 1) + G * (3 * p + 2 + p * q - q * (q - 1) / 2),
    posterior = .korvat_fa_posterior
  )
}

.korvat_fa_start <- function(x, z, q) {
  x <- as.matrix(x)
  p <- ncol(x)
  q <- as.integer(q)
  gh <- .korvat_gh_start(x, z)
  gh$comp <- lapply(gh$comp, function(cmp) {
    e <- eigen(cmp$sigma, symmetric = TRUE)
    d <- pmax(e$values, 0)
    s2 <- if (q < p) mean(d[(q + 1L):p]) else 0
    L <- e$vectors[, seq_len(q), drop = FALSE] %*% diag(sqrt(pmax(d[seq_len(q)] - s2, 0)), q)
    v <- diag(cmp$sigma)
    psi <- pmax(v - rowSums(L^2), 1e-3 * v, 1e-8)
    c(cmp[c("mu", "alpha")],
      list(sigma = unname(L %*% t(L) + diag(psi, p)), omega = cmp$omega, lambda = cmp$lambda,
           loadings = unname(L), psi = unname(psi)))
  })
  gh
}

# Loadings blocks hold entry (variable i, factor j) at i*q + j, i.e. t(L) column by column;
# error-variance blocks are the full p x p diagonal matrices.
.korvat_fa_pack <- function(params, p) {
  v <- .korvat_gh_pack(params, p)
  v$loadings <- as.double(unlist(lapply(params$comp, function(cmp) t(cmp$loadings))))
  v$psi <- as.double(unlist(lapply(params$comp, function(cmp) diag(cmp$psi, p))))
  v
}

.korvat_fa_unpack <- function(v, p, G, q) {
  out <- .korvat_gh_unpack(v, p, G)
  for (g in seq_len(G)) {
    il <- (g - 1L) * p * q + seq_len(p * q)
    is <- (g - 1L) * p * p + seq_len(p * p)
    out$comp[[g]]$loadings <- matrix(v$loadings[il], p, q, byrow = TRUE)
    out$comp[[g]]$psi <- diag(matrix(v$psi[is], p, p))
  }
  out
}

.korvat_fa_fit <- function(x, params, labels, power, max_iter, tol) {
  x <- as.matrix(x)
  n <- nrow(x); p <- ncol(x); G <- length(params$pi)
  q <- ncol(params$comp[[1L]]$loadings)
  v <- .korvat_fa_pack(params, p)
  limit <- as.integer(max_iter) + 3L
  res <- .C("EMstepFA",
            mu = v$mu, alpha = v$alpha, sigma = v$sigma, ol = v$ol,
            n = as.integer(n), p = as.integer(p), G = as.integer(G),
            trace = c(0, 1, 3, double(max(limit - 3L, 0L))),
            max_iter = limit, tol = as.double(tol), labels = as.integer(labels),
            pi = v$pi, loadings = v$loadings, psi = v$psi, q = as.integer(q),
            power = as.integer(power), x = as.double(x), n_filled = integer(1),
            PACKAGE = "Korvat")
  filled <- res$n_filled
  trace <- if (filled > 3L) res$trace[4:filled] else numeric(0)
  loglik <- if (length(trace)) trace[length(trace)] else NA_real_
  stopped <- filled < limit ||
    (filled >= 3L && isTRUE(.korvat_aitken(res$trace[filled - 2:0]) <= tol))
  list(params = .korvat_fa_unpack(res, p, G, q), trace = trace, loglik = loglik,
       iterations = filled - 3L,
       converged = length(trace) > 0L && stopped && is.finite(loglik))
}

.korvat_fa_posterior <- function(x, params) {
  x <- as.matrix(x)
  n <- nrow(x); p <- ncol(x); G <- length(params$pi)
  v <- .korvat_gh_pack(params, p)
  res <- .C("posteriorFA", mu = v$mu, alpha = v$alpha, sigma = v$sigma, ol = v$ol,
            n = as.integer(n), p = as.integer(p), G = as.integer(G), pi = v$pi,
            x = as.double(x), z = double(n * G), PACKAGE = "Korvat")
  matrix(res$z, n, G)
}
