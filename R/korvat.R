# korvat(): validation of the user's input, starting partitions, the fit of every
# candidate model (family x G x q x start) through the family objects, and the
# selection of one model by an information criterion.
#
# Criteria are on the deviance scale, smaller is better:
#   BIC = -2 logLik + npar log(n),  AIC = -2 logLik + 2 npar,
#   ICL = BIC - 2 sum_i log z[i, c(i)]  with c(i) the most probable component.
# They equal stats::BIC() and stats::AIC() applied to logLik(fit).

.korvat_families <- c("GH", "MS", "MSr", "FA", "blended")
.korvat_start_methods <- c("kmeans", "hclust", "random")
.korvat_max_iter <- 10000000L
.korvat_max_nstart <- 1000L

korvat <- function(x, G = 1:5, family = "GH", q = 1, labels = NULL, power = 1,
                   start = "kmeans", nstart = 5, nkeep = 2,
                   criterion = c("BIC", "ICL", "AIC"), max_iter = 10000, tol = 1e-8,
                   accelerate = TRUE, verbose = interactive(), seed = NULL, cores = 1,
                   gaussian = FALSE, threads = 1, scale = TRUE) {
  cl <- match.call()
  default_start <- missing(start)
  # the column names are attached to the data as given only after the fit: naming
  # the caller's matrix copies it, and that copy would be held through every fit
  x <- .korvat_check_x(x, names = FALSE)
  n <- nrow(x); p <- ncol(x)
  vars <- .korvat_column_names(x)
  criterion <- .korvat_match_name(criterion, c("BIC", "ICL", "AIC"), "criterion")
  if (!is.logical(gaussian) || length(gaussian) != 1L || is.na(gaussian))
    stop("gaussian must be TRUE or FALSE", call. = FALSE)
  if (!is.logical(scale) || length(scale) != 1L || is.na(scale))
    stop("scale must be TRUE or FALSE", call. = FALSE)
  label_levels <- if (is.factor(labels)) levels(labels)
  user_starts <- .korvat_check_start(start, n)
  if (!is.null(user_starts$G)) {
    if (missing(G)) G <- user_starts$G
    else {
      G <- .korvat_check_G(G)
      if (!identical(G, user_starts$G))
        stop(sprintf("the supplied start has %d components but G = %s was asked for",
                     user_starts$G, paste(G, collapse = ", ")), call. = FALSE)
    }
  }
  G <- .korvat_check_G(G)
  if (n <= max(G))
    stop(sprintf("x has %d observations; fitting G = %d components needs at least %d",
                 n, max(G), max(G) + 1L), call. = FALSE)
  families <- .korvat_resolve_family(family)
  uses_q <- vapply(families, function(f) f$uses_q, logical(1))
  # "all" on one variable: a factor analyser needs q < p, so it has no model there
  if (p == 1L && is.character(family) && any(tolower(family) == "all") && !all(uses_q)) {
    families <- families[!uses_q]
    uses_q <- uses_q[!uses_q]
  }
  q <- .korvat_check_q(q, p, any(uses_q))
  labels <- .korvat_check_labels(labels, n, G)
  power <- .korvat_whole(power, "power", lower = 0)
  nstart <- .korvat_whole(nstart, "nstart", lower = 1)
  nkeep <- .korvat_whole(nkeep, "nkeep", lower = 1)
  if (!is.logical(accelerate) || length(accelerate) != 1L || is.na(accelerate))
    stop("accelerate must be TRUE or FALSE", call. = FALSE)
  if (!is.logical(verbose) || length(verbose) != 1L || is.na(verbose))
    stop("verbose must be TRUE or FALSE", call. = FALSE)
  # every start of every candidate is a partition of n observations held at once
  if (nstart > .korvat_max_nstart)
    stop(sprintf("nstart must be at most %d", .korvat_max_nstart), call. = FALSE)
  max_iter <- .korvat_whole(max_iter, "max_iter", lower = 1)
  # every fit holds a trace of max_iter + 3 values
  if (max_iter > .korvat_max_iter)
    stop(sprintf("max_iter must be at most %d", .korvat_max_iter), call. = FALSE)
  if (!is.numeric(tol) || length(tol) != 1L || !is.finite(tol) || tol <= 0)
    stop("tol must be one positive finite number", call. = FALSE)
  tol <- as.double(tol)
  if (!is.null(seed) && (!is.numeric(seed) || length(seed) != 1L || !is.finite(seed) ||
                         abs(seed) > .Machine$integer.max))
    stop("seed must be NULL or one number of at most .Machine$integer.max in size", call. = FALSE)
  cores <- .korvat_whole(cores, "cores", lower = 1)
  threads <- .korvat_whole(threads, "threads", lower = 1)
  if (threads > 1024L) stop("threads must be at most 1024", call. = FALSE)

  # The fitted units: centred by the column means, divided by a power of two s.
  units <- .korvat_units(x, scale)
  .korvat_collect(x)
  y <- .korvat_to_fitted(x, units, vars)
  .korvat_collect(x)

  # Starting partitions for each G, drawn here (in this process, in order of G) so
  # that parallel fitting sees exactly the partitions a serial run sees.  Partitions
  # do not depend on the units; they are made on the centred data divided by s (also
  # with scale = FALSE), where no distance over- or underflows.
  starts <- .korvat_make_starts(if (scale) y else .korvat_to_fitted(x, .korvat_units(x)),
                                G, labels, user_starts, nstart, seed)
  .korvat_collect(x)

  tasks <- list()
  for (fi in seq_along(families)) {
    qs <- if (families[[fi]]$uses_q) q else NA_integer_
    for (g in G) for (qq in qs) tasks[[length(tasks) + 1L]] <- list(family = fi, G = g, q = qq)
  }
  # a family fitted on the data as given sees them with their column names
  if (!all(vapply(families, .korvat_rescalable, logical(1))) && is.null(colnames(x)))
    x <- .korvat_named(x, vars)
  ctl <- .korvat_control(max_iter, tol, accelerate, nkeep, verbose)
  # the starts of other methods a candidate falls back on, at the default start only
  if (default_start && !is.null(attr(starts, "seed")))
    ctl$fallback <- list(seed = attr(starts, "seed"), methods = user_starts$methods)
  on.exit(ctl$progress$done(), add = TRUE)
  work <- .korvat_task_runner(families, x, q, starts, labels, power, ctl, threads, y, units)
  results <- ctl$progress$run(length(tasks), .korvat_map(tasks, work, cores))
  rm(work, y)
  .korvat_collect(x)
  if (is.null(colnames(x))) x <- .korvat_named(x, vars)

  table <- .korvat_selection_table(tasks, families, results, n, criterion)
  ctl$progress$done()
  ok <- table$status %in% .korvat_fit_statuses
  nfail <- sum(table$status == "failed")
  ndeg <- sum(table$status == "degenerate")
  if (!any(ok))
    stop(structure(class = c("korvat_no_model", "error", "condition"),
                   list(message = .korvat_none_usable(table, x), call = NULL, selection = table)))
  pool <- .korvat_compared(table$status)
  crit <- table[[criterion]]
  best <- which(pool)[which.min(crit[pool])]
  table$selected <- seq_len(nrow(table)) == best
  if (nfail + ndeg > 0L) {
    what <- if (!ndeg) "failed"
            else if (!nfail) "are degenerate (not selected)"
            else sprintf("failed and %d %s degenerate (not selected)", ndeg,
                         if (ndeg == 1L) "is" else "are")
    .korvat_warn(sprintf("%d of %d candidate models %s; see the 'selection' table of the result",
                         if (nfail) nfail else ndeg, nrow(table), what))
  }
  nonconv <- sum(ok & table$status != "converged")
  if (nonconv > 0L) {
    kinds <- unique(table$status[ok & table$status != "converged"])
    text <- c(sprintf(paste0("%d of %d fitted candidate models did not converge (%s); see the ",
                             "'status' and 'reason' columns of the 'selection' table."),
                      nonconv, sum(ok), paste(kinds, collapse = ", ")),
              if (any(ok & !pool)) "Those at the iteration limit were not selected.",
              if ("iteration limit" %in% kinds) "A larger max_iter or more starts may help.",
              if ("stalled" %in% kinds)
                paste("A stalled fit moves along a ridge of nearly equal likelihood, where",
                      "the stopping rule, not a maximum, fixes the estimate."))
    .korvat_warn(paste(text, collapse = " "))
  }

  if (gaussian) table <- .korvat_add_gaussian(table, x, G, labels)

  task <- tasks[[best]]
  res <- results[[best]]
  fam <- families[[task$family]]
  fit <- res$best
  z <- fit$z
  comps <- .korvat_component_names(ncol(z), label_levels)
  colnames(z) <- comps
  cls <- max.col(z, ties.method = "first")
  npar <- table$npar[best]
  params <- .korvat_named_parameters(fit$params, fam$name, colnames(x))
  names(params$pi) <- names(params$comp) <- comps
  for (k in c("mean", "location", "skewness")) if (!is.null(params[[k]])) colnames(params[[k]]) <- comps
  if (!is.null(params$cov)) dimnames(params$cov)[[3L]] <- comps
  builtin <- .korvat_builtin_family(fam$name) && is.null(fam$custom)
  out <- list(
    call = cl, family = fam$name, G = task$G, q = task$q, n = n, p = p,
    parameters = params, pi = params$pi,
    z = z, classification = .korvat_label_values(list(label_levels = label_levels, G = task$G), cls),
    uncertainty = 1 - z[cbind(seq_len(n), cls)],
    loglik = fit$loglik, trace = fit$trace, trace_iterations = fit$trace_iterations,
    iterations = fit$iterations, status = fit$status, converged = fit$converged,
    npar = npar,
    BIC = table$BIC[best], ICL = table$ICL[best], AIC = table$AIC[best],
    criterion = criterion, start = fit$start, selection = table,
    labels = if (any(labels > 0L)) labels else NULL, label_levels = label_levels,
    power = power, data = x, family_object = if (!builtin) fam,
    units = .korvat_family_units(fam, units), fitted_parameters = fit$fitted_params)
  class(out) <- "korvat"
  out
}

