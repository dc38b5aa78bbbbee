# Densities, posterior probabilities and classification of new data, outlier scores and
# simulation from a fitted model.

# newdata as a checked numeric matrix with the fitted model's columns (the fitted data
# when missing or NULL).  A plain vector of p values is one observation (for p = 1, a set
# of observations).
.korvat_newdata <- function(object, newdata) {
  if (missing(newdata) || is.null(newdata)) return(object$data)
  if (is.numeric(newdata) && is.null(dim(newdata)) && object$p > 1L &&
      length(newdata) == object$p)
    newdata <- matrix(newdata, 1L, object$p, dimnames = list(NULL, names(newdata)))
  newdata <- .korvat_check_x(newdata, min_n = 1L, what = "newdata")
  if (ncol(newdata) != object$p)
    stop(sprintf("newdata has %d columns but the model was fitted to %d", ncol(newdata), object$p),
         call. = FALSE)
  nm <- colnames(object$data)
  if (!is.null(colnames(newdata)) && all(nm %in% colnames(newdata)))
    newdata <- newdata[, nm, drop = FALSE]
  newdata
}

# n x G component log-densities log f_g(x_i) from the family's native density routine.
.korvat_component_logdens <- function(object, x) {
  L <- .korvat_logdens_in_units(object, unname(x))
  matrix(as.double(L), nrow(x), object$G, dimnames = list(rownames(x), colnames(object$z)))
}

# log sum_g exp(L[, g] + log pi_g), the largest term shifted out.
.korvat_mixture_logdens <- function(L, pi) {
  A <- sweep(L, 2L, log(pi), "+")
  m <- apply(A, 1L, max)
  out <- m + log(rowSums(exp(A - m)))
  out[is.infinite(m)] <- m[is.infinite(m)]
  out
}

dkorvat <- function(object, newdata, log = FALSE, components = FALSE) {
  if (!inherits(object, "korvat")) stop("object must be a fitted korvat model", call. = FALSE)
  x <- .korvat_newdata(object, if (missing(newdata)) NULL else newdata)
  L <- .korvat_component_logdens(object, x)
  if (components) return(if (log) L else exp(L))
  d <- .korvat_mixture_logdens(L, object$pi)
  names(d) <- rownames(x)
  if (log) d else exp(d)
}

# Outlier scores: the mixture log-density of each observation, flagged when below the
# `level` quantile of the log-densities of the fitted data.
outlier_score <- function(object, newdata, level = 0.01) {
  if (!inherits(object, "korvat")) stop("object must be a fitted korvat model", call. = FALSE)
  if (!is.numeric(level) || length(level) != 1L || !is.finite(level) || level <= 0 || level >= 1)
    stop("level must be one number between 0 and 1", call. = FALSE)
  ref <- dkorvat(object, log = TRUE)
  threshold <- stats::quantile(ref, level, names = FALSE, type = 7)
  ld <- if (missing(newdata) || is.null(newdata)) ref else dkorvat(object, newdata, log = TRUE)
  out <- data.frame(logdensity = unname(ld), outlier = unname(ld < threshold),
                    row.names = names(ld))
  attr(out, "threshold") <- threshold
  attr(out, "level") <- level
  out
}

# Component labels as the user gave them: the levels of factor labels, else 1..G.
.korvat_label_values <- function(object, cls) {
  if (is.null(object$label_levels)) return(cls)
  lev <- .korvat_component_names(object$G, object$label_levels)
  factor(lev[cls], levels = lev)
}

predict.korvat <- function(object, newdata, type = NULL, ...) {
  x <- .korvat_newdata(object, if (missing(newdata)) NULL else newdata)
  if (!is.null(type)) type <- match.arg(type, c("classification", "z", "density"))
  if (identical(type, "density")) return(dkorvat(object, x))
  z <- .korvat_posterior_in_units(object, unname(x))
  z <- matrix(as.double(z), nrow(x), object$G, dimnames = list(rownames(x), colnames(object$z)))
  bad <- rowSums(!is.finite(z)) > 0
  if (any(bad))
    warning(sprintf("%d observation(s) of newdata have non-finite posterior probabilities (classification NA): their densities are not representable",
                    sum(bad)), call. = FALSE)
  cls <- max.col(z, ties.method = "first")
  cls <- .korvat_label_values(object, cls)
  if (identical(type, "z")) return(z)
  if (identical(type, "classification")) return(cls)
  list(z = z, classification = cls)
}

# ---- simulation -------------------------------------------------------------------

