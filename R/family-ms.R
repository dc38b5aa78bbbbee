# MS and MSr families: mixtures of multiple-scaled generalized hyperbolic
# distributions.  Component g rotates an observation, y = Gamma_g x, and gives every
# rotated coordinate j its own univariate GH law with location mu_j, skewness alpha_j,
# scale phi_j, concentration omega_j and index lambda_j.  Both families share this
# component model and the start below; they differ in the native iteration: EMstepMS
# recomputes the weights before every component's update, EMstepSr computes them once
# per iteration and keeps every index lambda_j at 1 or above after each iteration.  In
# both the scales phi_j never fall below 1e-05 (in the fitted units) and, with weight
# exponent 1 and no labels, no iteration lowers the log-likelihood: EMstepMS undoes a
# component update that would, EMstepSr makes such an iteration again with (omega,
# lambda) updates that may not lower their part of the expected complete-data
# log-likelihood.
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
    fit = function(x, params, labels, power, max_iter, tol, threads = 1L)
      .korvat_native_fit(driver, .korvat_ms_driver_args, .korvat_ms_layout(NCOL(x)), x,
                         params, labels, power, max_iter, tol, threads = threads),
    npar = function(p, G, q = NULL) (G - 1) + G * (5 * p + p * (p - 1) / 2),
    posterior = .korvat_ms_posterior,
    logdensity = function(x, params)
      .korvat_native_posterior("logdensityMS", setdiff(.korvat_ms_posterior_args, "pi"),
                               .korvat_ms_layout(NCOL(x)), x, params),
    rescale = .korvat_ms_rescale,
    scales = .korvat_ms_scales_of(name)
  )
}

# Parameters of x = s y + c from those of y: the rotated location mu -> s mu + Gamma c,
# alpha -> s alpha, phi -> s^2 phi; Gamma and the pairs (omega_j, lambda_j) are
# unchanged (and so are the blended family's GH pair and blending weights).
.korvat_ms_rescale <- function(params, center, s)
  .korvat_each_component(params, function(cmp) {
    cmp$mu <- .korvat_rescale_location(cmp$mu, as.double(cmp$gamma %*% center), s)
    cmp$alpha <- .korvat_rescale_linear(cmp$alpha, s)
    cmp$phi <- .korvat_rescale_square(cmp$phi, s)
    cmp
  })

# Per component: the scale matrix Gamma' diag(phi) Gamma has eigenvalues phi, which
# are also the floored scales; the component's variance along each rotated coordinate.
.korvat_ms_scales_of <- function(family)
  function(params)
    lapply(params$comp, function(cmp)
      list(eigen = as.double(cmp$phi), floored = as.double(cmp$phi),
           variance = .korvat_floored_variance(family, cmp, as.double(cmp$phi), cmp$gamma),
           spiked = c(if (length(j <- .korvat_spiked_pairs(cmp$omega, cmp$lambda, 1)))
                        sprintf("dimension%s %s", if (length(j) > 1L) "s" else "",
                                paste(j, collapse = ", ")),
                      if (!is.null(cmp$omega_gh) && cmp$blend[1] > 0 &&
                          length(.korvat_spiked_pairs(cmp$omega_gh, cmp$lambda_gh,
                                                      length(cmp$phi))))
                        "the GH part")))

.korvat_ms_start <- function(x, z, omega = 1, lambda = -0.5) {
  x <- as.matrix(x)
  p <- ncol(x)
  # mean of the mixing variable: E[W] = K_(lambda+1)(omega) / K_lambda(omega)
  ew <- besselK(omega, abs(lambda + 1), expon.scaled = TRUE) /
    besselK(omega, abs(lambda), expon.scaled = TRUE)
  comp <- lapply(.korvat_cluster_moments(x, z, ridge_empty = FALSE, vectors = TRUE), function(mo) {
    gam <- t(mo$e$vectors)
    flip <- diag(gam) < 0
    gam[flip, ] <- -gam[flip, ]
    list(mu = as.double(gam %*% mo$m), alpha = rep(0, p),
         phi = as.double(mo$e$values) / ew, gamma = unname(gam),
         omega = rep(omega, p), lambda = rep(lambda, p))
  })
  list(pi = unname(colMeans(z)), comp = comp)
}

# Host vectors of EMstepMS, EMstepSr and posteriorMS: per component mu, phi, alpha (p
# each, rotated coordinates), the p pairs (omega_j, lambda_j) interleaved, and gamma
# (p x p, column-major).
.korvat_ms_layout <- function(p)
  .korvat_layout(mu = .korvat_field("mu", p), phi = .korvat_field("phi", p),
                 alpha = .korvat_field("alpha", p),
                 ol_ms = .korvat_pair_field("omega", "lambda", p),
                 gamma = .korvat_field("gamma", p, p),
                 entries = c("mu", "alpha", "phi", "gamma", "omega", "lambda"))

.korvat_ms_pack <- function(params, p) .korvat_pack(params, .korvat_ms_layout(p))

.korvat_ms_unpack <- function(v, p, G) .korvat_unpack(v, .korvat_ms_layout(p), G)

.korvat_ms_driver_args <- c("mu", "phi", "alpha", "ol_ms", "gamma", "x", "trace", "max_iter",
                            "n", "p", "G", "tol", "labels", "pi", "power", "n_filled")
.korvat_ms_posterior_args <- c("mu", "phi", "alpha", "ol_ms", "gamma", "n", "p", "G", "pi",
                               "x", "z")

.korvat_ms_posterior <- function(x, params, threads = 1L)
  .korvat_native_posterior("posteriorMS", .korvat_ms_posterior_args,
                           .korvat_ms_layout(NCOL(x)), x, params, threads)