# A warning of the call, its text wrapped at 76 columns.
.korvat_warn <- function(text)
  warning(paste(strwrap(text, width = 76L), collapse = "\n"), call. = FALSE)

# ---- input checks -----------------------------------------------------------

# One of the given names, matched without regard to case (a unique prefix is enough);
# the first when the argument is the default vector.
.korvat_match_name <- function(arg, choices, what) {
  if (identical(arg, choices)) return(choices[1L])
  if (!is.character(arg) || length(arg) != 1L || is.na(arg))
    stop(sprintf("%s must be one of %s", what, paste0('"', choices, '"', collapse = ", ")),
         call. = FALSE)
  i <- pmatch(tolower(arg), tolower(choices))
  if (is.na(i))
    stop(sprintf("unknown %s \"%s\": it should be one of %s", what, arg,
                 paste0('"', choices, '"', collapse = ", ")), call. = FALSE)
  choices[i]
}

# Component names: the levels of factor labels (then C<k> for components beyond them),
# else C1..CG.
.korvat_component_names <- function(G, levels = NULL) {
  out <- paste0("C", seq_len(G))
  if (length(levels)) out[seq_len(min(G, length(levels)))] <- levels[seq_len(min(G, length(levels)))]
  out
}

.korvat_whole <- function(v, name, lower) {
  if (!is.numeric(v) || length(v) != 1L || !is.finite(v) || v != round(v) || v < lower)
    stop(sprintf("%s must be one whole number >= %d", name, lower), call. = FALSE)
  if (abs(v) > .Machine$integer.max) stop(sprintf("%s is too large", name), call. = FALSE)
  as.integer(v)
}

