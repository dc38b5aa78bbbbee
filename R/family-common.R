# What the family objects share: cluster moments for start values, the k-means start
# partition, the translation of a parameter list to a native routine's host vectors and
# back (by a per-family layout), the .C call of a driver or posterior routine from the
# names of its arguments in order, and the fit result built from a driver's output.
#
# A layout is a named list, one entry per host vector holding G blocks (one per
# component), in any order; each entry is list(size, pack, unpack): pack(cmp) gives a
# component's block, unpack(block) the component entries it holds.  The attribute
# "entries" fixes the order of the entries in an unpacked component.

# Layout entry: component entry `name` stored as it is (a matrix column by column).
.korvat_field <- function(name, nrow, ncol = NULL) {
  list(size = nrow * if (is.null(ncol)) 1L else ncol,
       pack = function(cmp) as.double(cmp[[name]]),
       unpack = function(b) stats::setNames(list(if (is.null(ncol)) b else matrix(b, nrow, ncol)),
                                            name))
}

# Layout entry: two entries of k values each, stored interleaved (a[1], b[1], a[2], ...).
.korvat_pair_field <- function(a, b, k) {
  list(size = 2L * k,
       pack = function(cmp) as.double(rbind(cmp[[a]], cmp[[b]])),
       unpack = function(v) {
         m <- matrix(v, 2L)
         stats::setNames(list(m[1L, ], m[2L, ]), c(a, b))
       })
}

.korvat_layout <- function(..., entries) structure(list(...), entries = entries)

# The host vectors of a parameter list: every layout entry's blocks end to end, and pi.
.korvat_pack <- function(params, layout) {
  v <- lapply(layout, function(f) as.double(unlist(lapply(params$comp, f$pack))))
  c(v, list(pi = as.double(params$pi)))
}

# The parameter list of G components from host vectors (entries named as in the layout).
.korvat_unpack <- function(v, layout, G) {
  comp <- lapply(seq_len(G), function(g) {
    cmp <- do.call(c, lapply(names(layout), function(nm) {
      f <- layout[[nm]]
      f$unpack(v[[nm]][(g - 1L) * f$size + seq_len(f$size)])
    }))
    cmp[attr(layout, "entries")]
  })
  list(pi = v$pi, comp = comp)
}

# The last guard before .C: every host vector of the layout holds exactly G blocks and pi
# G values, so that no routine reads past the end of a vector R allocated.
.korvat_check_blocks <- function(v, layout, G) {
  for (nm in names(layout)) {
    want <- G * layout[[nm]]$size
    if (length(v[[nm]]) != want)
      stop(sprintf("the parameters give %d values for '%s' where %d components need %d",
                   length(v[[nm]]), nm, G, want), call. = FALSE)
  }
  if (G < 1L || length(v$pi) != G) stop("the parameters need at least one mixing proportion",
                                        call. = FALSE)
  invisible(v)
}

# The routines with a .Call entry point (callEMstepGH for EMstepGH, ...).
.korvat_call_routines <- c("EMstepGH", "EMstepMS", "EMstepSr", "EMstepFA", "EMstep",
                           "posteriorGH", "posteriorMS", "posteriorFA", "posterior")

# A native routine with the arguments taken by name from pool, in the routine's order.
# Through its .Call entry point where it has one: n_filled and z, which the entry point
# makes, are left out, the thread count goes last, the data and the other vectors the
# routine only reads are passed as they are (no copy), and the result is the named list
# of the vectors it wrote.  Otherwise through .C (threads unused).
.korvat_call <- function(routine, args, pool, threads = 1L) {
  entry <- routine %in% .korvat_call_routines
  if (entry) args <- setdiff(args, c("n_filled", "z"))
  missing <- setdiff(args, names(pool))
  if (length(missing))
    stop(sprintf("no value for argument(s) %s of %s", paste(missing, collapse = ", "), routine))
  if (!entry) {
    if (!is.null(pool$x)) pool$x <- as.double(pool$x)
    return(do.call(.C, c(list(routine), pool[args], list(PACKAGE = "Korvat"))))
  }
  do.call(.Call, c(list(paste0("call", routine)), unname(pool[args]),
                   list(as.integer(threads), PACKAGE = "Korvat")))
}

# The data as the entry points take them: a double matrix, used in place when it is one.
.korvat_native_x <- function(x) {
  if (!is.matrix(x)) x <- as.matrix(x)
  if (!is.double(x)) storage.mode(x) <- "double"
  x
}

# The Aitken quantity of the driver's stopping rule at the last of three trace values.
.korvat_aitken <- function(l) {
  d <- l[3] - l[2]
  a <- d / (l[2] - l[1])
  r <- (d / (1 - a) + l[2]) - l[2]
  if (!is.na(r) && r < 0) 1 else r
}

# A family's fit result from its driver's .C result (limit = the driver's max_iter): the
# trace entries from index 3 on, the last of them, the iteration count, and whether the
# Aitken rule (not the limit) ended the loop with a finite last value.
.korvat_fit_result <- function(res, limit, tol, params) {
  filled <- res$n_filled
  trace <- if (filled > 3L) res$trace[4:filled] else numeric(0)
  loglik <- if (length(trace)) trace[length(trace)] else NA_real_
  stopped <- filled < limit ||
    (filled >= 3L && isTRUE(.korvat_aitken(res$trace[filled - 2:0]) <= tol))
  # a driver that had to stop leaves a NaN just after its last valid entry, one that a
  # user interrupt ended +Inf
  mark <- if (filled < length(res$trace)) res$trace[filled + 1L] else 0
  failed <- is.nan(mark)
  list(params = params, trace = trace, loglik = loglik, iterations = filled - 3L,
       converged = length(trace) > 0L && stopped && is.finite(loglik) && !failed,
       failed = failed, interrupted = identical(mark, Inf))
}

