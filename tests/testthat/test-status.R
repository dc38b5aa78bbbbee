# Failed and degenerate candidates: a fit whose driver stopped on a numerical failure,
# or whose component has collapsed, or that has more free parameters than there are
# observations, keeps its row in the selection table with a reason and is never the
# selected model; data that no model can fit end in an error that says why.

status_families <- c("GH", "MS", "MSr", "blended", "FA")
status_reason <- paste0("numerical failure at iteration [0-9]+|singular scale matrix|",
                        "at the floor of 1e-05|has collapsed|free parameters for|",
                        "without a positive eigenvalue|error in start values|",
                        "density is unbounded at its location")

# The error of a call that no model survives, with the selection table it carries.
status_no_model <- function(expr) {
  e <- tryCatch(suppressWarnings(expr), error = function(e) e)
  expect_s3_class(e, "korvat_no_model")
  e
}

test_that("a component collapsed on repeated points is degenerate and not selected", {
  # iris and four copies of one point far from it: a component on those four points has
  # no spread, and the likelihood grows without bound as its scale shrinks
  x <- rbind(as.matrix(iris[, 1:4]), matrix(c(12, 1, 12, 6), 4, 4, byrow = TRUE))
  for (f in status_families) {
    expect_warning(fit <- korvat(x, G = 2:4, family = f, max_iter = 100, seed = 1,
                                 start = "kmeans"),
                   "candidate models", info = f)
    sel <- fit$selection
    expect_true(sel$status[1] %in% c("converged", "stalled", "iteration limit"), info = f)
    expect_true(all(sel$status[2:3] %in% c("failed", "degenerate")), info = f)
    expect_match(sel$reason[2:3], status_reason, info = f)
    expect_identical(fit$G, 2L, info = f)
    expect_true(all(fit$pi >= 1 / nrow(x)), info = f)
  }
  # by BIC alone the GH fit with one component on the four points would win
  # (plain EM: accelerated steps reach the collapse sooner and break down there)
  gh <- suppressWarnings(korvat(x, G = 2:4, max_iter = 100, seed = 1, accelerate = FALSE,
                                start = "kmeans"))$selection
  expect_lt(gh$BIC[2], gh$BIC[1])
  expect_match(gh$reason[2], "component [0-9] has scales at the floor of 1e-05")
  # at the default start the candidates whose k-means start collapses try Ward's
  # clustering and random partitions; whatever is selected has no collapsed component
  fit <- suppressWarnings(korvat(x, G = 2:4, max_iter = 100, seed = 1))
  sel <- fit$selection
  expect_true(all(sel$starts[2:3] > 1L))
  expect_true(all(fit$pi >= 1 / nrow(x)))
  expect_false(sel$status[sel$selected] %in% c("failed", "degenerate"))
  bad <- sel$status %in% c("failed", "degenerate")
  if (any(bad)) expect_match(sel$reason[bad], status_reason)
})