.korvat_check_x <- function(x, min_n = 2L, what = "x", names = TRUE) {
  if (is.data.frame(x)) {
    bad <- !vapply(x, is.numeric, logical(1))
    if (any(bad))
      stop(sprintf("%s must be numeric: column(s) %s are not numeric", what,
                   paste0("'", names(x)[bad], "'", collapse = ", ")), call. = FALSE)
    if (ncol(x) > 0L && nrow(x) == 0L) stop(sprintf("%s has no rows", what), call. = FALSE)
    x <- as.matrix(x)
  }
  if (is.numeric(x) && is.null(dim(x))) x <- matrix(x, ncol = 1L)
  if (!is.numeric(x) || !is.matrix(x))
    stop(sprintf("%s must be a numeric matrix, data frame or vector", what), call. = FALSE)
  if (ncol(x) < 1L) stop(sprintf("%s has no columns", what), call. = FALSE)
  if (nrow(x) < 1L) stop(sprintf("%s has no rows", what), call. = FALSE)
  if (nrow(x) < min_n)
    stop(sprintf("%s must have at least %d observation%s (rows)", what, min_n,
                 if (min_n == 1L) "" else "s"), call. = FALSE)
  # (anyNA, min and max make no table of the size of x, where range would first copy
  # the matrix into one vector; the count only on the error path)
  if (anyNA(x) || is.infinite(min(x)) || is.infinite(max(x)))
    stop(sprintf("%s contains %d non-finite value(s) (NA, NaN or Inf); remove or impute them first",
                 what, sum(!is.finite(x))), call. = FALSE)
  # (only when needed: on a double matrix the replacement returns a wrapper of the data,
  # which the first routine that writes or passes its values on copies in full)
  if (!is.double(x)) storage.mode(x) <- "double"
  if (names && is.null(colnames(x))) colnames(x) <- .korvat_column_names(x)
  x
}

