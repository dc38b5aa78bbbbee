# Posterior probabilities and classification of new data.

predict.korvat <- function(object, newdata, ...) {
  if (missing(newdata) || is.null(newdata)) newdata <- object$data
  else {
    # a plain vector of p values is one observation (for p = 1, a set of observations)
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
  }
  z <- object$family_object$posterior(unname(newdata), object$parameters)
  z <- matrix(as.double(z), nrow(newdata), object$G,
              dimnames = list(rownames(newdata), colnames(object$z)))
  bad <- rowSums(!is.finite(z)) > 0
  if (any(bad))
    warning(sprintf("%d observation(s) of newdata have non-finite posterior probabilities (classification NA): their densities are not representable",
                    sum(bad)), call. = FALSE)
  list(z = z, classification = max.col(z, ties.method = "first"))
}

