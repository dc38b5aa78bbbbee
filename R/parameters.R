# Named parameters and the moments of every component in the data's units.
#
# Every family is a normal variance-mean mixture: given the mixing variable W,
#   X | W ~ N(mu + W alpha, W Sigma),   W ~ GIG(lambda, omega, omega),
# with GIG density proportional to w^(lambda - 1) exp(-omega (w + 1/w) / 2), so that
#   E[W^k] = K_(lambda+k)(omega) / K_lambda(omega),
#   E[X]   = mu + E[W] alpha,   Cov[X] = E[W] Sigma + Var[W] alpha alpha'.
# GH and FA use this with their own Sigma (FA: the fitted L L' + Psi).  The
# multiple-scaled component rotates, y = Gamma x, and gives rotated coordinate j its
# own W_j ~ GIG(lambda_j, omega_j, omega_j), independent across j:
#   E[y_j] = mu_j + E[W_j] alpha_j,   Var[y_j] = E[W_j] phi_j + Var[W_j] alpha_j^2,
#   E[X] = Gamma' E[y],               Cov[X] = Gamma' diag(Var[y]) Gamma.
# A blended component is the two-part mixture w1 GH + w2 MS sharing mu, alpha, phi and
# Gamma (GH part: one W for all coordinates, Sigma_y = diag(phi)); its moments are those
# of a two-part mixture: E = w1 E1 + w2 E2, Cov = sum_k w_k (C_k + (E_k - E)(E_k - E)').

# The first two moments of W ~ GIG(lambda, omega, omega): c(mean, variance).  Ratios of
# exponentially scaled K (the scaling cancels); K_(-nu) = K_nu.
.korvat_gig_moments <- function(omega, lambda) {
  k <- function(nu) besselK(omega, abs(nu), expon.scaled = TRUE)
  k0 <- k(lambda)
  m1 <- k(lambda + 1) / k0
  m2 <- k(lambda + 2) / k0
  c(mean = m1, var = max(m2 - m1 * m1, 0))
}

.korvat_builtin_family <- function(name)
  is.character(name) && length(name) == 1L && name %in% .korvat_families

# The family object of a fit: built-in families are stored by name and looked up here;
# a user-supplied family object travels with the fit.
.korvat_fit_family <- function(object) {
  if (!is.null(object$family_object)) return(object$family_object)
  .korvat_family_entry(object$family, NULL)
}

# Mean and covariance of one component in the data's coordinates.
.korvat_component_moments <- function(family, cmp) {
  p <- length(cmp$mu)
  gh_moments <- function(mu, alpha, sigma, omega, lambda) {
    w <- .korvat_gig_moments(omega, lambda)
    list(mean = mu + w[["mean"]] * alpha,
         cov = w[["mean"]] * sigma + w[["var"]] * tcrossprod(alpha))
  }
  ms_rotated <- function(cmp) {
    w <- mapply(.korvat_gig_moments, cmp$omega, cmp$lambda)
    list(mean = cmp$mu + w["mean", ] * cmp$alpha,
         cov = diag(w["mean", ] * cmp$phi + w["var", ] * cmp$alpha^2, p))
  }
  back <- function(m, gam) list(mean = drop(crossprod(gam, m$mean)),
                                cov = crossprod(gam, m$cov %*% gam))
  out <- switch(family,
    GH = , FA = gh_moments(cmp$mu, cmp$alpha, cmp$sigma, cmp$omega, cmp$lambda),
    MS = , MSr = back(ms_rotated(cmp), cmp$gamma),
    blended = {
      a <- gh_moments(cmp$mu, cmp$alpha, diag(cmp$phi, p), cmp$omega_gh, cmp$lambda_gh)
      b <- ms_rotated(cmp)
      w <- cmp$blend / sum(cmp$blend)
      m <- w[1] * a$mean + w[2] * b$mean
      C <- w[1] * (a$cov + tcrossprod(a$mean - m)) + w[2] * (b$cov + tcrossprod(b$mean - m))
      back(list(mean = m, cov = C), cmp$gamma)
    })
  out$cov <- (out$cov + t(out$cov)) / 2
  out
}

