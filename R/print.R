# Printing and summaries of fitted "korvat" models: format methods give the lines, print
# methods write them.

# "1 variable", "4 variables".
.korvat_count <- function(k, what, plural = paste0(what, "s"))
  sprintf("%s %s", format(k, big.mark = ","), if (isTRUE(k == 1)) what else plural)

.korvat_fmt <- function(v, digits) format(v, digits = digits)

.korvat_stopped <- function(object) {
  if (!is.null(object$status)) return(object$status)
  if (isTRUE(object$converged)) "converged" else "iteration limit"
}

format.korvat <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  nc <- nrow(x$selection)
  c(sprintf("Korvat mixture: %s family, G = %s%s", x$family, .korvat_count(x$G, "component"),
            if (is.na(x$q)) "" else sprintf(", q = %s", .korvat_count(x$q, "factor"))),
    sprintf("n = %s, p = %s%s", .korvat_count(x$n, "observation"), .korvat_count(x$p, "variable"),
            if (is.null(x$labels)) "" else sprintf(", %s labelled", format(sum(x$labels > 0L)))),
    sprintf("log-likelihood %s with %s", .korvat_fmt(x$loglik, digits),
            .korvat_count(as.integer(x$npar), "free parameter")),
    sprintf("BIC %s, ICL %s, AIC %s (deviance scale: smaller is better)",
            .korvat_fmt(x$BIC, digits), .korvat_fmt(x$ICL, digits), .korvat_fmt(x$AIC, digits)),
    sprintf("selected by %s among %s%s", x$criterion, .korvat_count(nc, "candidate model"),
            .korvat_status_counts(x$selection$status[!.korvat_reference_rows(x$selection)])),
    sprintf("EM: %s, %s", .korvat_count(x$iterations, "iteration"), .korvat_stopped(x)),
    paste("mixing proportions:", paste(format(x$pi, digits = digits), collapse = " ")))
}

print.korvat <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  writeLines(format(x, digits = digits, ...))
  invisible(x)
}

# Rows of the selection table that hold a usable fit, and the reference rows.
.korvat_row_ok <- function(sel)
  sel$status %in% c("ok", "fitted", "converged", "stalled", "iteration limit")
.korvat_reference_rows <- function(sel)
  if (is.null(sel$reference)) rep(FALSE, nrow(sel)) else sel$reference %in% TRUE

# The candidate table in at most `width` columns: a mark column ("*" selected, "r"
# Gaussian reference), family, G, q (only when some family uses factors), npar, the
# log-likelihood and the criteria with one decimal, iterations and status.  Reasons of
# failed rows and the meaning of the marks follow the table.
.korvat_format_selection <- function(sel, criterion, width = getOption("width", 80L)) {
  ref <- .korvat_reference_rows(sel)
  mark <- ifelse(sel$selected %in% TRUE, "*", ifelse(ref, "r", " "))
  num <- function(v) ifelse(is.na(v), "-", formatC(v, format = "f", digits = 1L))
  int <- function(v) ifelse(is.na(v), "-", format(v))
  cols <- list(" " = mark, family = sel$family, G = int(sel$G))
  if (any(!is.na(sel$q))) cols$q <- int(sel$q)
  cols$npar <- int(sel$npar)
  cols$logLik <- num(sel$loglik)
  for (k in c("BIC", "ICL", "AIC")) cols[[k]] <- num(sel[[k]])
  cols$iter <- int(sel$iterations)
  # a fit reported only as "ok" shows how its EM run ended
  status <- sel$status
  if (!is.null(sel$converged)) {
    i <- status == "ok" & !ref & !is.na(sel$converged)
    status[i] <- ifelse(sel$converged[i], "converged", "iteration limit")
  }
  cols$status <- status
  left <- c(" ", "family", "status")
  body <- vapply(names(cols), function(k) {
    v <- c(k, cols[[k]])
    if (k == " ") v[1] <- " "
    formatC(v, width = max(nchar(v)), flag = if (k %in% left) "-" else " ")
  }, character(nrow(sel) + 1L))
  if (is.null(dim(body))) body <- matrix(body, nrow = 1L)
  lines <- apply(body, 1L, paste, collapse = " ")
  lines <- substr(sub(" +$", "", lines), 1L, width)
  # fits at the iteration limit are compared only when no fit stopped by the rule
  left_out <- status %in% .korvat_fit_statuses & !.korvat_compared(status)
  among <- if (any(left_out)) "the converged and stalled fits" else "the usable fits"
  notes <- sprintf("* selected (smallest %s among %s)", criterion, among)
  if (any(ref))
    notes <- c(notes, "r Gaussian reference (mclust, full covariances): shown, never selected")
  bad <- which(!.korvat_row_ok(sel) & !is.na(sel$reason))
  why <- vapply(bad, function(i)
    sprintf("%s G = %d%s (%s): %s", sel$family[i], sel$G[i],
            if (is.na(sel$q[i])) "" else sprintf(" q = %d", sel$q[i]), sel$status[i],
            sel$reason[i]),
    character(1))
  why <- unlist(lapply(why, strwrap, width = width, indent = 2L, exdent = 6L))
  c(lines, notes, if (length(why)) c("Not usable (never selected):", why))
}

