# The units a model is fitted in.  korvat() fits y = (x - c) / s, with c the column
# means and s one positive power of two, and reports everything in the data's units:
# with x = s y + c every family's parameters map back exactly (locations, skewness,
# scales and loadings scale with s or s^2, a rotated location also takes Gamma c;
# orientations, (omega, lambda) and blending weights do not change), and every
# density picks up the Jacobian s^-p, so that a log-likelihood in the data's units is
# the fitted one minus n p log s.  Posterior probabilities do not change at all.
#
# s = 2^k with k the nearest whole number to log2 of sqrt(mean_j v_j), v_j the
# variance of column j about its mean with divisor n: the fitted data have a mean
# column variance between 1/2 and 2, and dividing by s is exact (it only moves the
# exponent), so the fitted data are the centred data to the last bit.

# The units of x: list(center, scale).  scale = FALSE gives the identity (c = 0, s = 1).
.korvat_units <- function(x, scale = TRUE) {
  p <- ncol(x)
  if (!isTRUE(scale)) return(list(center = rep(0, p), scale = 1))
  center <- colMeans(x)
  # column spreads relative to each column's largest magnitude m_j, so that neither the
  # deviations nor their squares overflow for finite data of any size
  m <- vapply(seq_len(p), function(j) {
    .korvat_collect(x, full = FALSE)
    max(abs(x[, j]))
  }, double(1))
  v <- vapply(seq_len(p), function(j) {
    .korvat_collect(x, full = FALSE)
    if (m[j] == 0) return(0)
    mean((x[, j] / m[j] - center[j] / m[j])^2)
  }, double(1))
  # log of the mean column variance, sum_j m_j^2 v_j / p, with the largest term
  # shifted out
  lv <- 2 * log2(m[v > 0]) + log2(v[v > 0])
  if (!length(lv) || !all(is.finite(lv))) return(list(center = unname(center), scale = 1))
  top <- max(lv)
  k <- round(0.5 * (top + log2(sum(2^(lv - top))) - log2(p)))
  list(center = unname(center), scale = 2^min(max(k, -1022), 1023))
}

# Data in the fitted units: x / s - c / s, the same bits as (x - c) / s for a power of
# two s but with no intermediate overflow; `names` (if given) become the column names.
.korvat_to_fitted <- function(x, units, names = NULL) {
  s <- units$scale
  # one column at a time: the one copy of the data and a column of scratch
  y <- x
  # (a double matrix as it is: the replacement would make a wrapper of it, which a later
  # routine reading its values in place copies once more)
  if (!is.double(y)) storage.mode(y) <- "double"
  for (j in seq_len(ncol(x))) {
    y[, j] <- x[, j] / s - units$center[j] / s
    .korvat_collect(x, full = FALSE)
  }
  # (the copy keeps the attributes of x; the primitive replacement on the one local
  # reference names it in place, where attributes<- or colnames<- would wrap it)
  if (!is.null(names)) dimnames(y) <- list(dimnames(y)[[1L]], names)
  y
}

# Whether a family maps its parameters between units; a family object without a
# rescale entry is fitted on the data as given.
.korvat_rescalable <- function(fam) is.function(fam$rescale)

# A parameter list in fitted units mapped to the data's units (x = s y + c) ...
.korvat_params_to_data <- function(fam, params, units) {
  if (!.korvat_rescalable(fam) || is.null(params)) return(params)
  fam$rescale(params, units$center, units$scale)
}

# ... and back: y = x / s - c / s is the same map with centre -c / s and scale 1 / s.
.korvat_params_to_fitted <- function(fam, params, units) {
  if (!.korvat_rescalable(fam) || is.null(params)) return(params)
  s <- units$scale
  fam$rescale(params, -units$center / s, 1 / s)
}

# The units a family is fitted in: the data's own units for a family without rescale.
.korvat_family_units <- function(fam, units) {
  if (.korvat_rescalable(fam)) units
  else list(center = rep(0, length(units$center)), scale = 1)
}

