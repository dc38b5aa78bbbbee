# Hostile input through .C: the five drivers and the four posterior routines called as
# R calls them, with vectors of exactly the documented lengths, over bad sizes,
# non-finite data, labels outside 0..G (R's NA included), iteration limits, tolerances
# and weight exponents.  With the CBoundsCheck option on, .C copies every vector into a
# guarded buffer and stops with an error on a write past either end, so a clean return
# also shows that nothing outside the vectors was written.

bnd_families <- c("GH", "MS", "MSr", "Blended", "FA")

bnd_driver <- c(GH = "EMstepGH", MS = "EMstepMS", MSr = "EMstepSr", Blended = "EMstep",
                FA = "EMstepFA")
bnd_posterior <- c(GH = "posteriorGH", MS = "posteriorMS", MSr = "posteriorMS",
                   Blended = "posterior", FA = "posteriorFA")

# Argument order of every routine.
bnd_order <- list(
  EMstepGH = c("mu", "alpha", "sigma", "ol", "n", "p", "G", "trace", "max_iter", "tol",
               "labels", "pi", "power", "x", "n_filled"),
  EMstepMS = c("mu", "phi", "alpha", "ol_ms", "gamma", "x", "trace", "max_iter", "n", "p",
               "G", "tol", "labels", "pi", "power", "n_filled"),
  EMstep = c("mu", "phi", "alpha", "ol_ms", "gamma", "ol_gh", "blend", "x", "trace",
             "max_iter", "n", "p", "G", "tol", "labels", "power", "pi", "n_filled"),
  EMstepFA = c("mu", "alpha", "sigma", "ol", "n", "p", "G", "trace", "max_iter", "tol",
               "labels", "pi", "loadings", "psi", "q", "power", "x", "n_filled"),
  posteriorGH = c("mu", "alpha", "sigma", "ol", "n", "p", "G", "pi", "x", "z"),
  posteriorMS = c("mu", "phi", "alpha", "ol_ms", "gamma", "n", "p", "G", "pi", "x", "z"),
  posterior = c("mu", "phi", "alpha", "ol_ms", "gamma", "ol_gh", "blend", "n", "p", "G",
                "pi", "x", "z"),
  posteriorFA = c("mu", "alpha", "sigma", "ol", "n", "p", "G", "pi", "x", "z"))
bnd_order$EMstepSr <- bnd_order$EMstepMS
bnd_logdensity <- c(GH = "logdensityGH", MS = "logdensityMS", MSr = "logdensityMS",
                    Blended = "logdensity", FA = "logdensityFA")
for (f in names(bnd_logdensity))
  bnd_order[[bnd_logdensity[[f]]]] <- setdiff(bnd_order[[bnd_posterior[[f]]]], "pi")

bnd_count <- function(v) if (is.na(v) || v < 1) 0L else as.integer(v)

# Every host vector at sizes n, p, G, q: lengths as documented (an NA or negative size
# counts as 0 elements), a two-group data matrix, identity scales and orientations.
bnd_pool <- function(n = 8L, p = 2L, G = 2L, q = 1L, max_iter = 6L, tol = 1e-6,
                     power = 1L, trace3 = c(0, 1, 3), labels = NULL, x = NULL, index = NULL) {
  nn <- bnd_count(n); pp <- bnd_count(p); GG <- bnd_count(G); qq <- bnd_count(q)
  if (is.null(x)) {
    r <- rep(seq_len(nn) - 1, pp); j <- rep(seq_len(pp) - 1, each = nn)
    x <- (r %% 2) * 3 + 0.7 * sin(1.3 * r + 0.7 * j + 0.11 * r * j)
  }
  if (is.null(labels)) labels <- integer(nn)
  mu <- as.double(rep(c(0, 3), length.out = GG)[rep(seq_len(GG), each = pp)])
  eye <- as.double(diag(pp))
  L <- matrix(0.3 + 0.1 * ((outer(seq_len(pp), seq_len(qq), "+") - 2) %% 3), pp, qq)
  psi <- diag(0.5, pp)
  tl <- if (!is.na(max_iter) && max_iter > 3 && max_iter <= 1e5) max_iter else 3L
  lam <- function(v) if (is.null(index)) v else index  # the GIG indices lambda
  list(mu = mu, alpha = rep(0.1, GG * pp), phi = rep(1, GG * pp),
       sigma = rep(eye, GG), ol = rep(c(1, lam(0.5)), GG),
       ol_ms = rep(c(1, lam(1.2)), GG * pp), gamma = rep(eye, GG),
       ol_gh = rep(c(1, lam(0.5)), GG), blend = rep(0.5, 2 * GG), pi = rep(1 / GG, GG),
       loadings = rep(as.double(t(L)), GG), psi = rep(as.double(psi), GG),
       sigma_fa = rep(as.double(L %*% t(L) + psi), GG),
       x = as.double(x), trace = c(as.double(trace3), rep(-12345.5, tl - 3)),
       n = as.integer(n), p = as.integer(p), G = as.integer(G), q = as.integer(q),
       max_iter = as.integer(max_iter), tol = as.double(tol), power = as.integer(power),
       labels = as.integer(labels), n_filled = -7L, z = rep(-5, nn * GG))
}

