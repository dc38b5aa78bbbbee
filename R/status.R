# What a fit's outcome is: failed (the driver left its failure marker, or the
# log-likelihood or a parameter is not a finite number), degenerate (a component has
# collapsed, or the model has more free parameters than there are observations), or
# ok.  Only ok candidates are selected; the others keep their row in the selection
# table with the reason.  Every test is made in the fitted units.
#
# A component has collapsed when its mixing proportion is below 1/n, when its scale
# matrix has a smallest eigenvalue at or below 1e-10 times its largest (it is singular
# to working precision), or when a floored scale (the GH scale diagonal, an FA error
# variance, an MS or blended per-dimension scale) sits at the floor of 1e-05 while the
# component's variance along the direction it scales is below 1e-04 (a hundredth of
# the fitted data's typical spread).  That variance is the one of Cov[X] = E[W] Sigma +
# Var[W] alpha alpha': a scale at the floor has not collapsed when
#  - E[W] is large: along omega -> 0 with lambda > 0 the GH law tends to its
#    variance-gamma limit, E[W] grows without bound and the scale shrinks with
#    E[W] Sigma fixed;
#  - the skewness carries the spread: X_j = mu_j + alpha_j W + sqrt(W phi_j) Z with phi_j
#    at the floor is a shifted and scaled GIG law along j, whose density is bounded;
#  - (FA) an error variance psi_j at the floor is a Heywood case, variable j explained by
#    the factors alone; Sigma = L L' + Psi stays regular, and only the smallest
#    variance of Cov[X] over all directions tells whether the component has collapsed.
# The floor then only stops a scale that the data do not identify.
#
# A component has also collapsed when a mixing variable's concentration has gone to 0
# (omega <= 1e-8) with an index lambda <= d / 2 (d = 1 for a rotated coordinate of MS and
# blended, d = p for the GH law of GH, FA and the blended GH part): the law then tends
# to a variance-gamma one of shape lambda <= d / 2, or to a point mass for lambda < 0,
# whose density is unbounded at its location, and tied observations there make the
# likelihood grow without bound, whatever the variance says.

.korvat_scale_floor <- 1e-05
.korvat_collapsed_variance <- 1e-04
.korvat_singular_ratio <- 1e-10
.korvat_vanishing_concentration <- 1e-08

# The entries j of pairs (omega_j, lambda_j) at the spiked limit: omega_j at most 1e-8 and
# lambda_j at most d / 2.
.korvat_spiked_pairs <- function(omega, lambda, d)
  which(as.double(omega) <= .korvat_vanishing_concentration & as.double(lambda) <= d / 2)

# E[W] of W ~ GIG(lambda, omega, omega) for each (omega, lambda); 1 where it has no
# finite positive value (so that the floor alone decides).
.korvat_mixing_mean <- function(omega, lambda) {
  m <- mapply(function(o, l) suppressWarnings(tryCatch(.korvat_gig_moments(o, l)[["mean"]],
                                                       error = function(e) NaN)),
              as.double(omega), as.double(lambda))
  m[!is.finite(m) | m <= 0] <- 1
  m
}

# Cov[X] of one component (family name, fitted units); NULL when it cannot be formed
# or is not finite.
.korvat_collapse_cov <- function(family, cmp) {
  S <- tryCatch(suppressWarnings(.korvat_component_moments(family, cmp)$cov),
                error = function(e) NULL)
  if (is.null(S) || !all(is.finite(S))) NULL else S
}

# A component's variance along each of its p floored scales: the diagonal of Cov[X] in
# the coordinates the scales live in (the data's for GH, the rotated ones for MS and
# blended, gamma the rotation), or (FA, smallest = TRUE) the smallest eigenvalue of
# Cov[X] for each.  Where Cov[X] cannot be formed, E[W] times the scale.
.korvat_floored_variance <- function(family, cmp, floored, gamma = NULL, smallest = FALSE) {
  S <- .korvat_collapse_cov(family, cmp)
  if (is.null(S)) return(.korvat_mixing_mean(cmp$omega, cmp$lambda) * floored)
  if (smallest) return(rep(min(.korvat_symmetric_eigenvalues(S)), length(floored)))
  if (!is.null(gamma)) S <- gamma %*% S %*% t(gamma)
  diag(as.matrix(S))
}

# Eigenvalues of the symmetric part of S (NaN when S holds a non-finite entry).
.korvat_symmetric_eigenvalues <- function(S) {
  S <- as.matrix(S)
  if (!all(is.finite(S))) return(rep(NaN, nrow(S)))
  eigen((S + t(S)) / 2, symmetric = TRUE, only.values = TRUE)$values
}

