# korvat() and its methods, driven by a stand-in family: a Gaussian mixture written
# in R that keeps the family protocol (start, fit, npar, posterior). It lets these
# tests check the interface itself, independently of the native families.

gauss_logdens <- function(x, mu, sigma) {
  R <- chol(sigma)
  d <- backsolve(R, t(x) - mu, transpose = TRUE)
  -0.5 * colSums(d^2) - sum(log(diag(R))) - ncol(x) / 2 * log(2 * pi)
}
gauss_mstep <- function(x, z) {
  list(pi = colMeans(z), comp = lapply(seq_len(ncol(z)), function(g) {
    w <- z[, g] / sum(z[, g])
    mu <- colSums(w * x)
    xc <- sweep(x, 2L, mu)
    list(mu = mu, sigma = crossprod(xc * w, xc) + diag(1e-8, ncol(x)))
  }))
}
gauss_logcomp <- function(x, params)
  vapply(seq_along(params$pi), function(g)
    log(params$pi[g]) + gauss_logdens(x, params$comp[[g]]$mu, params$comp[[g]]$sigma),
    double(nrow(x)))
gauss_posterior <- function(x, params) {
  l <- gauss_logcomp(x, params)
  l <- matrix(l, nrow(x))
  e <- exp(l - apply(l, 1L, max))
  e / rowSums(e)
}
gauss_loglik <- function(x, params) {
  l <- matrix(gauss_logcomp(x, params), nrow(x))
  m <- apply(l, 1L, max)
  sum(m + log(rowSums(exp(l - m))))
}
# record: an environment collecting what the interface hands to the family;
# fail(G) TRUE makes the fit end with a NaN log-likelihood.
stand_in <- function(name = "stand-in", fail = function(G) FALSE, record = NULL,
                     start_error = FALSE) {
  list(
    name = name,
    start = function(x, z, q) {
      if (start_error) stop("singular cluster")
      if (!is.null(record)) record$z <- c(record$z, list(z))
      gauss_mstep(x, z)
    },
    fit = function(x, params, labels, power, max_iter, tol) {
      if (!is.null(record))
        record$args <- c(record$args, list(list(x = x, labels = labels, power = power,
                                                max_iter = max_iter, tol = tol)))
      G <- length(params$pi)
      tr <- c(0, 1, 3)
      conv <- FALSE
      it <- 0L
      while (it < max_iter) {
        z <- gauss_posterior(x, params)
        known <- labels > 0L
        z[known, ] <- 0
        z[cbind(which(known), labels[known])] <- 1
        params <- gauss_mstep(x, z)
        it <- it + 1L
        tr <- c(tr, gauss_loglik(x, params))
        k <- length(tr)
        a <- (tr[k] - tr[k - 1]) / (tr[k - 1] - tr[k - 2])
        r <- (tr[k] - tr[k - 1]) / (1 - a)
        if (is.finite(r) && r >= 0 && r <= tol) { conv <- TRUE; break }
      }
      trace <- tr[-(1:3)]
      if (fail(G)) trace[length(trace)] <- NaN
      list(params = params, trace = trace, loglik = trace[length(trace)], iterations = it,
           converged = conv && is.finite(trace[length(trace)]))
    },
    npar = function(p, G, q) (G - 1) + G * (p + p * (p + 1) / 2),
    posterior = gauss_posterior)
}

# Three well separated groups of 30 in the plane, and the true classes.
blobs <- local({
  u <- qnorm((seq_len(30) - 0.5) / 30)
  v <- u[c(seq(1, 30, 2), seq(2, 30, 2))]
  base <- cbind(u, v[order(sin(seq_len(30)))])
  x <- rbind(base + matrix(c(0, 0), 30, 2, byrow = TRUE),
             base * 0.7 + matrix(c(6, 0), 30, 2, byrow = TRUE),
             base * 1.2 + matrix(c(3, 6), 30, 2, byrow = TRUE))
  colnames(x) <- c("a", "b")
  list(x = x, truth = rep(1:3, each = 30))
})
fam <- stand_in()

