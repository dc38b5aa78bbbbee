# korvat() over the native GH family: the interface end to end on iris.

gh_available <- function()
  !is.null(get0(".korvat_family_GH", envir = asNamespace("Korvat"), inherits = FALSE))

x <- iris[, 1:4]

test_that("a GH fit on iris is complete and consistent", {
  skip_if_not(gh_available(), "GH family not built")
  fit <- korvat(x, G = 3, max_iter = 40, seed = 1)
  expect_s3_class(fit, "korvat")
  expect_identical(fit$family, "GH")
  expect_true(is.finite(fit$loglik))
  expect_identical(fit$npar, (3 - 1) + 3 * (2 * 4 + 4 * 5 / 2 + 2))
  expect_equal(fit$BIC, -2 * fit$loglik + fit$npar * log(150))
  expect_identical(fit$loglik, fit$trace[length(fit$trace)])
  expect_identical(length(fit$trace), length(fit$trace_iterations))
  expect_identical(fit$trace_iterations[length(fit$trace)], fit$iterations)
  expect_true(fit$iterations <= 40L)
  expect_equal(rowSums(fit$z), rep(1, 150))
  expect_equal(sum(fit$pi), 1)
  for (cmp in fit$parameters$comp) {
    expect_named(cmp, c("mu", "alpha", "sigma", "omega", "lambda"))
    expect_identical(dim(cmp$sigma), c(4L, 4L))
  }
  pr <- predict(fit)
  expect_equal(unname(pr$z), unname(fit$z), tolerance = 1e-12)
  expect_identical(pr$classification, fit$classification)
  # a fit restarted from its own parameters goes on from there
  again <- korvat(x, family = "gh", start = coef(fit), max_iter = 5)
  expect_identical(again$G, 3L)
  expect_gte(again$loglik, fit$loglik - 1e-6 * abs(fit$loglik))
})

test_that("GH candidates in parallel equal the serial run, labels are kept", {
  skip_if_not(gh_available(), "GH family not built")
  skip_on_os("windows")
  lab <- rep(NA, 150)
  lab[c(1:3, 51:53, 101:103)] <- rep(1:3, each = 3)
  a <- korvat(x, G = 3:4, labels = lab, start = c("kmeans", "hclust"), max_iter = 20,
              seed = 2, cores = 1)
  b <- korvat(x, G = 3:4, labels = lab, start = c("kmeans", "hclust"), max_iter = 20,
              seed = 2, cores = 2)
  expect_identical(a[!names(a) %in% c("call", "family_object")],
                   b[!names(b) %in% c("call", "family_object")])
  known <- !is.na(lab)
  expect_identical(a$classification[known], as.integer(lab[known]))
})

test_that("family \"all\" fits every family of the build", {
  skip_if_not(gh_available(), "GH family not built")
  fit <- suppressWarnings(korvat(x, G = 2, family = "all", max_iter = 10, seed = 1))
  expect_true("GH" %in% fit$selection$family)
  expect_false(any(grepl("not available", fit$selection$reason)))
})
