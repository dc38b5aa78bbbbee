# Blended family: every component is a weighted sum w1 f_GH + w2 f_MS of a generalized
# hyperbolic density with diagonal scale in rotated coordinates (concentration omega_gh,
# index lambda_gh) and a multiple-scaled density (per-dimension concentrations omega_j
# and indices lambda_j); both parts share the location mu, skewness alpha, scales phi
# (rotated coordinates) and the orientation Gamma.  The native EMstep driver also
# estimates the blending weights (w1, w2), keeping w2 at 0.01 or above.
#
# Starting values from a membership matrix z (n x G, rows of 0/1 from a partition):
#   pi, mu, alpha, phi, Gamma, omega_j, lambda_j as the MS family starts them
#              (cluster moments; Gamma from the eigenvectors of the cluster covariance,
#              phi from the variances of the rotated coordinates, omega_j = 1,
#              lambda_j = -0.5);
#   omega_gh = 1, lambda_gh = -0.5: the mixing variable of the GH part then also has
#              mean 1, so both parts start with the cluster's rotated variances;
#   blend    = c(0.5, 0.5): the two parts weigh the same at the start.
# Free parameters counted by npar: G - 1 proportions and, per component, p locations,
# p skewness entries, p scales, 2p per-dimension (omega, lambda), p (p - 1) / 2 angles
# of the orientation, the GH-part (omega, lambda) and one blending weight (w1 + w2 = 1).

.korvat_family_blended <- function() {
  list(
    name = "blended",
    start = .korvat_blended_start,
    fit = .korvat_blended_fit,
    npar = function(p, G, q = NULL) (G - 1) + G * (5 * p + p * (p - 1) / 2 + 3),
    posterior = .korvat_blended_posterior,
    logdensity = function(x, params)
      .korvat_native_posterior("logdensity", setdiff(.korvat_blended_posterior_args, "pi"),
                               .korvat_blended_layout(NCOL(x)), x, params),
    rescale = .korvat_ms_rescale,
    scales = .korvat_ms_scales_of("blended")
  )
}

.korvat_blended_default_blend <- c(0.5, 0.5)

.korvat_blended_start <- function(x, z, q = NULL) {
  params <- .korvat_ms_start(x, z, omega = 1, lambda = -0.5)
  params$comp <- lapply(params$comp, function(cmp)
    c(cmp, list(omega_gh = 1, lambda_gh = -0.5, blend = .korvat_blended_default_blend)))
  params
}

# Host vectors of EMstep and posterior: the MS family's, plus per component the GH
# part's pair (omega_gh, lambda_gh) and the blending weights (w_gh, w_ms).
.korvat_blended_layout <- function(p) {
  ms <- .korvat_ms_layout(p)
  structure(c(ms, list(ol_gh = .korvat_pair_field("omega_gh", "lambda_gh", 1L),
                       blend = .korvat_field("blend", 2L))),
            entries = c(attr(ms, "entries"), "omega_gh", "lambda_gh", "blend"))
}

.korvat_blended_driver_args <- c("mu", "phi", "alpha", "ol_ms", "gamma", "ol_gh", "blend", "x",
                                 "trace", "max_iter", "n", "p", "G", "tol", "labels", "power",
                                 "pi", "n_filled")
.korvat_blended_posterior_args <- c("mu", "phi", "alpha", "ol_ms", "gamma", "ol_gh", "blend",
                                    "n", "p", "G", "pi", "x", "z")

.korvat_blended_fit <- function(x, params, labels, power, max_iter, tol, threads = 1L)
  .korvat_native_fit("EMstep", .korvat_blended_driver_args, .korvat_blended_layout(NCOL(x)),
                     x, params, labels, power, max_iter, tol, threads = threads)

.korvat_blended_posterior <- function(x, params, threads = 1L)
  .korvat_native_posterior("posterior", .korvat_blended_posterior_args,
                           .korvat_blended_layout(NCOL(x)), x, params, threads)