# A garbage collection when the data x are large (at least 2^17 doubles, 1 MiB).
# The column-at-a-time work on the data leaves many vectors of n doubles behind;
# collected before the next large allocation, their memory is used again instead of
# adding to the peak of the process.  Inside loops over columns a collection of the
# youngest generation only (where that scratch lives; well under a millisecond), between
# the large steps a full one.  Small data: not worth the time of a collection.
.korvat_collect <- function(x, full = TRUE) {
  if (length(x) >= 131072) invisible(gc(verbose = FALSE, full = full))
  invisible(NULL)
}

# x with the column names vars.  Set with one replacement of all its attributes, which R
# makes on data shared with the caller without copying the values (colnames<- copied
# them).
.korvat_named <- function(x, vars) {
  a <- attributes(x)
  a$dimnames <- list(rownames(x), vars)
  attributes(x) <- a
  x
}

# The column names of x, V1..Vp where it has none.
.korvat_column_names <- function(x)
  if (is.null(colnames(x))) paste0("V", seq_len(ncol(x))) else colnames(x)

.korvat_check_G <- function(G) {
  if (!is.numeric(G) || length(G) < 1L || any(!is.finite(G)) || any(G != round(G)) || any(G < 1))
    stop("G must be a vector of whole numbers >= 1", call. = FALSE)
  if (any(G > .Machine$integer.max)) stop("G is too large", call. = FALSE)
  sort(unique(as.integer(G)))
}

.korvat_check_q <- function(q, p, needed) {
  if (!is.numeric(q) || length(q) < 1L || any(!is.finite(q)) || any(q != round(q)) || any(q < 1))
    stop("q must be a vector of whole numbers >= 1", call. = FALSE)
  if (needed && any(q >= p))
    stop(sprintf("the number of factors q must be smaller than the number of variables p = %d", p),
         call. = FALSE)
  if (any(q > .Machine$integer.max)) stop("q is too large", call. = FALSE)
  sort(unique(as.integer(q)))
}

# Labels: NULL, or one entry per observation; NA and 0 mean unknown, 1..G a known
# component. Factors use their level codes. Returned as an integer vector, 0 = unknown.
.korvat_check_labels <- function(labels, n, G) {
  if (is.null(labels)) return(integer(n))
  if (is.factor(labels)) labels <- as.integer(labels)
  if (is.logical(labels) && all(is.na(labels))) labels <- as.integer(labels)
  if (!is.numeric(labels) || !is.null(dim(labels)) && length(dim(labels)) > 1L && ncol(labels) != 1L)
    stop("labels must be NULL, a factor or a numeric vector", call. = FALSE)
  labels <- as.vector(labels)
  if (length(labels) != n)
    stop(sprintf("labels has length %d but x has %d observations", length(labels), n), call. = FALSE)
  known <- !is.na(labels)
  if (any(!is.finite(labels[known])) || any(labels[known] != round(labels[known])) ||
      any(labels[known] < 0))
    stop("labels must be whole numbers: 0 or NA for unknown, 1..G for a known component",
         call. = FALSE)
  labels[!known] <- 0
  if (any(labels > min(G)))
    stop(sprintf("labels must lie in 0..G for every G asked for: label %s exceeds G = %d",
                 format(max(labels)), min(G)), call. = FALSE)
  as.integer(labels)
}

