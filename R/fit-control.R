# Driving one candidate model: the fit of every start through the family object and
# the checks on what the driver returned.

# All starts of one candidate (family, G, q); keeps the start with the largest
# log-likelihood among those that did not fail.
.korvat_fit_candidate <- function(fam, x, G, q, starts, labels, power, max_iter, tol) {
  if (!is.null(fam$unavailable))
    return(list(best = NULL, reasons = fam$unavailable, starts = 0L, nfailed = 0L, npar = NA_real_))
  npar <- tryCatch(as.double(fam$npar(ncol(x), G, q)), error = function(e) NA_real_)
  best <- NULL
  reasons <- character(0)
  nok <- 0L
  for (s in starts) {
    r <- .korvat_fit_start(fam, x, G, q, s, labels, power, max_iter, tol)
    if (is.character(r)) { reasons <- c(reasons, r); next }
    nok <- nok + 1L
    if (.korvat_better_start(r, best)) best <- r
  }
  if (is.null(best) && !length(reasons)) reasons <- "no start values"
  if (length(npar) != 1L || !is.finite(npar)) {
    best <- NULL
    reasons <- c(reasons, "the family gave no valid parameter count")
  }
  list(best = best, reasons = unique(reasons), starts = length(starts),
       nfailed = length(starts) - nok, npar = npar)
}

# One start: parameters from the partition (or as given), the driver run, checks.
# Returns the fit or a character string with the reason it failed.
.korvat_fit_start <- function(fam, x, G, q, s, labels, power, max_iter, tol) {
  if (!is.null(s$error)) return(s$error)
  n <- nrow(x); p <- ncol(x)
  if (!is.null(s$partition)) {
    counts <- tabulate(s$partition, G)
    if (any(counts == 0L)) return("empty component in the starting partition")
    params <- tryCatch(fam$start(x, .korvat_onehot(s$partition, G), q),
                       error = function(e) sprintf("error in start values: %s", conditionMessage(e)))
    if (is.character(params)) return(params)
    template <- NULL
  } else {
    params <- s$params
    # the family's own start for a round-robin partition gives the names and shapes
    # the supplied parameters must have; without it they cannot be checked and not used
    template <- tryCatch(fam$start(x, .korvat_onehot(rep_len(seq_len(G), n), G), q),
                         error = function(e) sprintf("the family's start values to check them against failed: %s",
                                                     conditionMessage(e)))
    if (is.character(template)) return(sprintf("unusable start values: %s", template))
    if (!is.null(.korvat_check_params(template, G, NULL)))
      return("unusable start values: the family's start values to check them against are not finite")
  }
  bad <- .korvat_check_params(params, G, template)
  if (!is.null(bad)) return(sprintf("unusable start values: %s", bad))
  fit <- tryCatch(fam$fit(x, params, labels, power, max_iter, tol),
                  error = function(e) .korvat_error_reason("error in fit", e))
  if (is.character(fit)) return(fit)
  if (!is.list(fit) || is.null(fit$params) || length(fit$loglik) != 1L)
    return("error in fit: the family returned no parameters or log-likelihood")
  bad <- .korvat_failure_reason(fam, fit, x)
  if (!is.null(bad)) return(bad)
  bad <- .korvat_check_params(fit$params, G, NULL)
  if (!is.null(bad)) return(sprintf("fitted parameters unusable: %s", bad))
  z <- tryCatch(fam$posterior(x, fit$params),
                error = function(e) sprintf("error in posterior: %s", conditionMessage(e)))
  if (is.character(z)) return(z)
  if (!is.matrix(z) || nrow(z) != n || ncol(z) != G) return("posterior of wrong shape")
  if (any(!is.finite(z))) return("non-finite posterior probabilities")
  known <- labels > 0L
  if (any(known)) z[known, ] <- .korvat_onehot(labels[known], G)
  list(params = fit$params, trace = as.double(fit$trace), loglik = as.double(fit$loglik),
       iterations = as.integer(fit$iterations), converged = isTRUE(fit$converged),
       z = z, start = s$name, degenerate = .korvat_degenerate_reason(fam, fit$params, z, n))
}

# NULL when params is a usable parameter list for G components, else the reason.
# With a template (the family's own start values) names and shapes must match it.
.korvat_check_params <- function(params, G, template) {
  if (!is.list(params) || is.null(params[["pi"]]) || !is.list(params[["comp"]]))
    return("not a list with 'pi' and 'comp'")
  pi <- params[["pi"]]
  if (!is.numeric(pi) || length(pi) != G) return(sprintf("'pi' must have %d entries", G))
  if (any(!is.finite(pi)) || any(pi < 0)) return("non-finite or negative mixing proportions")
  if (!is.null(template) && abs(sum(pi) - 1) > 1e-8) return("mixing proportions do not sum to 1")
  if (length(params[["comp"]]) != G) return(sprintf("'comp' must hold %d components", G))
  for (g in seq_len(G)) {
    cg <- params[["comp"]][[g]]
    if (!is.list(cg)) return(sprintf("component %d is not a list", g))
    for (k in names(cg)) {
      v <- cg[[k]]
      if (!is.numeric(v) || any(!is.finite(v)))
        return(sprintf("non-finite or non-numeric '%s' in component %d", k, g))
    }
    if (!is.null(template)) {
      tg <- template$comp[[g]]
      miss <- setdiff(names(tg), names(cg))
      if (length(miss)) return(sprintf("component %d lacks %s", g, paste(miss, collapse = ", ")))
      for (k in names(tg)) {
        if (length(cg[[k]]) != length(tg[[k]]) ||
            !identical(as.integer(dim(cg[[k]])), as.integer(dim(tg[[k]]))))
          return(sprintf("'%s' of component %d has the wrong size", k, g))
      }
    }
  }
  NULL
}

