# Printing and summaries of fitted "korvat" models.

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