test_that("a scale at the floor is a collapse only when the component's variance along it is", {
  # hand-made components in the fitted units: W ~ GIG(lambda = -0.5, omega = omega) has
  # E[W] = 1 and Var[W] = 1 / omega (the inverse Gaussian with mean 1 and shape omega)
  fl <- 1e-05
  ms <- function(phi, alpha, gamma = diag(2))
    list(pi = 1, comp = list(list(mu = c(0, 0), alpha = alpha, phi = phi, gamma = gamma,
                                  omega = c(1, 4), lambda = c(-0.5, -0.5))))
  fa <- function(L, psi)
    list(pi = 1, comp = list(list(mu = c(0, 0), alpha = c(0, 0), sigma = tcrossprod(L) + diag(psi),
                                  omega = 1, lambda = -0.5, loadings = L, psi = psi)))
  rot <- matrix(c(cos(0.3), -sin(0.3), sin(0.3), cos(0.3)), 2, 2)
  cases <- list(
    # variance fl along dimension 2: collapsed, also in a rotated frame
    list(f = "MS", p = ms(c(0.5, fl), c(0, 0)), at = 2L),
    list(f = "MS", p = ms(c(0.5, fl), c(0, 0), rot), at = 2L),
    list(f = "MSr", p = ms(c(fl, 0.5), c(0, 0)), at = 1L),
    # the skewness carries the spread: Var = fl + alpha^2 / 4 = 0.01 + fl along 2
    list(f = "MS", p = ms(c(0.5, fl), c(0, 0.2)), at = integer(0)),
    list(f = "MS", p = ms(c(0.5, fl), c(0, 0.2), rot), at = integer(0)),
    # ... but a skewness too small to matter leaves it collapsed (Var = fl + 4e-6 / 4)
    list(f = "MS", p = ms(c(0.5, fl), c(0, 0.002)), at = 2L),
    # GH: E[W] sigma_22 + Var[W] alpha_2^2 = fl + 0.04 along variable 2
    list(f = "GH", p = list(pi = 1, comp = list(list(mu = c(0, 0), alpha = c(0, 0.2),
                                                      sigma = diag(c(1, fl)), omega = 1,
                                                      lambda = -0.5))), at = integer(0)),
    list(f = "GH", p = list(pi = 1, comp = list(list(mu = c(0, 0), alpha = c(0, 0),
                                                      sigma = diag(c(1, fl)), omega = 1,
                                                      lambda = -0.5))), at = 2L),
    # FA Heywood case: psi_1 at the floor, sigma = L L' + Psi has eigenvalues about
    # 1.25 and 0.2 (det = 0.25 + fl (1 + 0.25) ...): not collapsed
    list(f = "FA", p = fa(matrix(c(1, 0.5), 2), c(fl, 0.2)), at = integer(0)),
    # both variables the same factor (a duplicated column): sigma has eigenvalues 2 + fl
    # and fl, the component has no spread along (1, -1)
    list(f = "FA", p = fa(matrix(c(1, 1), 2), c(fl, fl)), at = 1:2))
  for (k in seq_along(cases)) {
    cs <- cases[[k]]
    fam <- Korvat:::.korvat_family_entry(cs$f, NULL)
    why <- Korvat:::.korvat_scale_reasons(fam, cs$p)
    if (!length(cs$at)) {
      expect_identical(why, character(0), info = paste(k, cs$f))
    } else {
      expect_length(why, 1L)
      expect_match(why, sprintf("component 1 has %s at the floor of 1e-05 \\(dimensions? %s\\)",
                                if (length(cs$at) == 1L) "a scale" else "scales",
                                paste(cs$at, collapse = ", ")), info = paste(k, cs$f))
    }
  }  # a concentration gone to 0 with an index at most d / 2 (d = 1 per rotated coordinate,
  # p for the GH law): a variance-gamma limit of small shape or a point mass, whose
  # density is unbounded at the location, whatever the scale and the variance
  pairs <- function(p, omega, lambda) { p$comp[[1]]$omega <- omega; p$comp[[1]]$lambda <- lambda; p }
  gh <- list(pi = 1, comp = list(list(mu = c(0, 0), alpha = c(0, 0), sigma = diag(2),
                                      omega = 1, lambda = -0.5)))
  spikes <- list(
    list(f = "MS", p = pairs(ms(c(0.5, 0.5), c(0, 0)), c(1, 1e-14), c(-0.5, -0.02)),
         why = "dimension 2"),
    list(f = "MS", p = pairs(ms(c(0.5, 0.5), c(0, 0)), c(1e-9, 1e-14), c(0.5, -3)),
         why = "dimensions 1, 2"),
    list(f = "MS", p = pairs(ms(c(0.5, 0.5), c(0, 0)), c(1, 1e-14), c(-0.5, 0.8)), why = NULL),
    list(f = "MS", p = pairs(ms(c(0.5, 0.5), c(0, 0)), c(1, 1e-3), c(-0.5, -0.02)), why = NULL),
    list(f = "GH", p = pairs(gh, 1e-12, 0.9), why = "the mixing variable"),
    list(f = "GH", p = pairs(gh, 1e-12, 1.2), why = NULL),
    list(f = "FA", p = pairs(fa(matrix(c(1, 0.5), 2), c(0.3, 0.2)), 1e-12, -2),
         why = "the mixing variable"))
  for (k in seq_along(spikes)) {
    cs <- spikes[[k]]
    fam <- Korvat:::.korvat_family_entry(cs$f, NULL)
    why <- Korvat:::.korvat_scale_reasons(fam, cs$p)
    if (is.null(cs$why)) expect_identical(why, character(0), info = paste(k, cs$f))
    else expect_identical(why, sprintf("component 1 has a concentration at the limit 0 with a small index (%s): its density is unbounded at its location",
                                       cs$why), info = paste(k, cs$f))
  }
})