test_that("input errors are reported with clear messages", {
  x <- blobs$x
  cases <- list(
    list(args = list(x = letters), msg = "numeric matrix"),
    list(args = list(x = data.frame(a = 1:5, s = letters[1:5])), msg = "'s' are not numeric"),
    list(args = list(x = rbind(x, c(NA, 1))), msg = "1 non-finite value"),
    list(args = list(x = rbind(x, c(Inf, 1))), msg = "non-finite"),
    list(args = list(x = x[1, , drop = FALSE]), msg = "at least 2 observations"),
    list(args = list(x = x[1:3, ], G = 3), msg = "at least 4"),
    list(args = list(x = x, G = 0), msg = "G must be a vector of whole numbers >= 1"),
    list(args = list(x = x, G = c(1, NA)), msg = "G must be"),
    list(args = list(x = x, G = 1.5), msg = "G must be"),
    list(args = list(x = x, G = 2, labels = rep(3, 90)), msg = "label 3 exceeds G = 2"),
    list(args = list(x = x, G = 2:3, labels = c(3, rep(0, 89))), msg = "label 3 exceeds G = 2"),
    list(args = list(x = x, labels = 1:3), msg = "labels has length 3"),
    list(args = list(x = x, G = 2, labels = c(-1, rep(0, 89))), msg = "labels must be whole numbers"),
    list(args = list(x = x, G = 2, labels = c(1.5, rep(0, 89))), msg = "labels must be whole numbers"),
    list(args = list(x = x, family = "nonsense"), msg = "unknown family \"nonsense\""),
    list(args = list(x = x, family = "FA", q = 2), msg = "q must be smaller than"),
    list(args = list(x = x, q = 0), msg = "q must be"),
    list(args = list(x = x, start = "wild"), msg = "start must be one or more of"),
    list(args = list(x = x, start = c(1, 2)), msg = "one entry per observation"),
    list(args = list(x = x, start = rep(c(1, 3), 45)), msg = "leaves a component empty"),
    list(args = list(x = x, G = 3, start = rep(1:2, 45)), msg = "has 2 components but G = 3"),
    list(args = list(x = x, power = -1), msg = "power must be one whole number >= 0"),
    list(args = list(x = x, nstart = 0), msg = "nstart must be"),
    list(args = list(x = x, max_iter = 2.5), msg = "max_iter must be"),
    list(args = list(x = x, tol = 0), msg = "tol must be one positive"),
    list(args = list(x = x, seed = NA), msg = "seed must be NULL"),
    list(args = list(x = x, cores = 0), msg = "cores must be"),
    list(args = list(x = x, criterion = "R2"), msg = "should be one of"))
  for (case in cases) {
    args <- case$args
    if (is.null(args$family)) args$family <- fam
    expect_error(do.call(korvat, args), case$msg, fixed = TRUE, info = case$msg)
  }
})

test_that("a seed reproduces the fit and leaves the caller's random state as it was", {
  set.seed(99)
  before <- .Random.seed
  a <- korvat(blobs$x, G = 2:3, family = fam, start = c("kmeans", "random"), nstart = 3, seed = 7)
  expect_identical(.Random.seed, before)
  b <- korvat(blobs$x, G = 2:3, family = fam, start = c("kmeans", "random"), nstart = 3, seed = 7)
  expect_identical(a[names(a) != "call"], b[names(b) != "call"])
  # the partitions of one G do not depend on the other G values fitted beside it
  c3 <- korvat(blobs$x, G = 3, family = fam, start = "random", nstart = 3, seed = 7)
  a3 <- korvat(blobs$x, G = 2:3, family = fam, start = "random", nstart = 3, seed = 7)
  expect_identical(c3$selection[c3$selection$G == 3, "loglik"],
                   a3$selection[a3$selection$G == 3, "loglik"])
  # no generator state before: none after
  if (exists(".Random.seed", envir = globalenv())) rm(".Random.seed", envir = globalenv())
  korvat(blobs$x, G = 2, family = fam, start = "random", nstart = 2, seed = 1)
  expect_false(exists(".Random.seed", envir = globalenv()))
  set.seed(99)
})

test_that("the best start of a candidate is kept by log-likelihood", {
  truth <- blobs$truth
  bad1 <- rep(1:3, 30)
  bad2 <- c(rep(1L, 45), rep(2L, 30), rep(3L, 15))
  starts <- list(bad1, truth, bad2)
  single <- vapply(starts, function(s) korvat(blobs$x, family = fam, start = s)$loglik, double(1))
  both <- korvat(blobs$x, family = fam, start = starts)
  expect_equal(both$loglik, max(single))
  expect_identical(both$start, sprintf("user %d", which.max(single)))
  alone <- korvat(blobs$x, family = fam, start = starts[[which.max(single)]])
  expect_identical(both$parameters, alone$parameters)
  expect_identical(both$selection$starts, 3L)
})