summary.korvat <- function(object, truth = NULL, parameters = FALSE, ...) {
  G <- object$G
  cls <- as.integer(object$classification)
  sizes <- tabulate(cls, G)
  names(sizes) <- colnames(object$z)
  out <- list(family = object$family, G = G, q = object$q, n = object$n, p = object$p,
              loglik = object$loglik, npar = object$npar, BIC = object$BIC, ICL = object$ICL,
              AIC = object$AIC, criterion = object$criterion, iterations = object$iterations,
              converged = object$converged, status = .korvat_stopped(object), sizes = sizes,
              proportions = stats::setNames(as.double(object$pi), colnames(object$z)),
              selection = object$selection, labels_table = NULL, truth_table = NULL, ari = NULL,
              parameters = if (parameters) object$parameters)
  if (!is.null(object$labels)) {
    known <- object$labels > 0L
    model <- predict(object, type = "classification")
    lev <- colnames(object$z)
    out$labels_table <- table(label = factor(lev[object$labels[known]], levels = lev),
                              model = factor(lev[as.integer(model)[known]], levels = lev))
  }
  if (!is.null(truth)) {
    if (length(truth) != object$n)
      stop(sprintf("truth must have one entry per observation (%d)", object$n), call. = FALSE)
    out$truth_table <- table(truth = truth, cluster = factor(colnames(object$z)[cls],
                                                              levels = colnames(object$z)))
    out$ari <- ari(truth, cls)
  }
  class(out) <- "summary.korvat"
  out
}

# Parameters in a few blocks: E[X] and Cov[X] of each component, the location and
# skewness in the data's coordinates, and the mixing-variable (tail) parameters.
.korvat_format_parameters <- function(par, family, digits) {
  block <- function(title, m) c(title, utils::capture.output(print(m, digits = digits)))
  G <- length(par$pi)
  out <- character(0)
  if (!is.null(par$mean)) {
    out <- c(out, block("Component means E[X]:", par$mean))
    if (nrow(par$mean) == 1L) {
      # one variable: the variances side by side, named as the means
      v <- matrix(par$cov, 1L, G, dimnames = dimnames(par$mean))
      out <- c(out, block("Component variances Var[X]:", v))
    } else {
      for (g in seq_len(G))
        out <- c(out, block(sprintf("Covariance Cov[X] of %s:", dimnames(par$cov)[[3L]][g]),
                            par$cov[, , g]))
    }
    out <- c(out, block("Location (mu) in the data's coordinates:", par$location),
             block("Skewness (alpha) in the data's coordinates:", par$skewness),
             .korvat_format_family_parameters(par, digits))
    mix <- .korvat_mixing_table(par, family)
    mix[c("omega", "lambda", "EW", "VarW")] <- lapply(mix[c("omega", "lambda", "EW", "VarW")],
                                                      signif, digits)
    if (all(mix$part == "")) mix$part <- NULL
    names(mix)[match(c("EW", "VarW"), names(mix))] <- c("E[W]", "Var[W]")
    head <- "Mixing variable W ~ GIG(index lambda, chi = psi = omega), mean and variance:"
    out <- c(out, head,
             utils::capture.output(print(mix, row.names = FALSE)))
    if (family == "blended")
      out <- c(out, block("Blending weights (GH part, MS part):",
                          t(vapply(par$comp, function(cmp) cmp$blend, double(2)))))
  } else {
    out <- c(out, "Parameters (family-specific):", utils::capture.output(utils::str(par$comp)))
  }
  out
}

