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
    posterior = .korvat_fa_posterior,
    logdensity = function(x, params)
      .korvat_native_posterior("logdensityFA", setdiff(.korvat_gh_posterior_args, "pi"),
                               .korvat_gh_layout(NCOL(x)), x, params),
    rescale = .korvat_fa_rescale,
    scales = .korvat_fa_scales
  )
}

# Parameters of x = s y + c from those of y: as for the GH family, and the loadings
# L -> s L, the error variances psi -> s^2 psi (so that sigma = L L' + Psi still holds).
.korvat_fa_rescale <- function(params, center, s)
  .korvat_each_component(.korvat_gh_rescale(params, center, s), function(cmp) {
    cmp$loadings <- .korvat_rescale_linear(cmp$loadings, s)
    cmp$psi <- .korvat_rescale_square(cmp$psi, s)
    cmp
  })

# Per component: the eigenvalues of sigma, the floored error variances and, for each,
# the smallest variance of the component over all directions (an error variance at the
# floor is a Heywood case, a collapse only when Cov[X] itself collapses).
.korvat_fa_scales <- function(params)
  lapply(params$comp, function(cmp) {
    f <- as.double(cmp$psi)
    list(eigen = .korvat_symmetric_eigenvalues(cmp$sigma), floored = f,
         variance = .korvat_floored_variance("FA", cmp, f, smallest = TRUE),
         spiked = if (length(.korvat_spiked_pairs(cmp$omega, cmp$lambda, length(cmp$mu))))
           "the mixing variable")
  })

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

# Host vectors of EMstepFA: the GH family's, plus the loadings, each block holding entry
# (variable i, factor j) at i*q + j (t(L) column by column), and the error variances, each
# block the full p x p diagonal matrix.  posteriorFA takes the GH family's vectors.
.korvat_fa_layout <- function(p, q) {
  gh <- .korvat_gh_layout(p)
  loadings <- list(size = p * q, pack = function(cmp) as.double(t(cmp$loadings)),
                   unpack = function(b) list(loadings = matrix(b, p, q, byrow = TRUE)))
  psi <- list(size = p * p, pack = function(cmp) as.double(diag(cmp$psi, p)),
              unpack = function(b) list(psi = diag(matrix(b, p, p))))
  structure(c(gh, list(loadings = loadings, psi = psi)),
            entries = c(attr(gh, "entries"), "loadings", "psi"))
}

.korvat_fa_driver_args <- c("mu", "alpha", "sigma", "ol", "n", "p", "G", "trace", "max_iter",
                            "tol", "labels", "pi", "loadings", "psi", "q", "power", "x",
                            "n_filled")

.korvat_fa_fit <- function(x, params, labels, power, max_iter, tol, threads = 1L) {
  if (!all(vapply(params$comp, function(cmp) is.matrix(cmp$loadings), logical(1))))
    stop("the loadings must be p x q matrices", call. = FALSE)
  q <- ncol(params$comp[[1L]]$loadings)
  .korvat_native_fit("EMstepFA", .korvat_fa_driver_args, .korvat_fa_layout(NCOL(x), q), x,
                     params, labels, power, max_iter, tol, extra = list(q = as.integer(q)),
                     threads = threads)
}

.korvat_fa_posterior <- function(x, params, threads = 1L)
  .korvat_native_posterior("posteriorFA", .korvat_gh_posterior_args,
                           .korvat_gh_layout(NCOL(x)), x, params, threads)