bnd_call <- function(routine, pool, family) {
  if (family == "FA") pool$sigma <- pool$sigma_fa
  args <- pool[bnd_order[[routine]]]
  old <- options(CBoundsCheck = TRUE)
  on.exit(options(old))
  out <- do.call(.C, c(list(routine), args, list(NAOK = TRUE, PACKAGE = "Korvat")))
  list(args = args, out = out)
}

bnd_fit <- function(family, ...) bnd_call(bnd_driver[[family]], bnd_pool(...), family)

aitken <- function(l, i) {  # the stopping quantity at the 1-based trace position i
  d <- l[i] - l[i - 1]
  a <- d / (l[i - 1] - l[i - 2])
  r <- (d / (1 - a) + l[i - 1]) - l[i - 1]
  if (!is.na(r) && r < 0) 1 else r
}

# No iteration: n_filled = 3 and every other vector exactly as it went in.
expect_no_iteration <- function(r, what) {
  expect_identical(r$out$n_filled, 3L, label = what)
  keep <- setdiff(names(r$args), "n_filled")
  expect_identical(r$out[keep], r$args[keep], label = what)
}

# A fit that ran: the host's trace entries kept, every counted entry a finite
# log-likelihood, entries past n_filled untouched except for the failure marker (a NaN
# right after the counted entries) of a run whose parameters or log-likelihood stopped
# being finite, the read-only vectors unchanged, and a run that did not fail ended at
# the limit or by the stopping rule.
expect_defined_run <- function(r, what) {
  a <- r$args; o <- r$out
  nf <- o$n_filled
  expect_true(nf >= 3L && nf <= a$max_iter, label = what)
  expect_identical(o$trace[1:3], a$trace[1:3], label = what)
  if (nf > 3L) expect_true(all(is.finite(o$trace[4:nf])), label = what)
  failed <- nf < length(a$trace) && is.nan(o$trace[nf + 1L])
  rest <- if (failed) nf + 2L else nf + 1L
  if (rest <= length(a$trace))
    expect_identical(o$trace[rest:length(a$trace)], a$trace[rest:length(a$trace)],
                     label = what)
  ro <- intersect(c("x", "labels", "n", "p", "G", "q", "max_iter", "tol", "power"), names(a))
  expect_identical(o[ro], a[ro], label = what)
  if (failed) return(invisible())
  expect_true(nf >= 4L, label = what)
  if (nf < a$max_iter) expect_false(isTRUE(aitken(o$trace, nf) > a$tol), label = what)
}

test_that("the bounds check of .C is on: a vector one short is reported", {
  pool <- bnd_pool()
  pool$z <- pool$z[-1]
  expect_error(bnd_call("posteriorGH", pool, "GH"), "over-run")
})

# ---- the drivers --------------------------------------------------------------------

test_that("bad sizes run no iteration and leave every vector as it was", {
  sizes <- list(n0 = list(n = 0L), n_neg = list(n = -1L), n_na = list(n = NA_integer_),
                p0 = list(p = 0L), p_neg = list(p = -4L), G0 = list(G = 0L),
                G_na = list(G = NA_integer_), all0 = list(n = 0L, p = 0L, G = 0L))
  for (f in bnd_families) for (s in names(sizes))
    expect_no_iteration(do.call(bnd_fit, c(list(f), sizes[[s]])), paste(f, s))
})

