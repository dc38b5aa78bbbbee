# The usual accessors of fitted "korvat" models: logLik, nobs, BIC, AIC, coef, fitted.

logLik.korvat <- function(object, ...) {
  structure(object$loglik, df = object$npar, nobs = object$n, class = "logLik")
}

nobs.korvat <- function(object, ...) object$n

.korvat_criterion_table <- function(objects, values, name) {
  if (length(objects) == 1L) return(values[[1L]])
  out <- data.frame(df = vapply(objects, function(o) as.double(o$npar), double(1)),
                    v = unlist(values))
  names(out)[2L] <- name
  out
}

BIC.korvat <- function(object, ...) {
  objects <- list(object, ...)
  .korvat_criterion_table(objects, lapply(objects, function(o) o$BIC), "BIC")
}

AIC.korvat <- function(object, ..., k = 2) {
  objects <- list(object, ...)
  .korvat_criterion_table(objects, lapply(objects, function(o) -2 * o$loglik + k * o$npar), "AIC")
}

coef.korvat <- function(object, ...) object$parameters

fitted.korvat <- function(object, type = c("posterior", "classification"), ...) {
  type <- match.arg(type)
  if (type == "posterior") object$z else object$classification
}