# Why the scales of a family's components make them collapsed: one string per
# collapsed component, character(0) when none has (or the family reports no scales).
.korvat_scale_reasons <- function(fam, params) {
  if (!is.function(fam$scales)) return(character(0))
  sc <- tryCatch(fam$scales(params), error = function(e) NULL)
  if (!is.list(sc)) return(character(0))
  out <- character(0)
  for (g in seq_along(sc)) {
    e <- sc[[g]]$eigen
    f <- sc[[g]]$floored
    if (length(e) && all(is.finite(e))) {
      if (!(max(e) > 0)) {
        out <- c(out, sprintf("component %d has a scale matrix without a positive eigenvalue", g))
        next
      }
      ratio <- min(e) / max(e)
      if (ratio <= .korvat_singular_ratio) {
        out <- c(out, sprintf("component %d has a singular scale matrix (smallest / largest eigenvalue %.2g)",
                              g, ratio))
        next
      }
    }
    spiked <- sc[[g]]$spiked
    if (length(spiked)) {
      out <- c(out, sprintf("component %d has a concentration at the limit 0 with a small index (%s): its density is unbounded at its location",
                            g, paste(spiked, collapse = ", ")))
      next
    }
    v <- sc[[g]]$variance
    if (is.null(v)) v <- f * if (is.null(sc[[g]]$mixing)) 1 else rep_len(sc[[g]]$mixing, length(f))
    v <- rep_len(as.double(v), length(f))
    at <- which(f <= .korvat_scale_floor * (1 + 1e-9) & !(v >= .korvat_collapsed_variance))
    if (length(at))
      out <- c(out, sprintf("component %d has %s at the floor of 1e-05 (dimension%s %s)", g,
                            if (length(at) == 1L) "a scale" else "scales",
                            if (length(at) == 1L) "" else "s",
                            if (length(at) <= 6L) paste(at, collapse = ", ")
                            else sprintf("%s, ...: %d of %d", paste(at[1:4], collapse = ", "),
                                         length(at), length(f))))
  }
  out
}

# NULL when a finished fit (fitted units) is not degenerate, else the reason.  z is the
# fit's posterior (labelled rows clamped), n the number of observations.
.korvat_degenerate_reason <- function(fam, params, z, n)
  .korvat_collapse_reason(fam, params, n, colSums(z))

# NULL when no component of the parameters (fitted units) of a fit to n observations has
# collapsed, else the reason; size, the components' posterior probabilities summed over
# the observations, is tested only when given.
.korvat_collapse_reason <- function(fam, params, n, size = NULL) {
  pi <- params$pi
  out <- character(0)
  for (g in which(pi < 1 / n | (if (is.null(size)) FALSE else size < 1)))
    out <- c(out, if (pi[g] < 1 / n) {
                    v <- .korvat_apart(pi[g], 1 / n)
                    sprintf("component %d has collapsed (proportion %s, below 1/n = %s)", g, v[1], v[2])
                  }
                  else sprintf(paste("component %d has collapsed (its posterior probabilities",
                                     "sum to %.3g, less than one observation)"), g, size[g]))
  out <- c(out, .korvat_scale_reasons(fam, params))
  if (length(out)) paste(out, collapse = "; ") else NULL
}

# a and b written with 3 significant digits, or with as many more as they need to differ.
.korvat_apart <- function(a, b) {
  for (d in 3:15) {
    out <- formatC(c(a, b), digits = d, format = "g")
    if (out[1] != out[2]) break
  }
  trimws(out)
}

# NULL when a model of npar free parameters can be estimated from n observations.
.korvat_count_reason <- function(npar, n) {
  if (is.finite(npar) && npar > n)
    sprintf("%s free parameters for %d observations", format(npar), n)
  else NULL
}

# NULL when the family's fit ended cleanly with a finite log-likelihood and finite
# parameters, else the reason it failed: where (the iteration) and the likely cause.
# fit$failed is TRUE when the driver left its failure marker after the last valid
# trace entry.
.korvat_failure_reason <- function(fam, fit, x) {
  n <- nrow(x); p <- ncol(x)
  ll <- fit$loglik
  params <- fit$params
  G <- length(params$pi)
  finite <- vapply(seq_len(G), function(g)
    all(vapply(params$comp[[g]], function(v) all(is.finite(v)), logical(1))), logical(1))
  finite_pi <- all(is.finite(params$pi))
  marker <- isTRUE(fit$failed)
  if (!marker && is.finite(ll) && all(finite) && finite_pi) return(NULL)
  it <- as.integer(fit$iterations)
  if (!marker && it == 0L && is.na(ll))
    return("no iteration ran: the stopping rule held at the start values")
  # the marker follows the last valid entry: the iteration after it failed
  at <- if (marker) it + 1L else max(it, 1L)
  cause <- .korvat_failure_cause(fam, params, finite, ll, n, p)
  if (is.null(cause) && all(finite) && finite_pi) cause <- .korvat_loglik_cause(fam, params, x)
  if (marker && is.null(cause))
    return(sprintf("out of memory: the native fit stopped at iteration %d with finite parameters and log-densities", at))
  if (is.null(cause)) cause <- "non-finite log-likelihood"
  sprintf("numerical failure at iteration %d%s: %s", at,
          if (at == 1L) " (a degenerate start)" else "", cause)
}