# start: method names, one partition, one parameter list, or a list of partitions
# and parameter lists. Returns list(methods, user = list of starts, G).
.korvat_check_start <- function(start, n) {
  if (is.character(start)) {
    if (length(start) < 1L || anyNA(start) || !all(start %in% .korvat_start_methods))
      stop(sprintf("start must be one or more of %s, a partition or a parameter list",
                   paste0('"', .korvat_start_methods, '"', collapse = ", ")), call. = FALSE)
    return(list(methods = unique(start), user = list(), G = NULL))
  }
  is_params <- function(s) is.list(s) && !is.null(s[["pi"]]) && !is.null(s[["comp"]])
  items <- if (is_params(start) || !is.list(start)) list(start) else start
  if (length(items) < 1L) stop("start is an empty list", call. = FALSE)
  user <- vector("list", length(items))
  k <- integer(length(items))
  for (i in seq_along(items)) {
    s <- items[[i]]
    if (is_params(s)) {
      if (!is.numeric(s[["pi"]]) || length(s[["pi"]]) < 1L || !is.list(s[["comp"]]) ||
          length(s[["comp"]]) != length(s[["pi"]]))
        stop("a start parameter list needs 'pi' (G proportions) and 'comp' (a list of G components)",
             call. = FALSE)
      k[i] <- length(s[["pi"]])
      user[[i]] <- list(name = sprintf("user %d", i), params = s)
    } else if (is.numeric(s) || is.factor(s)) {
      s <- if (is.factor(s)) as.integer(s) else as.vector(s)
      if (length(s) != n)
        stop(sprintf("a start partition must have one entry per observation (%d), not %d",
                     n, length(s)), call. = FALSE)
      if (anyNA(s) || any(s != round(s)) || any(s < 1))
        stop("a start partition must hold whole numbers 1..G without NA", call. = FALSE)
      s <- as.integer(s)
      k[i] <- max(s)
      if (!all(seq_len(k[i]) %in% s))
        stop(sprintf("start partition %d leaves a component empty: it must use every value 1..%d",
                     i, k[i]), call. = FALSE)
      user[[i]] <- list(name = sprintf("user %d", i), partition = s)
    } else {
      stop("start must be method names, a partition (integer vector) or a parameter list",
           call. = FALSE)
    }
  }
  if (length(unique(k)) != 1L)
    stop("all supplied starts must have the same number of components", call. = FALSE)
  list(methods = character(0), user = user, G = k[1])
}

# Family names (case-insensitive), "all", or family objects given directly.
.korvat_resolve_family <- function(family) {
  if (is.list(family) && is.function(family$fit)) family <- list(family)
  if (is.list(family) && !is.character(family)) {
    if (length(family) < 1L) stop("family is an empty list", call. = FALSE)
    return(lapply(family, .korvat_family_entry, name = NULL))
  }
  if (!is.character(family) || length(family) < 1L || anyNA(family))
    stop("family must be a character vector of family names", call. = FALSE)
  if (any(tolower(family) == "all")) {
    out <- lapply(.korvat_families, .korvat_family_entry, object = NULL)
    return(out[vapply(out, function(f) is.null(f$unavailable), logical(1))])
  }
  idx <- match(tolower(family), tolower(.korvat_families))
  if (anyNA(idx))
    stop(sprintf("unknown family %s; the families are %s or \"all\"",
                 paste0('"', family[is.na(idx)], '"', collapse = ", "),
                 paste0('"', .korvat_families, '"', collapse = ", ")), call. = FALSE)
  lapply(.korvat_families[unique(idx)], .korvat_family_entry, object = NULL)
}

.korvat_family_entry <- function(name, object) {
  supplied <- !is.null(object)
  if (!supplied) {
    maker <- get0(paste0(".korvat_family_", name), envir = asNamespace("Korvat"),
                  mode = "function", inherits = FALSE)
    if (is.null(maker))
      return(list(name = name, uses_q = name == "FA",
                  unavailable = sprintf("family %s is not available in this build", name)))
    object <- tryCatch(maker(), error = function(e) e)
    if (inherits(object, "error"))
      return(list(name = name, uses_q = name == "FA",
                  unavailable = sprintf("family %s could not be set up: %s", name,
                                        conditionMessage(object))))
  }
  need <- c("start", "fit", "npar", "posterior")
  if (!is.list(object) || !all(vapply(need, function(k) is.function(object[[k]]), logical(1))))
    stop("a family object must be a list with functions start, fit, npar and posterior",
         call. = FALSE)
  if (is.null(object$name)) object$name <- if (is.null(name)) "custom" else name
  object$uses_q <- isTRUE(object$uses_q) || identical(object$name, "FA")
  # a family object given by the user travels with the fit; built-in ones by name
  if (supplied) object$custom <- TRUE
  object
}

