# Hostile data for the native families through korvat(): every case ends in a clear R
# error or in failed rows of the selection table with their reason, never in a crash.

families <- c("GH", "MS", "MSr", "FA", "blended")
ir <- as.matrix(iris[, 1:4])

# What a case may end in: a fit (its failed rows carry a reason) or one of these errors.
expect_clean_end <- function(expr, info) {
  res <- tryCatch(suppressWarnings(expr), error = function(e) e)
  if (inherits(res, "error")) {
    expect_match(conditionMessage(res), "^(all [0-9]+ candidate models (failed|are degenerate)|no candidate model is usable|x |the number of factors)",
                 info = info)
  } else {
    expect_s3_class(res, "korvat")
    bad <- !(res$selection$status %in% c("converged", "stalled", "iteration limit"))
    expect_true(all(nzchar(res$selection$reason[bad])), info = info)
    expect_true(is.finite(res$loglik), info = info)
    expect_equal(rowSums(res$z), rep(1, res$n), info = info)
  }
  invisible(res)
}

test_that("awkward data end in a fit with failed rows or a clear error, in every family", {
  cases <- list(
    "one column" = list(x = iris[, 1], G = 1:2),
    "n = G + 1" = list(x = ir[1:4, ], G = 3),
    "constant column" = list(x = cbind(ir[, 1:3], 5), G = 2),
    "all columns constant" = list(x = matrix(1, 20, 3), G = 1:2),
    "duplicated rows" = list(x = ir[rep(1:10, 5), ], G = 2:3),
    "G above the distinct points" = list(x = ir[rep(c(1, 51, 101), 10), ], G = 3:4))
  for (nm in names(cases)) for (f in families) {
    a <- cases[[nm]]
    expect_clean_end(korvat(a$x, G = a$G, family = f, max_iter = 10, seed = 1,
                            start = c("kmeans", "random"), nstart = 2),
                     info = paste(nm, f))
  }
  # three distinct points: GH with G = 3 puts one component on each point (collapsed
  # scales, and more parameters than observations), G = 4 cannot start; both reasons
  # reach the error
  e <- tryCatch(korvat(ir[rep(c(1, 51, 101), 10), ], G = 3:4, max_iter = 10, seed = 1,
                       start = "kmeans"),
                error = function(e) e)
  expect_s3_class(e, "korvat_no_model")
  expect_match(conditionMessage(e), "^no candidate model is usable \\(1 failed, 1 degenerate\\):")
  expect_identical(e$selection$status, c("degenerate", "failed"))
  expect_match(e$selection$reason[1],
               "component 1 has scales at the floor of 1e-05.*62 free parameters for 30 observations")
  expect_match(e$selection$reason[2],
               "error in start values: kmeans failed: more cluster centers than distinct data points")
})

test_that("labels with NA are unknown in every family", {
  lab <- rep(NA, 150)
  lab[c(1, 51, 101)] <- 1:3
  for (f in families) {
    fit <- korvat(ir, G = 3, family = f, labels = lab, max_iter = 10, seed = 1)
    expect_identical(fit$classification[c(1, 51, 101)], 1:3, info = f)
    expect_identical(fit$labels, as.integer(c(1, rep(0, 49), 2, rep(0, 49), 3, rep(0, 49))))
  }
})

test_that("inputs that no fit can take are refused before any fit", {
  cases <- list(
    list(args = list(x = iris), msg = "'Species' are not numeric"),
    list(args = list(x = iris[, 1:4], labels = rep("a", 150)), msg = "labels must be NULL, a factor"),
    list(args = list(x = iris[, 1:4], G = 2, labels = iris$Species), msg = "label 3 exceeds G = 2"),
    list(args = list(x = iris[, 1:4], G = 2, labels = c(1e10, rep(0, 149))), msg = "label 1e+10 exceeds"),
    list(args = list(x = iris[, 1:4], G = 3e9), msg = "G is too large"),
    list(args = list(x = iris[, 1:4], family = "GH", q = 3e9), msg = "q is too large"),
    list(args = list(x = iris[, 1:4], family = "FA", q = 3e9), msg = "q must be smaller than"),
    list(args = list(x = iris[, 1], family = "FA"), msg = "q must be smaller than the number of variables p = 1"),
    list(args = list(x = iris[, 1:4], max_iter = 1e9), msg = "max_iter must be at most 10000000"),
    list(args = list(x = iris[, 1:4], seed = 1e300), msg = "seed must be NULL or one number of at most"),
    list(args = list(x = matrix(1i, 5, 2)), msg = "x must be a numeric matrix"),
    list(args = list(x = data.frame()), msg = "x must be a numeric matrix"))
  for (case in cases)
    expect_error(do.call(korvat, case$args), case$msg, fixed = TRUE, info = case$msg)
})

test_that("parameters of the wrong size never reach the library", {
  fam <- Korvat:::.korvat_family_GH()
  st <- fam$start(ir, diag(2)[rep(1:2, 75), ])
  st$comp[[2]]$sigma <- diag(3)
  expect_error(fam$fit(ir, st, integer(150), 1L, 5L, 1e-6), "values for 'sigma' where 2 components need 32")
  expect_error(fam$posterior(ir, st), "values for 'sigma'")
  expect_error(fam$fit(ir, fam$start(ir, diag(2)[rep(1:2, 75), ]), integer(3), 1L, 5L, 1e-6),
               "labels must have 150 entries")
  fa <- Korvat:::.korvat_family_FA()
  sf <- fa$start(ir, diag(2)[rep(1:2, 75), ], 1L)
  sf$comp[[2]]$loadings <- NULL
  expect_error(fa$fit(ir, sf, integer(150), 1L, 5L, 1e-6), "the loadings must be p x q matrices")
  sf$comp[[2]]$loadings <- matrix(0, 4, 2)
  expect_error(fa$fit(ir, sf, integer(150), 1L, 5L, 1e-6), "values for 'loadings' where 2 components need 8")
  # a family whose start cannot be formed cannot vouch for supplied parameters
  nostart <- list(name = "nostart", start = function(x, z, q) stop("no moments"),
                  fit = function(...) stop("fit must not run"), npar = function(p, G, q) 1,
                  posterior = function(x, params) stop("posterior must not run"))
  expect_error(korvat(ir, family = nostart, start = list(pi = 1, comp = list(list(mu = 1)))),
               "unusable start values: the family's start values to check them against failed: no moments")
})

test_that("predict warns about observations whose posterior is not representable", {
  fit <- korvat(ir, G = 2, max_iter = 5, seed = 1)
  # built-in families travel by name; a family object in the fit takes their place
  fam <- Korvat:::.korvat_family_entry("GH", NULL)
  post <- fam$posterior
  fit$family_object <- fam
  fit$family_object$posterior <- function(x, params) {
    z <- post(x, params)
    z[2, ] <- NaN
    z
  }
  expect_warning(pr <- predict(fit, ir[1:3, ]), "1 observation\\(s\\) of newdata")
  expect_identical(is.na(pr$classification), c(FALSE, TRUE, FALSE))
})