# The likeliest cause of a numerical failure, read off the parameters the driver
# returned: overflow, a component gone to NaN, a singular scale matrix, or a component
# left with too few observations for its parameters.  NULL when none shows.
.korvat_failure_cause <- function(fam, params, finite, ll, n, p) {
  G <- length(params$pi)
  bad <- which(!finite)
  if (length(bad)) {
    g <- bad[1L]
    v <- params$comp[[g]]
    inf <- names(v)[vapply(v, function(e) any(is.infinite(e)), logical(1))]
    if (length(inf))
      return(sprintf("overflow: '%s' of component %d became infinite", inf[1L], g))
    nan <- names(v)[vapply(v, function(e) any(is.na(e)), logical(1))]
    return(sprintf("'%s' of component %d is not a number (a singular or overflowing update)",
                   nan[1L], g))
  }
  if (!all(is.finite(params$pi))) return("the mixing proportions are not finite")
  scales <- .korvat_scale_reasons(fam, params)
  if (length(scales)) return(scales[1L])
  few <- which(params$pi * n < p + 1)
  if (length(few))
    return(sprintf("component %d holds %.3g observations' weight, too few for p = %d variables (n too small for G = %d)",
                   few[1L], params$pi[few[1L]] * n, p, G))
  if (identical(ll, Inf)) return("overflow: the log-likelihood is +Inf (an unbounded density)")
  NULL
}

# Why the mixture log-likelihood at finite parameters is not finite, from the family's
# component log-densities: NULL when it is finite (or cannot be evaluated).
.korvat_loglik_cause <- function(fam, params, x) {
  if (!is.function(fam$logdensity)) return(NULL)
  L <- tryCatch(fam$logdensity(x, params), error = function(e) NULL)
  if (!is.matrix(L) || anyNA(L) && !any(is.nan(L))) return(NULL)
  A <- sweep(L, 2L, log(params$pi), "+")
  if (any(is.nan(A))) return("the log-densities are not numbers (a singular or overflowing scale)")
  m <- apply(A, 1L, max)
  if (any(m == Inf)) return("overflow: a density is unbounded (a singular scale matrix)")
  if (any(m == -Inf))
    return(sprintf("%d observation(s) have zero density under every component (underflow)",
                   sum(m == -Inf)))
  NULL
}

# The candidates the criterion compares, by status: the usable fits, and of them only
# those that stopped by the rule (converged or stalled) when any did.  A fit at the
# iteration limit is no maximum, and is often still climbing towards a collapse.
.korvat_compared <- function(status) {
  ok <- status %in% .korvat_fit_statuses
  stopped <- ok & status != "iteration limit"
  if (any(stopped)) stopped else ok
}

# Whether start fit r is to be kept over the best so far: a converged fit beats one
# that is not (stalled or at the iteration limit: not a maximum, and on these data
# mostly a climb towards a boundary where the likelihood has none), which beats a
# degenerate one; then the larger log-likelihood.
.korvat_start_rank <- function(f)
  if (!is.null(f$degenerate)) 0L else if (isTRUE(f$converged)) 2L else 1L

.korvat_better_start <- function(r, best) {
  if (is.null(best)) return(TRUE)
  a <- .korvat_start_rank(r)
  b <- .korvat_start_rank(best)
  if (a != b) return(a > b)
  r$loglik > best$loglik
}

# Outcome of a candidate from its best start and its parameter count:
# list(status = "ok" / "degenerate" / "failed", reason).
.korvat_candidate_status <- function(r, n) {
  if (is.null(r$best))
    return(list(status = "failed", reason = paste(r$reasons, collapse = "; ")))
  why <- c(r$best$degenerate, .korvat_count_reason(r$npar, n))
  if (length(why)) list(status = "degenerate", reason = paste(why, collapse = "; "))
  else list(status = if (is.null(r$best$status)) "ok" else r$best$status,
            reason = if (is.null(r$best$detail)) NA_character_ else r$best$detail)
}

# The reason of an R error met in a fit; an allocation that failed says so first.
.korvat_error_reason <- function(what, e) {
  msg <- conditionMessage(e)
  if (grepl("cannot allocate", msg, fixed = TRUE)) sprintf("out of memory (%s: %s)", what, msg)
  else sprintf("%s: %s", what, msg)
}