test_that("the factor count outside 1..p runs no FA iteration", {
  for (q in list(0L, -1L, NA_integer_, 3L))
    expect_no_iteration(bnd_fit("FA", q = q), paste("q =", q))
  expect_defined_run(bnd_fit("FA", q = 2L), "q = p")
})

test_that("iteration limits, tolerances and traces that end the loop at once", {
  stops <- list(max_iter_na = list(max_iter = NA_integer_), max_iter0 = list(max_iter = 0L),
                max_iter_neg = list(max_iter = -5L), max_iter3 = list(max_iter = 3L),
                tol_nan = list(tol = NaN), tol_na = list(tol = NA_real_),
                tol_inf = list(tol = Inf),
                huge_limit = list(max_iter = .Machine$integer.max, trace3 = c(-2, -2, -2)),
                trace_na = list(trace3 = c(0, NA, 3)))
  for (f in bnd_families) for (s in names(stops))
    expect_no_iteration(do.call(bnd_fit, c(list(f), stops[[s]])), paste(f, s))
})

test_that("non-finite data end the fit cleanly", {
  n <- 8L; p <- 2L
  good <- bnd_pool()$x
  data <- list(one_nan = replace(good, 5, NaN), one_na = replace(good, 2, NA_real_),
               all_nan = rep(NaN, n * p), inf = replace(good, 1, Inf),
               minus_inf = replace(good, c(3, 12), -Inf), huge = good * 1e300)
  for (f in bnd_families) for (d in names(data)) {
    r <- bnd_fit(f, x = data[[d]], tol = -1)
    expect_defined_run(r, paste(f, d))
  }
})

# One value that is not finite in a start: the entry of the named host vector at the
# 1-based position given for p (a diagonal or an off-diagonal place of the last
# component's matrix, or its last omega or lambda).
bnd_spots <- function(p) {
  d <- p * p + p * p  # entry (p, p) of the second p x p block
  o <- p * p + p      # entry (p, 1) of the second block
  list(GH = list(sigma = c(d, o), ol = c(3, 4)),
       MS = list(phi = 2 * p, gamma = c(d, o), ol_ms = c(4 * p - 1, 4 * p)),
       MSr = list(phi = 2 * p, gamma = c(d, o), ol_ms = c(4 * p - 1, 4 * p)),
       Blended = list(phi = 2 * p, gamma = c(d, o), ol_ms = c(4 * p - 1, 4 * p),
                      ol_gh = c(3, 4)),
       FA = list(sigma_fa = c(d, o), psi = c(d, o), ol = c(3, 4)))
}

test_that("a start that is not finite ends the fit at once with the failure marker", {
  for (p in c(3L, 5L, 10L)) for (f in bnd_families) {
    spots <- bnd_spots(p)[[f]]
    for (v in names(spots)) for (k in spots[[v]]) for (bad in c(Inf, -Inf, NaN)) {
      pool <- bnd_pool(n = 12L, p = p, G = 2L, q = 2L, max_iter = 50L, tol = -1)
      pool[[v]][k] <- bad
      r <- bnd_call(bnd_driver[[f]], pool, f)
      what <- paste(f, "p =", p, v, k, bad)
      expect_identical(r$out$n_filled, 3L, label = what)
      expect_true(is.nan(r$out$trace[4]), label = what)
      expect_identical(r$out$trace[-4], r$args$trace[-4], label = what)
      keep <- setdiff(names(r$args), c("n_filled", "trace"))
      expect_identical(r$out[keep], r$args[keep], label = what)
    }
  }
})

# Runs code in a child R process (this library path) that must end within a minute;
# returns its printed lines, or NULL when the child was stopped.
bnd_child <- function(code) {
  if (!nzchar(Sys.which("timeout"))) skip("no timeout program")
  f <- tempfile(fileext = ".R")
  on.exit(unlink(f))
  libs <- paste(deparse(.libPaths(), width.cutoff = 500L), collapse = "")
  writeLines(c(sprintf(".libPaths(c(%s, .libPaths()))", libs),
               "suppressMessages(library(Korvat))", code), f)
  out <- suppressWarnings(system2("timeout", c("60", file.path(R.home("bin"), "Rscript"),
                                               "--vanilla", f), stdout = TRUE, stderr = TRUE))
  if (identical(attr(out, "status"), 124L)) NULL else out
}