test_that("a duplicated column and n < p leave no usable model, and the error says why", {
  dup <- status_no_model(korvat(cbind(iris[, 1:4], iris[, 4]), G = 1:3, family = "all",
                                max_iter = 50, seed = 1))
  sel <- dup$selection
  expect_identical(nrow(sel), 15L)
  expect_true(all(sel$status %in% c("failed", "degenerate")))
  expect_false(any(sel$selected))
  expect_match(sel$reason, status_reason)
  expect_match(conditionMessage(dup), "the columns of x are linearly dependent")
  # finite log-likelihoods of degenerate rows stay in the table for inspection
  expect_true(all(is.finite(sel$loglik[sel$status == "degenerate"])))
  expect_true(all(is.na(sel$loglik[sel$status == "failed"])))

  set.seed(10)
  wide <- matrix(rnorm(200), 10, 20)
  e <- status_no_model(korvat(wide, G = 1:3, family = "all", max_iter = 20, seed = 1))
  expect_true(all(e$selection$status %in% c("failed", "degenerate")))
  expect_match(e$selection$reason, status_reason)
  deg <- e$selection$status == "degenerate"
  expect_true(any(deg))
  expect_match(e$selection$reason[deg], "free parameters for 10 observations")
  expect_match(conditionMessage(e), "x has 10 observations for 20 variables")
})

test_that("the driver's failure marker makes a failed fit with its iteration and cause", {
  x <- as.matrix(iris[, 1:4])
  z <- diag(2)[rep(1:2, 75), ]
  for (f in status_families) {
    fam <- Korvat:::.korvat_family_entry(f, NULL)
    st <- fam$start(x, z, 1L)
    ok <- fam$fit(x, st, integer(150), 1L, 4L, 1e-12)
    expect_false(ok$failed, info = f)
    expect_null(Korvat:::.korvat_failure_reason(fam, ok, x), info = f)
    # the marker after finite parameters whose log-densities are finite: only a failed
    # native allocation stops a driver there
    cut <- ok
    cut$failed <- TRUE
    expect_identical(Korvat:::.korvat_failure_reason(fam, cut, x),
                     sprintf("out of memory: the native fit stopped at iteration %d with finite parameters and log-densities",
                             ok$iterations + 1L), info = f)
    # a start at the edge of the double range: the first iteration overflows, or the
    # far component is left without weight; either way the fit is not a result
    bad <- st
    bad$comp[[2]]$mu[1] <- 1e308
    r <- fam$fit(x, bad, integer(150), 1L, 4L, 1e-12)
    why <- Korvat:::.korvat_failure_reason(fam, r, x)
    if (is.null(why)) {
      deg <- Korvat:::.korvat_degenerate_reason(fam, r$params, fam$posterior(x, r$params), 150)
      expect_match(deg, "component 2 has collapsed", info = f)
    } else {
      expect_match(why, "^numerical failure at iteration 1 \\(a degenerate start\\): ", info = f)
      expect_true(isTRUE(r$failed), info = f)
      expect_false(isTRUE(r$converged), info = f)
    }
  }
})

test_that("a collapsed component's reason says which bound it is below", {
  fam <- Korvat:::.korvat_family_entry("GH", NULL)
  x <- as.matrix(iris[, 1:4])
  z0 <- Korvat:::.korvat_onehot(rep(1:2, 75), 2L)
  params <- fam$start(x, z0, 1L)
  # (proportion of component 2, posterior probabilities of component 2 in all)
  cases <- list(list(pi2 = 0.004, z2 = 30, want = "proportion 0.004, below 1/n = 0.00667"),
                list(pi2 = 0.3, z2 = 0.5, want = "posterior probabilities sum to 0.5, less than one"),
                list(pi2 = 1 / 150 - 1e-9, z2 = 30,
                     want = "proportion 0.006666666, below 1/n = 0.006666667"),
                list(pi2 = 0.3, z2 = 30, want = NULL))
  for (cs in cases) {
    params$pi <- c(1 - cs$pi2, cs$pi2)
    z <- cbind(1, rep(0, 150))
    z[seq_len(60), 2] <- cs$z2 / 60
    z[, 1] <- 1 - z[, 2]
    deg <- Korvat:::.korvat_degenerate_reason(fam, params, z, 150L)
    if (is.null(cs$want)) expect_null(deg) else expect_match(deg, cs$want, fixed = TRUE)
  }
})

test_that("print and summary name failed and degenerate candidates", {
  x <- rbind(as.matrix(iris[, 1:4]), matrix(c(12, 1, 12, 6), 4, 4, byrow = TRUE))
  fit <- suppressWarnings(korvat(x, G = 2:3, max_iter = 100, seed = 1, accelerate = FALSE,
                                 start = "kmeans"))
  out <- capture.output(print(fit))
  expect_true(any(grepl("among 2 candidate models (1 degenerate)", out, fixed = TRUE)))
  sm <- capture.output(print(summary(fit)))
  expect_true(any(grepl("Not usable (never selected):", sm, fixed = TRUE)))
  expect_true(any(grepl("GH G = 3 (degenerate): component", sm, fixed = TRUE)))
  expect_true(all(nchar(sm) <= 80L))
  expect_true(all(nchar(out) <= 80L))
})

