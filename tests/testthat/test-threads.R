# Fits and posteriors on 1, 2 and 8 threads: every family gives the same trace,
# parameters and memberships bit for bit (sums over observations keep their order), on
# data large enough that the per-observation loops split into several blocks.

thread_data <- local({
  set.seed(21)
  n <- 6000L
  cl <- rep_len(1:3, n)
  w <- rexp(n)
  x <- matrix(rnorm(3 * n), n) * sqrt(w)
  x <- x + cbind(3 * (cl == 2), 3 * (cl == 3), 0.5 * w)
  list(x = x, part = cl)
})

test_that("every family fits and assigns the same on 1, 2 and 8 threads", {
  x <- thread_data$x
  n <- nrow(x)
  for (name in c("GH", "FA", "MS", "MSr", "blended")) {
    fam <- get(paste0(".korvat_family_", name), envir = asNamespace("Korvat"))()
    params <- fam$start(x, Korvat:::.korvat_onehot(thread_data$part, 3L), 1L)
    fits <- lapply(c(1L, 2L, 8L), function(t)
      fam$fit(x, params, integer(n), 1L, 4L, 1e-300, threads = t))
    expect_gt(fits[[1]]$iterations, 2L)
    expect_true(is.finite(fits[[1]]$loglik), label = name)
    for (k in 2:3) expect_identical(fits[[k]], fits[[1]], label = paste(name, k))
    z <- lapply(c(1L, 2L, 8L), function(t) fam$posterior(x, fits[[1]]$params, threads = t))
    for (k in 2:3) expect_identical(z[[k]], z[[1]], label = paste(name, "posterior", k))
  }
})

test_that("korvat() gives the same selection on 1 and 3 threads", {
  a <- korvat(thread_data$x, G = 2:3, family = c("GH", "FA"), max_iter = 5, seed = 2)
  b <- korvat(thread_data$x, G = 2:3, family = c("GH", "FA"), max_iter = 5, seed = 2,
              threads = 3)
  expect_identical(b$selection, a$selection)
  expect_identical(b$parameters, a$parameters)
  expect_error(korvat(thread_data$x, threads = 0), "threads must be one whole number")
  expect_error(korvat(thread_data$x, threads = 2000), "threads must be at most 1024")
})