test_that("the selected model has the best criterion, computed on the deviance scale", {
  n <- nrow(blobs$x)
  for (crit in c("BIC", "ICL", "AIC")) {
    fit <- korvat(blobs$x, G = 1:4, family = fam, criterion = crit, seed = 3)
    sel <- fit$selection
    expect_identical(which(sel$selected), which.min(sel[[crit]]), info = crit)
    expect_identical(fit$G, sel$G[sel$selected])
  }
  p <- ncol(blobs$x)
  for (i in seq_len(nrow(sel))) {
    npar <- (sel$G[i] - 1) + sel$G[i] * (p + p * (p + 1) / 2)
    expect_equal(sel$npar[i], npar)
    expect_equal(sel$BIC[i], -2 * sel$loglik[i] + npar * log(n))
    expect_equal(sel$AIC[i], -2 * sel$loglik[i] + 2 * npar)
  }
  expect_equal(fit$ICL, fit$BIC - 2 * sum(log(apply(fit$z, 1, max))))
  ll <- logLik(fit)
  expect_equal(attr(ll, "df"), fit$npar)
  expect_equal(attr(ll, "nobs"), n)
  expect_equal(stats::BIC(ll), fit$BIC)
  expect_equal(BIC(fit), fit$BIC)
  expect_equal(AIC(fit), fit$AIC)
  expect_equal(AIC(fit, k = log(n)), fit$BIC)
  expect_identical(nobs(fit), n)
})

test_that("failing candidates stay in the selection table with their reason", {
  broken <- stand_in(fail = function(G) G == 2)
  expect_warning(fit <- korvat(blobs$x, G = 1:3, family = broken, seed = 1),
                 "1 of 3 candidate models failed")
  sel <- fit$selection
  expect_identical(sel$status[2], "failed")
  expect_true(all(sel$status[-2] %in% c("converged", "stalled", "iteration limit")))
  expect_match(sel$reason[2], "non-finite log-likelihood")
  expect_true(all(is.na(sel[2, c("loglik", "BIC", "ICL", "AIC")])))
  expect_false(anyNA(sel[c(1, 3), c("loglik", "BIC", "ICL", "AIC")]))
  expect_identical(fit$G, 3L)

  # k-means cannot make 4 groups of 3 distinct points
  x3 <- blobs$x[rep(c(1, 31, 61), 10), ]
  expect_warning(f3 <- korvat(x3, G = 3:4, family = fam, seed = 1, start = "kmeans"),
                 "1 of 2 candidate")
  expect_match(f3$selection$reason[2], "error in start values: kmeans failed: more cluster centers")
  expect_error(korvat(blobs$x, G = 2, family = stand_in(start_error = TRUE)),
               "all 1 candidate models failed: error in start values: singular cluster")
  # a family's start that is malformed for the data never reaches the fit
  rec <- new.env()
  wrong <- stand_in(record = rec)
  good <- korvat(blobs$x, G = 3, family = fam, seed = 1)
  bad <- good$parameters
  bad$comp[[2]]$sigma <- diag(3)
  nan <- good$parameters
  nan$comp[[1]]$mu[1] <- NaN
  expect_warning(f <- korvat(blobs$x, family = wrong, start = list(good$parameters, bad, nan)), NA)
  expect_identical(f$selection$failed_starts, 2L)
  expect_identical(f$loglik, korvat(blobs$x, family = fam, start = good$parameters)$loglik)
  expect_error(korvat(blobs$x, family = wrong, start = bad),
               "unusable start values: 'sigma' of component 2 has the wrong size")
  expect_error(korvat(blobs$x, family = wrong, start = nan),
               "unusable start values: non-finite or non-numeric 'mu' in component 1")
})

test_that("what reaches the family's fit has the types and sizes the library takes", {
  rec <- new.env()
  lab <- c(NA, 2, rep(0, 87), 1)
  korvat(blobs$x, G = 2:3, family = stand_in(record = rec), labels = lab, power = 2,
         start = c("kmeans", "hclust", "random"), nstart = 2, max_iter = 30, seed = 5)
  expect_true(length(rec$args) >= 2 * 4)
  for (a in rec$args) {
    expect_true(is.double(a$x) && is.matrix(a$x) && identical(dim(a$x), c(90L, 2L)))
    expect_false(anyNA(a$x))
    expect_true(is.integer(a$labels) && length(a$labels) == 90L && !anyNA(a$labels))
    expect_identical(a$labels, as.integer(c(0, 2, rep(0, 87), 1)))
    expect_identical(a$power, 2L)
    # EM runs in chunks: whole numbers of iterations, never more than max_iter
    expect_true(is.integer(a$max_iter) && a$max_iter >= 1L && a$max_iter <= 30L)
    expect_true(is.double(a$tol) && length(a$tol) == 1L)
  }
})