# One run of a native EM driver from params: the host vectors of the layout, the sizes,
# a trace whose first three entries pass the first stopping test (limit = max_iter + 3
# trace entries), the fixed arguments; `extra` adds family-specific scalars (e.g. q).
.korvat_native_fit <- function(driver, args, layout, x, params, labels, power, max_iter,
                               tol, extra = list(), threads = 1L) {
  x <- .korvat_native_x(x)
  n <- nrow(x); p <- ncol(x); G <- length(params$pi)
  if (length(labels) != n) stop(sprintf("labels must have %d entries", n), call. = FALSE)
  limit <- as.integer(max_iter) + 3L
  v <- .korvat_check_blocks(.korvat_pack(params, layout), layout, G)
  pool <- c(v,
            list(n = as.integer(n), p = as.integer(p), G = as.integer(G),
                 trace = c(0, 1, 3, double(max(limit - 3L, 0L))), max_iter = limit,
                 tol = as.double(tol), labels = as.integer(labels), power = as.integer(power),
                 x = x),
            extra)
  res <- .korvat_call(driver, args, pool, threads)
  .korvat_fit_result(res, limit, tol, .korvat_unpack(res, layout, G))
}

# Posterior membership probabilities (n x G) from a family's pointer-only routine; called
# with the arguments of a density routine (no pi), the component log-densities.
.korvat_native_posterior <- function(routine, args, layout, x, params, threads = 1L) {
  x <- .korvat_native_x(x)
  n <- nrow(x); p <- ncol(x); G <- length(params$pi)
  v <- .korvat_check_blocks(.korvat_pack(params, layout), layout, G)
  pool <- c(v, list(n = as.integer(n), p = as.integer(p), G = as.integer(G), x = x))
  if (!(routine %in% .korvat_call_routines)) pool$z <- double(n * G)
  z <- .korvat_call(routine, args, pool, threads)$z
  dim(z) <- c(n, G)
  z
}

# Weighted mean m and covariance S (divided by the total weight) of every cluster of a
# membership matrix z, with the mean and covariance of all the data for an empty
# cluster.  A covariance that is not positive definite (smallest eigenvalue at or below
# 1e-8 times the largest, or times the ridge) gets a ridge of 1e-3 times the mean
# variance of all the data on its diagonal; with ridge_empty an empty cluster gets the
# ridge without the test.  With vectors the eigen decomposition of the final S is
# returned as e (of the tested S when no ridge was added).
.korvat_cluster_moments <- function(x, z, ridge_empty = TRUE, vectors = FALSE) {
  n <- nrow(x); p <- ncol(x)
  all_mu <- colMeans(x)
  all_cov <- .korvat_scatter(x, all_mu) / n
  ridge <- 1e-3 * mean(diag(all_cov))
  if (!is.finite(ridge) || ridge <= 0) ridge <- 1e-3
  lapply(seq_len(ncol(z)), function(g) {
    w <- z[, g]
    s <- sum(w)
    if (s > 0) {
      m <- vapply(seq_len(p), function(j) {
        .korvat_collect(x, full = FALSE)
        sum(w * x[, j])
      }, double(1)) / s
      S <- .korvat_scatter(x, m, sqrt(w)) / s
      # (the component's columns of scratch lived through young-generation collections:
      # a full one frees them before the next component's)
      .korvat_collect(x)
    } else {
      m <- all_mu
      S <- all_cov
      if (ridge_empty) return(list(m = m, S = S + diag(ridge, p)))
    }
    if (!all(is.finite(S)))
      stop("a cluster covariance overflows the double range in these units (fit with scale = TRUE)",
           call. = FALSE)
    e <- eigen(S, symmetric = TRUE, only.values = !vectors)
    if (!all(is.finite(e$values)) || min(e$values) <= 1e-8 * max(abs(e$values), ridge)) {
      S <- S + diag(ridge, p)
      if (vectors) e <- eigen(S, symmetric = TRUE)
    }
    list(m = m, S = S, e = if (vectors) e)
  })
}

# crossprod(sweep(x, 2, m) * r) (r = 1 when NULL), one pair of columns at a time: the
# same products summed in the same order, with a few columns of scratch instead of
# several copies of the data.
.korvat_scatter <- function(x, m, r = NULL) {
  p <- ncol(x)
  col <- function(j) if (is.null(r)) x[, j] - m[j] else (x[, j] - m[j]) * r
  S <- matrix(0, p, p)
  # (one buffer for the columns yj, filled in place: a column that lives through the
  # collections below would otherwise outlive the young generation each time)
  yj <- numeric(nrow(x))
  for (j in seq_len(p)) {
    yj[] <- col(j)
    for (l in seq_len(j)) {
      S[l, j] <- S[j, l] <- if (l == j) crossprod(yj)[1L] else crossprod(col(l), yj)[1L]
      # (per pair for few columns, per column of S for many: a collection each time
      # the scratch reaches a few columns, or about 2j columns, at most twice the data)
      if (p <= 16L || l == j) .korvat_collect(x, full = FALSE)
    }
  }
  S
}

# Starting partition from k-means: an n x G 0/1 membership matrix (attribute "cluster"
# holds the k-means labels).  G = 1 gives one column of ones.
.korvat_kmeans_start <- function(x, G, nstart = 10) {
  x <- as.matrix(x)
  n <- nrow(x)
  cl <- if (G == 1L) rep(1L, n) else stats::kmeans(x, centers = G, nstart = nstart)$cluster
  z <- matrix(0, n, G)
  z[cbind(seq_len(n), cl)] <- 1
  attr(z, "cluster") <- cl
  z
}