.korvat_selection_table <- function(tasks, families, results, n, criterion) {
  rows <- lapply(seq_along(tasks), function(i) {
    t <- tasks[[i]]; r <- results[[i]]
    fam <- families[[t$family]]
    b <- r$best
    ok <- !is.null(b)
    st <- .korvat_candidate_status(r, n)
    npar <- if (is.null(r$npar)) NA_real_ else r$npar
    ll <- if (ok) b$loglik else NA_real_
    bic <- -2 * ll + npar * log(n)
    icl <- if (ok) bic - 2 * sum(log(.korvat_row_max(b$z))) else NA_real_
    data.frame(family = fam$name, G = t$G, q = t$q, npar = npar, loglik = ll,
               BIC = bic, ICL = icl, AIC = -2 * ll + 2 * npar,
               iterations = if (ok) b$iterations else NA_integer_,
               converged = if (ok) b$converged else NA,
               start = if (ok) b$start else NA_character_,
               starts = r$starts, failed_starts = if (is.null(r$nfailed)) 0L else r$nfailed,
               status = st$status, reason = st$reason,
               stringsAsFactors = FALSE)
  })
  out <- do.call(rbind, rows)
  out$selected <- FALSE
  rownames(out) <- NULL
  out
}

# The largest entry of each row of z, one column at a time (apply over the rows would
# make an R object per row).
.korvat_row_max <- function(z) {
  m <- z[, 1L]
  for (g in seq_len(ncol(z))[-1L]) m <- pmax(m, z[, g])
  m
}

# The error when no candidate can be selected: each distinct reason once, and a hint
# when the data themselves explain it (dependent columns, spreads a single scale
# cannot bring together).
.korvat_none_usable <- function(table, x) {
  nfail <- sum(table$status == "failed")
  ndeg <- sum(table$status == "degenerate")
  head <- if (!ndeg) sprintf("all %d candidate models failed", nrow(table))
          else if (!nfail) sprintf("all %d candidate models are degenerate", nrow(table))
          else sprintf("no candidate model is usable (%d failed, %d degenerate)", nfail, ndeg)
  label <- sprintf("%s G = %d%s", table$family, table$G,
                   ifelse(is.na(table$q), "", sprintf(" q = %d", table$q)))
  hint <- .korvat_data_hint(x)
  # one wrapped entry per candidate, as many as R's limit on the length of an error
  # message leaves room for (the selection table of the condition has them all)
  entries <- lapply(sprintf("%s: %s", label, table$reason), strwrap,
                    width = getOption("width", 80L), indent = 2L, exdent = 6L)
  size <- cumsum(vapply(entries, function(e) sum(nchar(e) + 1L), double(1)))
  keep <- size <= 900 - nchar(head) - sum(nchar(hint))
  lines <- unlist(entries[keep])
  if (!all(keep))
    lines <- c(lines, sprintf("  ... and %d more candidates (in the error's 'selection' table)",
                              sum(!keep)))
  if (length(unique(table$reason)) == 1L) lines <- table$reason[1L]
  one <- length(lines) == 1L
  paste(c(sprintf("%s%s", head, if (one) sprintf(": %s", lines) else ":"),
          if (!one) lines, hint), collapse = "\n")
}

# NULL, or what about the data makes every model degenerate.
.korvat_data_hint <- function(x) {
  if (nrow(x) < 2L) return(NULL)
  sd <- apply(x, 2L, function(v) { m <- max(abs(v)); if (m == 0) 0 else m * stats::sd(v / m) })
  if (any(sd == 0))
    return(sprintf("column%s %s of x %s constant", if (sum(sd == 0) > 1L) "s" else "",
                   paste(which(sd == 0), collapse = ", "), if (sum(sd == 0) > 1L) "are" else "is"))
  if (max(sd) / min(sd) > 1e6)
    return(sprintf("the columns of x differ in spread by a factor of %.2g: put them on comparable scales first",
                   max(sd) / min(sd)))
  y <- sweep(x, 2L, sd, "/")
  e <- eigen(stats::cov(y), symmetric = TRUE, only.values = TRUE)$values
  if (ncol(x) > 1L && (nrow(x) <= ncol(x) || min(e) <= 1e-10 * max(e)))
    return(if (nrow(x) <= ncol(x))
             sprintf("x has %d observations for %d variables", nrow(x), ncol(x))
           else "the columns of x are linearly dependent (for instance a duplicated column)")
  NULL
}
