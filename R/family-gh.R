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
    posterior = .korvat_gh_posterior,
    logdensity = function(x, params)
      .korvat_native_posterior("logdensityGH", setdiff(.korvat_gh_posterior_args, "pi"),
                               .korvat_gh_layout(NCOL(x)), x, params),
    rescale = .korvat_gh_rescale,
    scales = .korvat_gh_scales
  )
}

# Parameters of x = s y + c from those of y: mu -> s mu + c, alpha -> s alpha,
# sigma -> s^2 sigma; omega and lambda are unchanged.
.korvat_gh_rescale <- function(params, center, s)
  .korvat_each_component(params, function(cmp) {
    cmp$mu <- .korvat_rescale_location(cmp$mu, center, s)
    cmp$alpha <- .korvat_rescale_linear(cmp$alpha, s)
    cmp$sigma <- .korvat_rescale_square(cmp$sigma, s)
    cmp
  })

# Per component: the eigenvalues of the scale matrix, the floored diagonal and the
# component's variance along each variable.
.korvat_gh_scales <- function(params)
  lapply(params$comp, function(cmp) {
    f <- diag(as.matrix(cmp$sigma))
    list(eigen = .korvat_symmetric_eigenvalues(cmp$sigma), floored = f,
         variance = .korvat_floored_variance("GH", cmp, f),
         spiked = if (length(.korvat_spiked_pairs(cmp$omega, cmp$lambda, length(cmp$mu))))
           "the mixing variable")
  })

.korvat_gh_start <- function(x, z, q = NULL) {
  x <- as.matrix(x)
  p <- ncol(x)
  comp <- lapply(.korvat_cluster_moments(x, z, ridge_empty = TRUE), function(mo)
    list(mu = unname(mo$m), alpha = rep(0, p), sigma = unname(matrix(mo$S, p, p)),
         omega = 1, lambda = -0.5))
  list(pi = unname(colMeans(z)), comp = comp)
}

# Host vectors of EMstepGH and posteriorGH: per component mu (p), alpha (p), sigma
# (p x p, column-major) and the pair (omega, lambda).
.korvat_gh_layout <- function(p)
  .korvat_layout(mu = .korvat_field("mu", p), alpha = .korvat_field("alpha", p),
                 sigma = .korvat_field("sigma", p, p),
                 ol = .korvat_pair_field("omega", "lambda", 1L),
                 entries = c("mu", "alpha", "sigma", "omega", "lambda"))

.korvat_gh_pack <- function(params, p) .korvat_pack(params, .korvat_gh_layout(p))

.korvat_gh_unpack <- function(v, p, G) .korvat_unpack(v, .korvat_gh_layout(p), G)

.korvat_gh_driver_args <- c("mu", "alpha", "sigma", "ol", "n", "p", "G", "trace", "max_iter",
                            "tol", "labels", "pi", "power", "x", "n_filled")
.korvat_gh_posterior_args <- c("mu", "alpha", "sigma", "ol", "n", "p", "G", "pi", "x", "z")

.korvat_gh_fit <- function(x, params, labels, power, max_iter, tol, threads = 1L)
  .korvat_native_fit("EMstepGH", .korvat_gh_driver_args, .korvat_gh_layout(NCOL(x)), x,
                     params, labels, power, max_iter, tol, threads = threads)

.korvat_gh_posterior <- function(x, params, threads = 1L)
  .korvat_native_posterior("posteriorGH", .korvat_gh_posterior_args,
                           .korvat_gh_layout(NCOL(x)), x, params, threads)