test_that("finite data whose scales overflow mid-fit end, with the failure marker or a fit", {
  # GH: column 1 times 2e153, three components; MS: one entry 3e153, one component.
  # Scale matrices overflow to +-Inf mid-fit; the run must end (no LAPACK call on them)
  code <- c(
    "K <- asNamespace('Korvat')",
    "x <- as.matrix(iris[, 1:4]); n <- nrow(x)",
    "tr <- c(0, 1, 3, double(197))",
    "xg <- x; xg[, 1] <- xg[, 1] * 2e153",
    "f <- K$.korvat_family_GH(); lay <- K$.korvat_gh_layout(4)",
    "v <- K$.korvat_pack(f$start(xg, diag(3)[rep(1:3, each = 50), ]), lay)",
    "r <- do.call(.C, c(list('EMstepGH'), v[c('mu', 'alpha', 'sigma', 'ol')],",
    "  list(n = n, p = 4L, G = 3L, trace = tr, max_iter = 200L, tol = 1e-6,",
    "       labels = integer(n), pi = v$pi, power = 1L, x = as.double(xg),",
    "       n_filled = 0L, PACKAGE = 'Korvat')))",
    "nf <- r$n_filled",
    "cat('GH', nf, nf == 200L || is.nan(r$trace[nf + 1]), all(is.finite(r$trace[4:nf])), '\\n')",
    "xm <- x; xm[1, 1] <- 3e153",
    "f <- K$.korvat_family_MS(); lay <- K$.korvat_ms_layout(4)",
    "v <- K$.korvat_pack(f$start(xm, matrix(1, n, 1)), lay)",
    "r <- do.call(.C, c(list('EMstepMS'), v[c('mu', 'phi', 'alpha', 'ol_ms', 'gamma')],",
    "  list(x = as.double(xm), trace = tr, max_iter = 200L, n = n, p = 4L, G = 1L,",
    "       tol = 1e-6, labels = integer(n), pi = v$pi, power = 1L, n_filled = 0L,",
    "       PACKAGE = 'Korvat')))",
    "nf <- r$n_filled",
    "cat('MS', nf, nf == 200L || is.nan(r$trace[nf + 1]), all(is.finite(r$trace[4:nf])), '\\n')")
  out <- bnd_child(code)
  expect_false(is.null(out), label = "the fits returned")
  for (f in c("GH", "MS")) {
    res <- strsplit(grep(paste0("^", f, " "), out, value = TRUE), " ")[[1]]
    expect_identical(res[3:4], c("TRUE", "TRUE"), label = f)
  }
})

test_that("labels outside 0..G (R's NA included) stay inside the weights", {
  G <- 2L
  lab <- list(na = rep(NA_integer_, 8), negative = rep(-3L, 8),
              mixed = c(NA, -1L, 0L, 1L, G, G + 1L, .Machine$integer.max, 0L),
              beyond = rep(G + 1L, 8))
  for (f in bnd_families) for (l in names(lab)) {
    r <- bnd_fit(f, labels = lab[[l]])
    expect_defined_run(r, paste(f, l))
  }
  # NA and negative labels count as unlabelled: the fit equals the unlabelled one
  for (f in bnd_families) {
    na <- bnd_fit(f, labels = lab$na)$out
    none <- bnd_fit(f)$out
    expect_identical(na[names(na) != "labels"], none[names(none) != "labels"], label = f)
  }
})

test_that("G above n, n = 1 and p = 1 fit within their vectors", {
  dims <- list(G_above_n = list(n = 3L, G = 5L), n1 = list(n = 1L), p1 = list(p = 1L),
               all1 = list(n = 1L, p = 1L, G = 1L))
  for (f in bnd_families) for (d in names(dims))
    expect_defined_run(do.call(bnd_fit, c(list(f), dims[[d]])), paste(f, d))
})