# n draws of W ~ GIG(lambda, omega, omega) by inversion of the distribution function
# of T = log W, whose density exp(lambda t - omega cosh t) / (2 K_lambda(omega)) is
# log-concave with mode asinh(lambda / omega): the log-density is tabulated on a fine
# grid between the points where it has fallen 40 below its maximum, the distribution
# function integrated by the trapezoidal rule with exact exponential pieces, and the
# uniforms mapped through its inverse (piecewise linear in t).
.korvat_rgig <- function(n, omega, lambda, grid = 4097L) {
  if (n == 0L) return(numeric(0))
  g <- function(t) lambda * t - omega * cosh(t)
  t0 <- asinh(lambda / omega)
  g0 <- g(t0)
  drop <- function(t) g0 - g(t) - 40
  s <- 1 / sqrt(sqrt(lambda^2 + omega^2))
  edge <- function(dir) {
    step <- s
    while (drop(t0 + dir * step) < 0) step <- 2 * step
    stats::uniroot(drop, sort(c(t0, t0 + dir * step)), tol = 1e-10)$root
  }
  t <- seq(edge(-1), edge(1), length.out = grid)
  h <- exp(g(t) - g0)
  # exact integral of the exponential interpolating h between grid points
  dt <- diff(t)
  a <- h[-grid]; b <- h[-1L]
  piece <- ifelse(abs(a - b) > 1e-12 * (a + b), dt * (b - a) / (log(b) - log(a)), dt * a)
  cdf <- c(0, cumsum(piece))
  cdf <- cdf / cdf[grid]
  exp(stats::approx(cdf, t, xout = stats::runif(n), ties = "ordered")$y)
}

# Draws of one component: n observations (rows) in the data's coordinates.
.korvat_rcomponent <- function(family, cmp, n) {
  p <- length(cmp$mu)
  if (n == 0L) return(matrix(0, 0L, p))
  normal <- function(n, p) matrix(stats::rnorm(n * p), n, p)
  gh_draw <- function(n, mu, alpha, root, omega, lambda) {
    w <- .korvat_rgig(n, omega, lambda)
    sweep(outer(w, alpha) + sqrt(w) * (normal(n, p) %*% root), 2L, mu, "+")
  }
  ms_draw <- function(n) {
    W <- vapply(seq_len(p), function(j) .korvat_rgig(n, cmp$omega[j], cmp$lambda[j]),
                double(n))
    W <- matrix(W, n, p)
    sweep(sweep(W, 2L, cmp$alpha, "*") + sqrt(sweep(W, 2L, cmp$phi, "*")) * normal(n, p),
          2L, cmp$mu, "+")
  }
  sym_root <- function(S) {
    e <- eigen(S, symmetric = TRUE)
    t(e$vectors %*% diag(sqrt(pmax(e$values, 0)), p))
  }
  switch(family,
    GH = , FA = gh_draw(n, cmp$mu, cmp$alpha, sym_root(cmp$sigma), cmp$omega, cmp$lambda),
    MS = , MSr = ms_draw(n) %*% cmp$gamma,
    blended = {
      w <- cmp$blend / sum(cmp$blend)
      part <- stats::runif(n) < w[1]
      y <- matrix(0, n, p)
      y[part, ] <- gh_draw(sum(part), cmp$mu, cmp$alpha, diag(sqrt(cmp$phi), p),
                           cmp$omega_gh, cmp$lambda_gh)
      y[!part, ] <- ms_draw(sum(!part))
      y %*% cmp$gamma
    })
}

simulate.korvat <- function(object, nsim = 1, seed = NULL, n = object$n, ...) {
  if (!.korvat_builtin_family(object$family))
    stop("simulate() needs one of the built-in families", call. = FALSE)
  nsim <- .korvat_whole(nsim, "nsim", lower = 1)
  n <- .korvat_whole(n, "n", lower = 1)
  if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE)) stats::runif(1)
  if (is.null(seed)) {
    rng_state <- get(".Random.seed", envir = globalenv())
  } else {
    old <- get(".Random.seed", envir = globalenv())
    set.seed(seed)
    rng_state <- structure(seed, kind = as.list(RNGkind()))
    on.exit(assign(".Random.seed", old, envir = globalenv()))
  }
  params <- .korvat_native_parameters(object$parameters)
  vars <- colnames(object$data)
  one <- function() {
    cls <- sample.int(object$G, n, replace = TRUE, prob = params$pi)
    x <- matrix(0, n, object$p, dimnames = list(NULL, vars))
    for (g in seq_len(object$G)) {
      r <- cls == g
      if (any(r)) x[r, ] <- .korvat_rcomponent(object$family, params$comp[[g]], sum(r))
    }
    attr(x, "classification") <- .korvat_label_values(object, cls)
    x
  }
  # as stats::simulate: a list of nsim simulated data sets, sim_1, ..., whatever nsim is
  out <- lapply(seq_len(nsim), function(i) one())
  names(out) <- paste0("sim_", seq_len(nsim))
  attr(out, "seed") <- rng_state
  out
}
