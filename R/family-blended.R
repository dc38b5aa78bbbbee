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
    posterior = .korvat_blended_posterior
  )
}

.korvat_blended_default_blend <- c(0.5, 0.5)

.korvat_blended_start <- function(x, z, q = NULL) {
  params <- .korvat_ms_start(x, z, omega = 1, lambda = -0.5)
  params$comp <- lapply(params$comp, function(cmp)
    c(cmp, list(omega_gh = 1, lambda_gh = -0.5, blend = .korvat_blended_default_blend)))
  params
}

# The host vectors of EMstep from the parameter list, and back.
.korvat_blended_pack <- function(params, p) {
  v <- .korvat_ms_pack(params, p)
  comp <- params$comp
  v$ol_gh <- as.double(unlist(lapply(comp, function(cmp) c(cmp$omega_gh, cmp$lambda_gh))))
  v$blend <- as.double(unlist(lapply(comp, `[[`, "blend")))
  v
}

.korvat_blended_unpack <- function(v, p, G) {
  params <- .korvat_ms_unpack(v, p, G)
  params$comp <- lapply(seq_len(G), function(g)
    c(params$comp[[g]], list(omega_gh = v$ol_gh[2L * g - 1L], lambda_gh = v$ol_gh[2L * g],
                             blend = v$blend[c(2L * g - 1L, 2L * g)])))
  params
}

.korvat_blended_fit <- function(x, params, labels, power, max_iter, tol) {
  x <- as.matrix(x)
  n <- nrow(x); p <- ncol(x); G <- length(params$pi)
  v <- .korvat_blended_pack(params, p)
  limit <- as.integer(max_iter) + 3L
  res <- .C("EMstep",
            mu = v$mu, phi = v$phi, alpha = v$alpha, ol_ms = v$ol_ms, gamma = v$gamma,
            ol_gh = v$ol_gh, blend = v$blend, x = as.double(x),
            trace = c(0, 1, 3, double(max(limit - 3L, 0L))), max_iter = limit,
            n = as.integer(n), p = as.integer(p), G = as.integer(G), tol = as.double(tol),
            labels = as.integer(labels), power = as.integer(power), pi = v$pi,
            n_filled = integer(1), PACKAGE = "Korvat")
  .korvat_fit_result(res, limit, tol, .korvat_blended_unpack(res, p, G))
}

.korvat_blended_posterior <- function(x, params) {
  x <- as.matrix(x)
  n <- nrow(x); p <- ncol(x); G <- length(params$pi)
  v <- .korvat_blended_pack(params, p)
  res <- .C("posterior", mu = v$mu, phi = v$phi, alpha = v$alpha, ol_ms = v$ol_ms,
            gamma = v$gamma, ol_gh = v$ol_gh, blend = v$blend, n = as.integer(n),
            p = as.integer(p), G = as.integer(G), pi = v$pi, x = as.double(x),
            z = double(n * G), PACKAGE = "Korvat")
  matrix(res$z, n, G)
}
