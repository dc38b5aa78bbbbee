# Every native family through korvat(): the start layout and defaults of each family,
# its parameter count in the criteria, predict against the fit's own posterior, FA with
# several factor counts, and family = "all".

x <- as.matrix(iris[, 1:4])
p <- 4L

# Documented start entries, defaults and free-parameter counts, written out here.
family_table <- list(
  GH = list(entries = c("mu", "alpha", "sigma", "omega", "lambda"),
            defaults = list(omega = 1, lambda = -0.5),
            npar = function(G, q) (G - 1) + G * (2 * p + p * (p + 1) / 2 + 2)),
  MS = list(entries = c("mu", "alpha", "phi", "gamma", "omega", "lambda"),
            defaults = list(omega = rep(1, p), lambda = rep(-0.5, p)),
            npar = function(G, q) (G - 1) + G * (5 * p + p * (p - 1) / 2)),
  MSr = list(entries = c("mu", "alpha", "phi", "gamma", "omega", "lambda"),
             defaults = list(omega = rep(1, p), lambda = rep(1, p)),
             npar = function(G, q) (G - 1) + G * (5 * p + p * (p - 1) / 2)),
  FA = list(entries = c("mu", "alpha", "sigma", "omega", "lambda", "loadings", "psi"),
            defaults = list(omega = 1, lambda = -0.5),
            npar = function(G, q) (G - 1) + G * (3 * p + 2 + p * q - q * (q - 1) / 2)),
  blended = list(entries = c("mu", "alpha", "phi", "gamma", "omega", "lambda", "omega_gh",
                             "lambda_gh", "blend"),
                 defaults = list(omega = rep(1, p), lambda = rep(-0.5, p), omega_gh = 1,
                                 lambda_gh = -0.5, blend = c(0.5, 0.5)),
                 npar = function(G, q) (G - 1) + G * (5 * p + p * (p - 1) / 2 + 3)))

test_that("each family starts with its documented entries and defaults", {
  z <- diag(3)[as.integer(iris$Species), ]
  for (name in names(family_table)) {
    ref <- family_table[[name]]
    fam <- get(paste0(".korvat_family_", name), envir = asNamespace("Korvat"))()
    st <- fam$start(x, z, 2L)
    expect_equal(st$pi, rep(1 / 3, 3), info = name)
    for (cmp in st$comp) {
      expect_named(cmp, ref$entries, info = name)
      expect_identical(cmp$alpha, rep(0, p), info = name)
      for (k in names(ref$defaults)) expect_identical(cmp[[k]], ref$defaults[[k]], info = paste(name, k))
      if (!is.null(cmp$sigma)) expect_identical(dim(cmp$sigma), c(p, p))
      if (!is.null(cmp$gamma)) expect_equal(tcrossprod(cmp$gamma), diag(p), tolerance = 1e-12)
      if (!is.null(cmp$loadings)) expect_identical(dim(cmp$loadings), c(p, 2L))
    }
  }
})

test_that("every family fits through korvat(): criteria from its count, predict = posterior", {
  for (name in names(family_table)) {
    fit <- korvat(x, G = 2, family = name, max_iter = 15, seed = 1)
    expect_identical(fit$family, name)
    expect_equal(fit$npar, family_table[[name]]$npar(2, 1), info = name)
    expect_equal(fit$BIC, -2 * fit$loglik + fit$npar * log(150), info = name)
    expect_named(fit$parameters$comp[[1]], family_table[[name]]$entries)
    expect_true(all(is.finite(unlist(fit$parameters))), info = name)
    expect_equal(unname(predict(fit)$z), unname(fit$z), tolerance = 1e-10, info = name)
    expect_equal(unname(predict(fit, x[c(3, 77), ])$z), unname(fit$z[c(3, 77), ]),
                 tolerance = 1e-10, info = name)
  }
})

test_that("FA is fitted once per factor count and selected over them", {
  fit <- korvat(x, G = 1:2, family = "FA", q = c(2, 1), max_iter = 15, seed = 1)
  sel <- fit$selection
  expect_identical(sel$G, c(1L, 1L, 2L, 2L))
  expect_identical(sel$q, c(1L, 2L, 1L, 2L))
  expect_equal(sel$npar, family_table$FA$npar(sel$G, sel$q))
  expect_identical(which(sel$selected), which.min(sel$BIC))
  expect_identical(fit$q, sel$q[sel$selected])
  expect_identical(dim(fit$parameters$comp[[1]]$loadings), c(4L, fit$q))
})

test_that("family = \"all\" fits the five families, FA for every q", {
  fit <- suppressWarnings(korvat(x, G = 2, family = "all", q = 1:2, max_iter = 5, seed = 1))
  sel <- fit$selection
  expect_setequal(unique(sel$family), names(family_table))
  expect_identical(sel$q[sel$family == "FA"], 1:2)
  expect_true(all(is.na(sel$q[sel$family != "FA"])))
  ok <- sel$status %in% c("converged", "stalled", "iteration limit")
  expect_identical(which(sel$selected), which(ok)[which.min(sel$BIC[ok])])
})