# The parameters only some families have, one block per kind: the scales along the
# principal directions and the orientations (multiple-scaled and blended components), the
# factor loadings and error variances (factor analysers).
.korvat_format_family_parameters <- function(par, digits) {
  block <- function(title, m) c(title, utils::capture.output(print(m, digits = digits)))
  comp <- par$comp
  cols <- function(field) {
    m <- do.call(cbind, lapply(comp, function(cmp) cmp[[field]]))
    colnames(m) <- names(comp)
    m
  }
  out <- character(0)
  if (!is.null(comp[[1L]]$phi) && !is.null(comp[[1L]]$gamma)) {
    out <- c(out, block("Scales (phi) along the principal directions Y = gamma x:", cols("phi")))
    # (with one variable the orientation is 1)
    for (g in if (length(comp[[1L]]$phi) > 1L) names(comp))
      out <- c(out, block(sprintf("Orientation (gamma) of %s, one direction per row:", g),
                          comp[[g]]$gamma))
  }
  if (!is.null(comp[[1L]]$loadings)) {
    for (g in names(comp))
      out <- c(out, block(sprintf("Factor loadings of %s:", g), comp[[g]]$loadings))
    out <- c(out, block("Error variances (psi):", cols("psi")))
  }
  out
}

format.summary.korvat <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  width <- getOption("width", 80L)
  out <- c(
    sprintf("Korvat mixture: %s family, G = %d%s; n = %d, p = %d", x$family, x$G,
            if (is.na(x$q)) "" else sprintf(", q = %d", x$q), x$n, x$p),
    sprintf("log-likelihood %s, %s", .korvat_fmt(x$loglik, digits),
            .korvat_count(as.integer(x$npar), "free parameter")),
    sprintf("EM: %s, %s", .korvat_count(x$iterations, "iteration"), x$status),
    sprintf("BIC %s  ICL %s  AIC %s  (deviance scale: smaller is better)",
            .korvat_fmt(x$BIC, digits), .korvat_fmt(x$ICL, digits), .korvat_fmt(x$AIC, digits)),
    "")
  tab <- rbind(size = format(x$sizes), proportion = formatC(x$proportions, digits = 3L, format = "f"))
  out <- c(out, utils::capture.output(print(noquote(tab), right = TRUE)), "")
  if (!is.null(x$parameters))
    out <- c(out, .korvat_format_parameters(x$parameters, x$family, digits), "")
  out <- c(out, sprintf("Candidate models (selected by %s):", x$criterion),
           .korvat_format_selection(x$selection, x$criterion, width))
  if (!is.null(x$labels_table))
    out <- c(out, "", "Known labels against the model's own classification:",
             utils::capture.output(print(x$labels_table)))
  if (!is.null(x$truth_table))
    out <- c(out, "", "Classification against the given truth:",
             utils::capture.output(print(x$truth_table)),
             sprintf("adjusted Rand index %s", format(x$ari, digits = digits)))
  out
}

print.summary.korvat <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  writeLines(format(x, digits = digits, ...))
  invisible(x)
}

# " (2 failed, 1 degenerate)" for a vector of candidate statuses, "" when none is.
.korvat_status_counts <- function(status) {
  k <- c(failed = sum(status == "failed"), degenerate = sum(status == "degenerate"))
  k <- k[k > 0L]
  if (!length(k)) "" else sprintf(" (%s)", paste(k, names(k), collapse = ", "))
}