test_that("labelled observations keep their labels in every start and in the fit", {
  rec <- new.env()
  lab <- integer(90)
  known <- c(1, 2, 31, 32, 61, 62)
  lab[known] <- c(3L, 3L, 1L, 1L, 2L, 2L)
  fit <- korvat(blobs$x, G = 3, family = stand_in(record = rec), labels = lab,
                start = c("kmeans", "hclust", "random"), nstart = 2, seed = 2)
  expect_length(rec$z, 4L)
  for (z in rec$z) {
    expect_equal(z[known, ], diag(3)[lab[known], ])
    expect_true(all(rowSums(z) == 1))
  }
  expect_identical(fit$classification[known], lab[known])
  # the components follow the labels: the groups carry labels 3, 1, 2
  expect_equal(ari(fit$classification, blobs$truth), 1)
  expect_identical(fit$classification[c(10, 40, 70)], c(3L, 1L, 2L))
  expect_identical(fit$labels, lab)
  s <- summary(fit)
  expect_equal(sum(s$labels_table), 6)
  # factor labels with NA for unknown
  flab <- factor(c("b", NA, rep(NA, 87), "a"))
  f2 <- korvat(blobs$x, G = 2, family = fam, labels = flab, seed = 1)
  expect_identical(f2$classification[c(1, 90)], factor(c("b", "a"), levels = c("a", "b")))
})

test_that("predict on the training data agrees with the fit's own posterior", {
  fit <- korvat(blobs$x, G = 3, family = fam, seed = 4)
  pr <- predict(fit)
  expect_equal(unname(pr$z), unname(fit$z))
  expect_identical(pr$classification, fit$classification)
  rows <- c(5, 50, 77)
  nd <- as.data.frame(blobs$x[rows, c("b", "a")])
  p2 <- predict(fit, nd)
  expect_equal(unname(p2$z), unname(fit$z[rows, ]))
  expect_identical(p2$classification, fit$classification[rows])
  expect_equal(unname(predict(fit, blobs$x[7, ])$z), unname(fit$z[7, , drop = FALSE]))
  expect_error(predict(fit, blobs$x[, 1, drop = FALSE]), "newdata has 1 columns")
  expect_error(predict(fit, rbind(blobs$x[1, ], NA)), "non-finite")
  expect_equal(fitted(fit), fit$z)
  expect_identical(fitted(fit, "classification"), fit$classification)
  expect_identical(coef(fit), fit$parameters)
  expect_equal(rowSums(fit$z), rep(1, 90))
  expect_equal(fit$uncertainty, 1 - apply(fit$z, 1, max))
})

test_that("parallel fitting gives exactly the serial result", {
  skip_on_os("windows")
  a <- korvat(blobs$x, G = 1:4, family = list(fam, stand_in("other")), start = c("kmeans", "random"),
              nstart = 2, seed = 11, cores = 1)
  b <- korvat(blobs$x, G = 1:4, family = list(fam, stand_in("other")), start = c("kmeans", "random"),
              nstart = 2, seed = 11, cores = 2)
  expect_identical(a[!names(a) %in% c("call", "family_object")],
                   b[!names(b) %in% c("call", "family_object")])
  expect_identical(nrow(a$selection), 8L)
})

test_that("families missing from the build are reported, not fatal", {
  entry <- Korvat:::.korvat_family_entry("Nowhere", NULL)
  expect_identical(entry$unavailable, "family Nowhere is not available in this build")
  ctl <- Korvat:::.korvat_control(10L, 1e-6, TRUE, 2L, FALSE)
  res <- Korvat:::.korvat_fit_candidate(entry, blobs$x, 2L, 1L, list(), integer(90), 1L, ctl)
  expect_null(res$best)
  expect_identical(res$reasons, entry$unavailable)
  tab <- Korvat:::.korvat_selection_table(list(list(family = 1L, G = 2L, q = NA_integer_)),
                                          list(entry), list(res), 90L, "BIC")
  expect_identical(tab$status, "failed")
  expect_identical(tab$reason, entry$unavailable)
})

test_that("print, summary and plot run on a fit", {
  fit <- korvat(blobs$x, G = 2:3, family = fam, seed = 1)
  expect_output(print(fit), "stand-in family, G = 3")
  expect_output(print(summary(fit, truth = blobs$truth)), "adjusted Rand index 1")
  expect_equal(summary(fit, truth = blobs$truth)$ari, 1)
  pdf(NULL)
  on.exit(dev.off())
  for (w in c("classification", "trace", "selection")) expect_silent(plot(fit, what = w))
  f1 <- korvat(blobs$x[, 1], G = 2, family = fam, seed = 1)
  expect_silent(plot(f1))
})

test_that("family = \"all\" on one variable fits every family but the factor analysers", {
  fit <- suppressWarnings(korvat(faithful$eruptions, G = 1:2, family = "all", max_iter = 20,
                                 seed = 1, verbose = FALSE))
  expect_s3_class(fit, "korvat")
  expect_false("FA" %in% fit$selection$family)
  expect_true(all(c("GH", "MS", "MSr", "blended") %in% fit$selection$family))
})