test_that("weight exponents and tolerances that keep the loop going end as defined", {
  runs <- list(power0 = list(power = 0L), power_neg = list(power = -2L),
               power_na = list(power = NA_integer_), power_large = list(power = 60L),
               power_max = list(power = .Machine$integer.max),
               tol_neg = list(tol = -1, max_iter = 12L), tol_minus_inf = list(tol = -Inf))
  for (f in bnd_families) for (s in names(runs))
    expect_defined_run(do.call(bnd_fit, c(list(f), runs[[s]])), paste(f, s))
})

test_that("a fit started at a huge GIG index ends without a long Bessel recurrence", {
  # K at an order near 2^29 is outside the double range at these arguments: 0.0 at once
  for (f in bnd_families) expect_defined_run(bnd_fit(f, index = 2^29), f)
})

# ---- the posterior routines --------------------------------------------------------

test_that("posteriors write nothing for bad sizes and proper rows otherwise", {
  for (f in bnd_families) {
    for (s in list(list(n = 0L), list(p = -1L), list(G = NA_integer_), list(G = 0L))) {
      r <- bnd_call(bnd_posterior[[f]], do.call(bnd_pool, s), f)
      expect_identical(r$out, r$args, label = f)
    }
    for (s in list(list(), list(n = 3L, G = 5L), list(p = 1L), list(n = 1L, p = 1L, G = 1L))) {
      r <- bnd_call(bnd_posterior[[f]], do.call(bnd_pool, s), f)
      z <- matrix(r$out$z, r$args$n)
      expect_true(all(z >= 0 & z <= 1), label = f)
      expect_equal(rowSums(z), rep(1, r$args$n), tolerance = 1e-12, label = f)
      expect_identical(r$out[names(r$out) != "z"], r$args[names(r$args) != "z"], label = f)
    }
    x <- replace(bnd_pool()$x, 4, NaN)  # a NaN observation: only the copy of z changes
    r <- bnd_call(bnd_posterior[[f]], bnd_pool(x = x), f)
    expect_identical(r$out[names(r$out) != "z"], r$args[names(r$args) != "z"], label = f)
  }
})

test_that("log-density routines write nothing for bad sizes and agree with the posteriors", {
  for (f in bnd_families) {
    for (s in list(list(n = 0L), list(p = -1L), list(G = NA_integer_), list(G = 0L))) {
      r <- bnd_call(bnd_logdensity[[f]], do.call(bnd_pool, s), f)
      expect_identical(r$out, r$args, label = f)
    }
    for (s in list(list(), list(n = 3L, G = 5L), list(p = 1L), list(n = 1L, p = 1L, G = 1L))) {
      pool <- do.call(bnd_pool, s)
      r <- bnd_call(bnd_logdensity[[f]], pool, f)
      L <- matrix(r$out$z, r$args$n)
      expect_true(all(is.finite(L)), label = f)
      expect_identical(r$out[names(r$out) != "z"], r$args[names(r$args) != "z"], label = f)
      # pi_g f_g normalised per row is the posterior routine's z
      w <- exp(sweep(L, 2, log(pool$pi), "+"))
      z <- matrix(bnd_call(bnd_posterior[[f]], pool, f)$out$z, r$args$n)
      expect_equal(w / rowSums(w), z, tolerance = 1e-10, label = f)
    }
  }
})

test_that("fits started at a GIG index within rounding of 0 keep finite parameters", {
  # the index step divides by the order derivative of log K, itself ~ lambda: at
  # lambda = 0 a difference quotient gives 0 / 0; the update takes its limit form
  for (f in bnd_families) for (l in c(0, 1e-8, -1e-8, 1e-300)) {
    r <- bnd_fit(f, n = 40L, index = l, max_iter = 30L, tol = -1)
    what <- paste(f, "lambda =", l)
    expect_identical(r$out$n_filled, 30L, label = what)  # no failure marker
    o <- r$out
    pars <- unlist(o[intersect(c("mu", "alpha", "phi", "sigma", "ol", "ol_ms", "gamma", "ol_gh",
                                 "blend", "pi", "loadings", "psi"), names(o))])
    expect_true(all(is.finite(pars)), label = what)
    expect_true(all(is.finite(o$trace[4:30])), label = what)
  }
})