# Parameters with names: proportions and components C1..CG; entries indexed by the
# variables, or for the rotated families by the rotated coordinates Y1..Yp (rows of
# Gamma); FA loadings by factors F1..Fq.  Added for every built-in family:
#   mean      p x G  E[X] of each component,
#   cov       p x p x G  Cov[X] of each component,
#   location  p x G  mu in the data's coordinates (Gamma' mu for the rotated families),
#   skewness  p x G  alpha in the data's coordinates (Gamma' alpha likewise).
.korvat_named_parameters <- function(params, family, vars) {
  G <- length(params$pi)
  p <- length(vars)
  comps <- paste0("C", seq_len(G))
  out <- list(pi = stats::setNames(as.double(params$pi), comps), comp = params$comp)
  names(out$comp) <- comps
  if (!.korvat_builtin_family(family)) return(out)
  rot <- paste0("Y", seq_len(p))
  name_cmp <- function(cmp) {
    for (k in names(cmp)) {
      v <- cmp[[k]]
      if (k == "blend") { names(v) <- c("GH", "MS"); cmp[[k]] <- v; next }
      if (family %in% c("GH", "FA")) {
        if (k %in% c("mu", "alpha", "psi")) names(v) <- vars
        if (k == "sigma") dimnames(v) <- list(vars, vars)
        if (k == "loadings") dimnames(v) <- list(vars, paste0("F", seq_len(ncol(v))))
      } else {
        if (k %in% c("mu", "alpha", "phi") || k %in% c("omega", "lambda") && length(v) == p)
          names(v) <- rot
        if (k == "gamma") dimnames(v) <- list(rot, vars)
      }
      cmp[[k]] <- v
    }
    cmp
  }
  out$comp <- lapply(out$comp, name_cmp)
  mom <- lapply(out$comp, function(cmp) .korvat_component_moments(family, cmp))
  out$mean <- matrix(vapply(mom, function(m) as.double(m$mean), double(p)), p, G,
                     dimnames = list(vars, comps))
  out$cov <- array(vapply(mom, function(m) as.double(m$cov), double(p * p)), c(p, p, G),
                   dimnames = list(vars, vars, comps))
  rotated <- family %in% c("MS", "MSr", "blended")
  orig <- function(k) matrix(vapply(out$comp, function(cmp)
    as.double(if (rotated) crossprod(cmp$gamma, cmp[[k]]) else cmp[[k]]), double(p)), p, G,
    dimnames = list(vars, comps))
  out$location <- orig("mu")
  out$skewness <- orig("alpha")
  out
}

# The native parameters (pi, comp) without names, as the family routines take them.
.korvat_native_parameters <- function(params) {
  list(pi = unname(params$pi), comp = lapply(unname(params$comp), function(cmp)
    lapply(cmp, function(v) { attributes(v) <- if (is.matrix(v)) list(dim = dim(v)); v })))
}

# Tail index and GIG summaries of each component, one row per component (per rotated
# coordinate for the multiple-scaled families).
.korvat_mixing_table <- function(params, family) {
  comp <- params$comp
  rows <- lapply(names(comp), function(g) {
    cmp <- comp[[g]]
    if (family %in% c("GH", "FA"))
      return(data.frame(component = g, part = "", omega = cmp$omega, lambda = cmp$lambda))
    ms <- data.frame(component = g, part = names(cmp$mu), omega = cmp$omega,
                     lambda = cmp$lambda)
    if (family == "blended")
      ms <- rbind(data.frame(component = g, part = "GH", omega = cmp$omega_gh,
                             lambda = cmp$lambda_gh), ms)
    ms
  })
  out <- do.call(rbind, rows)
  w <- mapply(.korvat_gig_moments, out$omega, out$lambda)
  out$EW <- w["mean", ]
  out$VarW <- w["var", ]
  rownames(out) <- NULL
  out
}
