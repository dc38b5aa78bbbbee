# Candidate fits under future plans and with forked cores: the starts are drawn in the
# calling process and no worker draws a random number, so every plan gives the same
# selection table and the same fitted parameters, bit for bit.

plan_data <- local({
  set.seed(11)
  m <- rbind(c(0, 0), c(5, 1), c(1, 6))
  x <- do.call(rbind, lapply(1:3, function(g) sweep(matrix(rnorm(80), 40), 2, m[g, ], "+")))
  x
})

fit_under <- function(setup) {
  old <- setup()
  on.exit(future::plan(old), add = TRUE)
  suppressWarnings(korvat(plan_data, G = 1:3, family = "all", q = 1, max_iter = 15,
                          nstart = 2, start = c("kmeans", "random"), seed = 3))
}

test_that("sequential, multisession and PSOCK-cluster plans give identical results", {
  ref <- fit_under(function() future::plan(future::sequential))
  expect_true(sum(ref$selection$status %in% c("converged", "stalled", "iteration limit")) >= 10)
  cl <- parallel::makePSOCKcluster(2L)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  # PSOCK workers start with the default library paths: give them this session's
  parallel::clusterCall(cl, function(lp) .libPaths(lp), .libPaths())
  plans <- list(
    multisession = function() future::plan(future::multisession, workers = 2L),
    cluster = function() future::plan(future::cluster, workers = cl))
  for (nm in names(plans)) {
    got <- fit_under(plans[[nm]])
    expect_identical(got$selection, ref$selection, label = nm)
    expect_identical(got$parameters, ref$parameters, label = nm)
    expect_identical(got$z, ref$z, label = nm)
  }
  # the plan the caller had is in force again afterwards
  expect_true(inherits(future::plan(), "sequential"))
})

test_that("forked cores give the result of one process", {
  skip_on_os("windows")
  ref <- fit_under(function() future::plan(future::sequential))
  forked <- suppressWarnings(korvat(plan_data, G = 1:3, family = "all", q = 1, max_iter = 15,
                                    nstart = 2, start = c("kmeans", "random"), seed = 3,
                                    cores = 2))
  expect_identical(forked$selection, ref$selection)
  expect_identical(forked$parameters, ref$parameters)
})

test_that("a worker that cannot run a task gives failed candidates, not an error", {
  cl <- parallel::makePSOCKcluster(1L)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  # a worker without the package on its library paths
  parallel::clusterCall(cl, function() .libPaths(character(0)))
  old <- future::plan(future::cluster, workers = cl)
  on.exit(future::plan(old), add = TRUE)
  expect_error(suppressWarnings(korvat(plan_data, G = 1:2, max_iter = 5, seed = 1)),
               "candidate models failed: worker error")
})