test_that("finite data of any magnitude end in a fit or a clear error, promptly", {
  # each call runs in a child process, so that a hang fails the test instead of the suite
  cases <- list(
    "one column at 1e153" = quote({
      x <- iris[, 1:4]; x[, 1] <- x[, 1] * 2e153; korvat(x, seed = 1)
    }),
    "one entry at 3e153" = quote({
      x <- iris[, 1:4]; x[1, 1] <- 3e153; korvat(x, G = 1, family = "MS", seed = 1)
    }),
    "all columns at 1e300" = quote(korvat(iris[, 1:4] * 1e300, G = 2, max_iter = 20, seed = 1)),
    "all columns at 1e-300" = quote(korvat(iris[, 1:4] * 1e-300, G = 2, max_iter = 20, seed = 1)),
    "as given at 1e160" = quote(korvat(iris[, 1:4] * 1e160, G = 2, max_iter = 20, seed = 1,
                                       family = "all", scale = FALSE)),
    "as given at 1e-200" = quote(korvat(iris[, 1:4] * 1e-200, G = 2, max_iter = 20, seed = 1,
                                        family = "all", scale = FALSE)))
  for (nm in names(cases)) {
    job <- parallel::mcparallel(tryCatch(suppressWarnings(eval(cases[[nm]])),
                                         error = function(e) e))
    res <- parallel::mccollect(job, wait = FALSE, timeout = 120)
    if (is.null(res)) {
      tools::pskill(job$pid)
      parallel::mccollect(job, wait = FALSE)
      fail(sprintf("%s: no answer within 120 s", nm))
      next
    }
    r <- res[[1L]]
    if (inherits(r, "error")) {
      msg <- conditionMessage(r)
      expect_false(grepl("infinite or missing values", msg, fixed = TRUE), info = nm)
      expect_match(msg, "^(all [0-9]+ candidate models (failed|are degenerate)|no candidate model is usable)",
                   info = nm)
    } else {
      expect_s3_class(r, "korvat")
      expect_true(is.finite(r$loglik), info = nm)
    }
  }
  # data at 1e300 fit as iris does, less n p log(1e300)
  ref <- korvat(iris[, 1:4], G = 2, max_iter = 20, seed = 1)
  big <- korvat(iris[, 1:4] * 1e300, G = 2, max_iter = 20, seed = 1)
  expect_equal(big$loglik, ref$loglik - 600 * log(1e300), tolerance = 1e-8)
})

test_that("sizes are refused with a clear message before anything is allocated", {
  expect_error(korvat(iris[0, 1:4]), "x has no rows", fixed = TRUE)
  expect_error(korvat(matrix(numeric(0), 0, 3)), "x has no rows", fixed = TRUE)
  expect_error(korvat(iris[, 1:4], nstart = 1e6), "nstart must be at most 1000", fixed = TRUE)
  expect_error(korvat(iris[, 1:4], nstart = 1e12), "nstart is too large", fixed = TRUE)
})

test_that("a far point gets the posterior its log-densities give, with a warning when all underflow", {
  x <- as.matrix(iris[, 1:4])
  far <- rbind(c(20, 3, 4, 1), c(100, 3, 4, 1), c(-100, 3, 4, 1), c(1e4, 3, 4, 1))
  for (f in status_families) {
    fit <- korvat(x, G = 3, family = f, max_iter = 30, seed = 1)
    L <- dkorvat(fit, far, log = TRUE, components = TRUE)
    A <- sweep(L, 2L, log(fit$pi), "+")
    m <- apply(A, 1L, max)
    want <- exp(A - m) / rowSums(exp(A - m))
    # every weighted density below the smallest normal double, in the fitted units
    under <- m + 4 * log(fit$units$scale) < log(.Machine$double.xmin)
    expect_true(under[4], info = f)
    expect_false(under[1], info = f)
    expect_warning(z <- predict(fit, far)$z,
                   sprintf("^%d observation\\(s\\) lie so far from every component", sum(under)),
                   info = f)
    expect_equal(unname(z), unname(want), tolerance = 1e-10, info = f)
    expect_equal(rowSums(z), rep(1, 4), ignore_attr = TRUE)
    expect_false(any(abs(z - 1 / 3) < 1e-12), info = f)
    expect_warning(predict(fit, x[1:5, ]), NA)
  }
})
