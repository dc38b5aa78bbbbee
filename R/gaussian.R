# Gaussian reference candidates: full-covariance Gaussian mixtures (mclust's "VVV"
# model, hierarchical start) beside the GH-type candidates in the selection table, on
# the same deviance scale.  mclust reports BIC = 2 logLik - npar log n (larger is
# better); here BIC = -2 logLik + npar log n, so its sign is turned.  The rows are a
# reference: they are never selected, since the fit object holds a GH-type model.

.korvat_gaussian_peer <- "mclust"

.korvat_add_gaussian <- function(table, x, G, labels, pkg = .korvat_gaussian_peer) {
  if (!requireNamespace(pkg, quietly = TRUE)) {
    message(sprintf(paste("gaussian = TRUE: package '%s' is not installed, so no Gaussian",
                          "reference rows are added (install it, e.g. Debian's r-cran-mclust)"),
                    pkg))
    return(table)
  }
  n <- nrow(x)
  template <- table[rep(1L, length(G)), , drop = FALSE]
  template[] <- lapply(template, function(col) { col[] <- NA; col })
  rows <- template
  rows$family <- "Gaussian"
  rows$G <- G
  rows$start <- "hierarchical"
  rows$starts <- 1L
  rows$failed_starts <- 0L
  rows$selected <- FALSE
  if (any(labels > 0L)) {
    rows$status <- "failed"
    rows$reason <- "not fitted: the Gaussian reference is unsupervised and labels were given"
  } else {
    for (i in seq_along(G)) {
      r <- .korvat_gaussian_fit(x, G[i], pkg)
      if (is.character(r)) {
        rows$status[i] <- "failed"
        rows$reason[i] <- r
        rows$failed_starts[i] <- 1L
        next
      }
      rows$npar[i] <- r$df
      rows$loglik[i] <- r$loglik
      rows$BIC[i] <- -r$bic
      rows$ICL[i] <- -r$bic - 2 * sum(log(apply(r$z, 1L, max)))
      rows$AIC[i] <- -2 * r$loglik + 2 * r$df
      rows$status[i] <- "fitted"
    }
  }
  table$reference <- FALSE
  rows$reference <- TRUE
  out <- rbind(table, rows)
  rownames(out) <- NULL
  out
}

# One Gaussian mixture of g components, or the reason there is none.  Mclust evaluates
# its helpers in its caller's frame, so the call runs in a frame whose parent is the
# package namespace (nothing is attached to the search path).
.korvat_gaussian_fit <- function(x, g, pkg) {
  env <- list2env(list(x = unname(x), g = as.integer(g)), parent = asNamespace(pkg))
  fit <- tryCatch(
    suppressWarnings(eval(quote(Mclust(x, G = g, modelNames = "VVV", verbose = FALSE)), env)),
    error = function(e) sprintf("Gaussian fit failed: %s", conditionMessage(e)))
  if (is.character(fit)) return(fit)
  if (is.null(fit) || !is.finite(fit$loglik))
    return("Gaussian fit failed (singular covariance or too few observations)")
  fit
}
