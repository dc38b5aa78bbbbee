# GH mixtures fitted to R's built-in data from k-means starts, through the GH family
# object: what a statistician would check of the fits.

adjusted_rand <- function(a, b) {
  pairs <- function(m) sum(m * (m - 1) / 2)
  t <- table(a, b)
  expected <- pairs(rowSums(t)) * pairs(colSums(t)) / pairs(length(a))
  (pairs(t) - expected) / ((pairs(rowSums(t)) + pairs(colSums(t))) / 2 - expected)
}

gh_fit_data <- function(x, G, max_iter = 300, tol = 1e-6) {
  fam <- Korvat:::.korvat_family_GH()
  set.seed(1)
  z <- Korvat:::.korvat_kmeans_start(x, G, 10)
  expect_identical(dim(z), as.integer(c(nrow(x), G)))
  expect_true(all(rowSums(z) == 1))
  fit <- fam$fit(x, fam$start(x, z, NULL), integer(nrow(x)), 1L, max_iter, tol)
  fit$class <- max.col(fam$posterior(x, fit$params), ties.method = "first")
  fit
}

expect_sound_fit <- function(fit, G, p, max_iter) {
  # the trace rises at every iteration (EM), up to rounding
  expect_true(all(diff(fit$trace) > -1e-9))
  expect_gt(fit$loglik, fit$trace[1])
  expect_true(all(is.finite(unlist(fit$params))))
  expect_equal(sum(fit$params$pi), 1, tolerance = 1e-12)
  expect_true(all(fit$params$pi > 0))
  for (cmp in fit$params$comp) {
    expect_identical(dim(cmp$sigma), as.integer(c(p, p)))
    expect_true(all(eigen(cmp$sigma, symmetric = TRUE, only.values = TRUE)$values > 0))
    expect_gt(cmp$omega, 0)
  }
  # either the Aitken rule stopped it or the iteration limit did
  expect_true(fit$converged || fit$iterations == max_iter)
  expect_identical(length(fit$trace), fit$iterations)
}

test_that("iris: three GH components recover the species", {
  x <- as.matrix(iris[, 1:4])
  fit <- gh_fit_data(x, 3, max_iter = 300)
  expect_sound_fit(fit, 3, 4, 300)
  expect_gt(adjusted_rand(fit$class, iris$Species), 0.8)
  # setosa is separated exactly
  expect_identical(length(unique(fit$class[iris$Species == "setosa"])), 1L)
  expect_false(any(fit$class[iris$Species != "setosa"] == fit$class[1]))
})

test_that("faithful: two GH components split short and long eruptions", {
  x <- as.matrix(faithful)
  fit <- gh_fit_data(x, 2, max_iter = 300)
  expect_sound_fit(fit, 2, 2, 300)
  expect_gt(adjusted_rand(fit$class, faithful$eruptions > 3), 0.9)
})

test_that("the family object counts parameters and starts from weighted moments", {
  fam <- Korvat:::.korvat_family_GH()
  expect_identical(fam$name, "GH")
  expect_equal(fam$npar(4, 3, NULL), 2 + 3 * (4 + 4 + 10 + 2))
  x <- as.matrix(iris[, 1:4])
  z <- cbind(iris$Species == "setosa", iris$Species != "setosa") + 0
  st <- fam$start(x, z, NULL)
  expect_equal(st$pi, c(50, 100) / 150)
  expect_equal(st$comp[[1]]$mu, unname(colMeans(x[1:50, ])))
  expect_equal(st$comp[[2]]$sigma, unname(cov(x[-(1:50), ]) * 99 / 100))
  expect_identical(st$comp[[1]]$alpha, rep(0, 4))
  # a cluster of two points in four dimensions gets a ridge and stays invertible
  z2 <- cbind(c(1, 1, rep(0, 148)), c(0, 0, rep(1, 148)))
  st2 <- fam$start(x, z2, NULL)
  expect_true(all(eigen(st2$comp[[1]]$sigma, only.values = TRUE)$values > 0))
})