# Shared pieces of the families' rescale entries (x = s y + c): every component
# through f, a location, a skewness or loading, and a variance-like scale.
.korvat_each_component <- function(params, f) {
  params$comp <- lapply(params$comp, f)
  params
}
.korvat_rescale_location <- function(mu, center, s) s * mu + center
.korvat_rescale_linear <- function(v, s) s * v
# (s * (s * v), not s^2 * v: s^2 alone can leave the double range where s^2 v does not)
.korvat_rescale_square <- function(v, s) s * (s * v)

# Supplied start parameters (in the data's units) mapped to the fitted units; a list
# that cannot be mapped is an unusable start.
.korvat_starts_in_units <- function(starts, fam, units) {
  if (!.korvat_rescalable(fam) || (units$scale == 1 && all(units$center == 0))) return(starts)
  lapply(starts, function(s) {
    if (is.null(s$params) || !is.null(s$error)) return(s)
    mapped <- tryCatch(.korvat_params_to_fitted(fam, s$params, units), error = function(e) e)
    if (inherits(mapped, "error"))
      s$error <- sprintf("unusable start values: %s", conditionMessage(mapped))
    else s$params <- mapped
    s
  })
}

# A candidate's best fit in the data's units: the parameters mapped back (those in
# the fitted units kept as fitted_params), log-likelihood and trace less n p log s.
.korvat_candidate_to_data <- function(res, fam, units, n, p) {
  b <- res$best
  if (is.null(b)) return(res)
  shift <- n * p * log(units$scale)
  b$fitted_params <- b$params
  b$params <- .korvat_params_to_data(fam, b$params, units)
  b$loglik <- b$loglik - shift
  b$trace <- b$trace - shift
  res$best <- b
  res
}

# The model's family, the rows of x (data's units) in the units it was fitted in, and
# the model's parameters mapped there.  The parameters in the data's units are the
# model (they may have been replaced); the fitted ones kept from the fit serve only
# where the data's units overflow the double range.
.korvat_fitted_view <- function(object, x) {
  fam <- .korvat_fit_family(object)
  params <- .korvat_native_parameters(object$parameters)
  # a model whose recorded units do not fit its data (a margin built from a fit, for
  # instance) is evaluated in the data's units
  if (is.null(object$units) || !.korvat_rescalable(fam) ||
      length(object$units$center) != ncol(x))
    return(list(fam = fam, x = x, params = params, scale = 1))
  mapped <- .korvat_params_to_fitted(fam, params, object$units)
  if (!all(is.finite(unlist(mapped))) && !is.null(object$fitted_parameters))
    mapped <- object$fitted_parameters
  list(fam = fam, x = .korvat_to_fitted(x, object$units), params = mapped,
       scale = object$units$scale)
}

# Component log-densities log f_g(x_i) in the data's units, evaluated in the fitted
# units (where nothing overflows) less p log s.
.korvat_logdens_in_units <- function(object, x) {
  v <- .korvat_fitted_view(object, x)
  if (!is.function(v$fam$logdensity))
    stop(sprintf("family %s has no density routine", object$family), call. = FALSE)
  L <- v$fam$logdensity(v$x, v$params)
  if (v$scale == 1) L else L - ncol(x) * log(v$scale)
}

# Posterior probabilities of the rows of x (data's units), computed in the fitted units.
# A row whose weighted densities pi_g f_g all lie below the smallest normal double (in
# the fitted units) is far from every component: its posterior is formed from the
# log-densities with the largest shifted out, and a warning says how many there were.
.korvat_posterior_in_units <- function(object, x) {
  v <- .korvat_fitted_view(object, x)
  z <- v$fam$posterior(v$x, v$params)
  ld <- if (is.function(v$fam$logdensity))
    tryCatch(v$fam$logdensity(v$x, v$params), error = function(e) NULL)
  if (is.matrix(ld) && identical(dim(ld), dim(z)) && !anyNA(ld)) {
    l <- sweep(ld, 2L, log(v$params$pi), "+")
    m <- apply(l, 1L, max)
    far <- is.finite(m) & m < log(.Machine$double.xmin)
    if (any(far)) {
      e <- exp(l[far, , drop = FALSE] - m[far])
      z[far, ] <- e / rowSums(e)
      warning(sprintf("%d observation(s) lie so far from every component that all their densities underflow; their posterior probabilities come from the log-densities",
                      sum(far)), call. = FALSE)
    }
  }
  z
}
