# GH family: mixtures of multivariate generalized hyperbolic distributions with a full
# scale matrix per component, fitted by the native EMstepGH driver.
#
# Starting values from a membership matrix z (n x G, rows of 0/1 from a partition):
#   pi_g    = column mean of z;
#   mu_g    = weighted mean of the observations, weights z[, g];
#   sigma_g = weighted covariance about mu_g divided by the total weight (not by the
#             total minus one); a cluster whose covariance is not positive definite
#             (too few or collinear members) gets a ridge of 1e-3 times the mean variance
#             of all the data added to its diagonal; an empty cluster starts from the mean
#             and covariance of all the data;
#   alpha_g = 0 (symmetric start), omega_g = 1, lambda_g = -0.5 (a normal inverse
#             Gaussian start: moderately heavy tails, and a GIG index that moves readily
#             in both directions during the first iterations).
# Free parameters counted by npar: G - 1 proportions and, per component, p locations,
# p skewness entries, p (p + 1) / 2 scale entries, omega and lambda.

.korvat_family_GH <- function() {
  list(
    name = "GH",
    start = .korvat_gh_start,
    fit = .korvat_gh_fit,
    npar = function(p, G, q = NULL) (G - 1) + G * (2 * p + p * (p + 1) / 2 + 2),
    posterior = .korvat_gh_posterior
  )
}

# Starting partition from k-means: an n x G 0/1 membership matrix (attribute "cluster"
# holds the k-means labels).  G = 1 gives one column of ones.
.korvat_kmeans_start <- function(x, G, nstart = 10) {
  x <- as.matrix(x)
  n <- nrow(x)
  cl <- if (G == 1L) rep(1L, n) else stats::kmeans(x, centers = G, nstart = nstart)$cluster
  z <- matrix(0, n, G)
  z[cbind(seq_len(n), cl)] <- 1
  attr(z, "cluster") <- cl
  z
}

.korvat_gh_start <- function(x, z, q = NULL) {
  x <- as.matrix(x)
  n <- nrow(x); p <- ncol(x); G <- ncol(z)
  all_mu <- colMeans(x)
  all_cov <- crossprod(sweep(x, 2L, all_mu)) / n
  ridge <- 1e-3 * mean(diag(all_cov))
  if (!is.finite(ridge) || ridge <= 0) ridge <- 1e-3
  comp <- vector("list", G)
  for (g in seq_len(G)) {
    w <- z[, g]
    s <- sum(w)
    if (s > 0) {
      mu <- colSums(w * x) / s
      d <- sweep(x, 2L, mu)
      sigma <- crossprod(d * sqrt(w)) / s
      ev <- eigen(sigma, symmetric = TRUE, only.values = TRUE)$values
      if (!all(is.finite(ev)) || min(ev) <= 1e-8 * max(abs(ev), ridge))
        sigma <- sigma + diag(ridge, p)
    } else {
      mu <- all_mu
      sigma <- all_cov + diag(ridge, p)
    }
    comp[[g]] <- list(mu = unname(mu), alpha = rep(0, p),
                      sigma = unname(matrix(sigma, p, p)), omega = 1, lambda = -0.5)
  }
  list(pi = unname(colMeans(z)), comp = comp)
}

# The host vectors of the driver from the parameter list, and back.
.korvat_gh_pack <- function(params, p) {
  comp <- params$comp
  list(
    mu = as.double(unlist(lapply(comp, `[[`, "mu"))),
    alpha = as.double(unlist(lapply(comp, `[[`, "alpha"))),
    sigma = as.double(unlist(lapply(comp, function(cmp) as.double(cmp$sigma)))),
    ol = as.double(unlist(lapply(comp, function(cmp) c(cmp$omega, cmp$lambda)))),
    pi = as.double(params$pi)
  )
}

.korvat_gh_unpack <- function(v, p, G) {
  comp <- lapply(seq_len(G), function(g) {
    ip <- (g - 1L) * p + seq_len(p)
    is <- (g - 1L) * p * p + seq_len(p * p)
    list(mu = v$mu[ip], alpha = v$alpha[ip], sigma = matrix(v$sigma[is], p, p),
         omega = v$ol[2L * g - 1L], lambda = v$ol[2L * g])
  })
  list(pi = v$pi, comp = comp)
}

# The Aitken quantity of the driver's stopping rule at the last of three trace values.
.korvat_aitken <- function(l) {
  d <- l[3] - l[2]
  a <- d / (l[2] - l[1])
  r <- (d / (1 - a) + l[2]) - l[2]
  if (!is.na(r) && r < 0) 1 else r
}

# A family's fit result from its driver's .C result (limit = the driver's max_iter): the
# trace entries from index 3 on, the last of them, the iteration count, and whether the
# Aitken rule (not the limit) ended the loop with a finite last value.
.korvat_fit_result <- function(res, limit, tol, params) {
  filled <- res$n_filled
  trace <- if (filled > 3L) res$trace[4:filled] else numeric(0)
  loglik <- if (length(trace)) trace[length(trace)] else NA_real_
  stopped <- filled < limit || isTRUE(.korvat_aitken(res$trace[filled - 2:0]) <= tol)
  list(params = params, trace = trace, loglik = loglik, iterations = filled - 3L,
       converged = length(trace) > 0L && stopped && is.finite(loglik))
}

.korvat_gh_fit <- function(x, params, labels, power, max_iter, tol) {
  x <- as.matrix(x)
  n <- nrow(x); p <- ncol(x); G <- length(params$pi)
  v <- .korvat_gh_pack(params, p)
  limit <- as.integer(max_iter) + 3L
  res <- .C("EMstepGH",
            mu = v$mu, alpha = v$alpha, sigma = v$sigma, ol = v$ol,
            n = as.integer(n), p = as.integer(p), G = as.integer(G),
            trace = c(0, 1, 3, double(max(limit - 3L, 0L))),
            max_iter = limit, tol = as.double(tol),
            labels = as.integer(labels), pi = v$pi, power = as.integer(power),
            x = as.double(x), n_filled = integer(1), PACKAGE = "Korvat")
  .korvat_fit_result(res, limit, tol, .korvat_gh_unpack(res, p, G))
}

.korvat_gh_posterior <- function(x, params) {
  x <- as.matrix(x)
  n <- nrow(x); p <- ncol(x); G <- length(params$pi)
  v <- .korvat_gh_pack(params, p)
  res <- .C("posteriorGH", mu = v$mu, alpha = v$alpha, sigma = v$sigma, ol = v$ol,
            n = as.integer(n), p = as.integer(p), G = as.integer(G), pi = v$pi,
            x = as.double(x), z = double(n * G), PACKAGE = "Korvat")
  matrix(res$z, n, G)
}
