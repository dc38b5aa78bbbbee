# Methods for fitted "korvat" models: printing, summaries, plots, prediction on
# new data and the usual accessors (logLik, BIC, AIC, coef, fitted, nobs).

print.korvat <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat(sprintf("Korvat mixture: %s family, G = %d component%s%s\n", x$family, x$G,
              if (x$G == 1L) "" else "s", if (is.na(x$q)) "" else sprintf(", q = %d factors", x$q)))
  cat(sprintf("n = %d observations, p = %d variables%s\n", x$n, x$p,
              if (is.null(x$labels)) "" else sprintf(", %d labelled", sum(x$labels > 0L))))
  cat(sprintf("log-likelihood %s with %d free parameters\n",
              format(x$loglik, digits = digits), as.integer(x$npar)))
  cat(sprintf("BIC %s, ICL %s, AIC %s (smaller is better)\n", format(x$BIC, digits = digits),
              format(x$ICL, digits = digits), format(x$AIC, digits = digits)))
  nc <- nrow(x$selection); nf <- sum(x$selection$status != "ok")
  cat(sprintf("selected by %s among %d candidate model%s%s\n", x$criterion, nc,
              if (nc == 1L) "" else "s", if (nf) sprintf(" (%d failed)", nf) else ""))
  cat(sprintf("EM: %d iteration%s, %s\n", x$iterations, if (x$iterations == 1L) "" else "s",
              if (x$converged) "stopped by the Aitken rule" else "stopped at the iteration limit"))
  cat("mixing proportions:", format(x$pi, digits = digits), "\n")
  invisible(x)
}

summary.korvat <- function(object, truth = NULL, ...) {
  G <- object$G
  sizes <- tabulate(object$classification, G)
  names(sizes) <- colnames(object$z)
  out <- list(family = object$family, G = G, q = object$q, n = object$n, p = object$p,
              loglik = object$loglik, npar = object$npar, BIC = object$BIC, ICL = object$ICL,
              AIC = object$AIC, criterion = object$criterion, iterations = object$iterations,
              converged = object$converged, sizes = sizes,
              proportions = stats::setNames(object$pi, colnames(object$z)),
              selection = object$selection, labels_table = NULL, truth_table = NULL, ari = NULL)
  if (!is.null(object$labels)) {
    known <- object$labels > 0L
    model <- predict(object)$classification
    out$labels_table <- table(label = object$labels[known],
                              model = factor(model[known], levels = seq_len(G)))
  }
  if (!is.null(truth)) {
    if (length(truth) != object$n)
      stop(sprintf("truth must have one entry per observation (%d)", object$n), call. = FALSE)
    out$truth_table <- table(truth = truth,
                             cluster = factor(object$classification, levels = seq_len(G)))
    out$ari <- ari(truth, object$classification)
  }
  class(out) <- "summary.korvat"
  out
}

print.summary.korvat <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat(sprintf("Korvat mixture: %s family, G = %d%s; n = %d, p = %d\n", x$family, x$G,
              if (is.na(x$q)) "" else sprintf(", q = %d", x$q), x$n, x$p))
  cat(sprintf("log-likelihood %s, %d free parameters; EM %d iterations (%s)\n",
              format(x$loglik, digits = digits), as.integer(x$npar), x$iterations,
              if (x$converged) "converged" else "iteration limit"))
  cat(sprintf("BIC %s  ICL %s  AIC %s  (smaller is better; selected by %s)\n\n",
              format(x$BIC, digits = digits), format(x$ICL, digits = digits),
              format(x$AIC, digits = digits), x$criterion))
  tab <- rbind(size = format(x$sizes), proportion = formatC(x$proportions, digits = 3L, format = "f"))
  print(noquote(tab), right = TRUE)
  cat("\nCandidate models:\n")
  sel <- x$selection
  cols <- c("family", "G", "q", "npar", "loglik", "BIC", "ICL", "AIC", "iterations",
            "converged", "status")
  show <- sel[, cols]
  for (k in c("loglik", "BIC", "ICL", "AIC")) show[[k]] <- round(show[[k]], 2)
  if (all(is.na(show$q))) show$q <- NULL
  show[[" "]] <- ifelse(sel$selected, "*", "")
  print(show, row.names = FALSE)
  bad <- sel$status != "ok"
  if (any(bad)) {
    cat("\nFailed candidates:\n")
    for (i in which(bad))
      cat(sprintf("  %s G = %d%s: %s\n", sel$family[i], sel$G[i],
                  if (is.na(sel$q[i])) "" else sprintf(" q = %d", sel$q[i]), sel$reason[i]))
  }
  if (!is.null(x$labels_table)) {
    cat("\nKnown labels against the model's own classification:\n")
    print(x$labels_table)
  }
  if (!is.null(x$truth_table)) {
    cat("\nClassification against the given truth:\n")
    print(x$truth_table)
    cat(sprintf("adjusted Rand index %s\n", format(x$ari, digits = digits)))
  }
  invisible(x)
}

plot.korvat <- function(x, what = c("classification", "trace", "selection"), ...) {
  what <- match.arg(what)
  switch(what,
    classification = {
      cls <- x$classification
      cols <- grDevices::hcl.colors(max(x$G, 2L), "Dark 3")[cls]
      if (x$p == 1L) {
        graphics::plot(x$data[, 1L], cls, col = cols, pch = cls, xlab = colnames(x$data)[1L],
                       ylab = "component", yaxt = "n",
                       main = sprintf("%s mixture, G = %d", x$family, x$G), ...)
        graphics::axis(2L, at = seq_len(x$G))
      } else {
        graphics::pairs(x$data, col = cols, pch = cls,
                        main = sprintf("%s mixture, G = %d", x$family, x$G), ...)
      }
    },
    trace = {
      graphics::plot(seq_along(x$trace), x$trace, type = "b", pch = 20, xlab = "EM iteration",
                     ylab = "log-likelihood", main = sprintf("%s mixture, G = %d", x$family, x$G), ...)
    },
    selection = {
      sel <- x$selection
      crit <- x$criterion
      key <- ifelse(is.na(sel$q), sel$family, sprintf("%s q=%d", sel$family, sel$q))
      keys <- unique(key)
      y <- sel[[crit]]
      if (all(is.na(y))) stop("no candidate model has a finite criterion to plot", call. = FALSE)
      cols <- grDevices::hcl.colors(max(length(keys), 2L), "Dark 3")
      graphics::plot(range(sel$G), range(y, na.rm = TRUE), type = "n", xlab = "G",
                     ylab = sprintf("%s (smaller is better)", crit), xaxt = "n",
                     main = sprintf("Model selection by %s", crit), ...)
      graphics::axis(1L, at = sort(unique(sel$G)))
      for (k in seq_along(keys)) {
        r <- key == keys[k]
        graphics::lines(sel$G[r], y[r], type = "b", col = cols[k], pch = k)
      }
      b <- which(sel$selected)
      graphics::points(sel$G[b], y[b], pch = 1, cex = 2.5)
      graphics::legend("topright", legend = keys, col = cols[seq_along(keys)],
                       pch = seq_along(keys), lty = 1, bty = "n")
    })
  invisible(x)
}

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
