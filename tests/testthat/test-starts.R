# Starting partitions above the subsample size: k-means and Ward starts cluster a
# seeded subsample and every observation joins the nearest centre.

big_blobs <- local({
  set.seed(5)
  n <- Korvat:::.korvat_subsample_n + 2500L
  truth <- sample(rep(1:3, length.out = n))
  m <- rbind(c(0, 0, 0), c(8, 0, 1), c(0, 9, -2))
  list(x = m[truth, ] + matrix(rnorm(3 * n), n), truth = truth)
})

test_that("the nearest centre agrees with a brute-force distance table", {
  set.seed(2)
  x <- matrix(rnorm(300), 100)
  centres <- matrix(rnorm(12), 4)
  d <- as.matrix(stats::dist(rbind(centres, x)))[-(1:4), 1:4]
  expect_identical(Korvat:::.korvat_nearest_centre(x, centres),
                   as.integer(max.col(-d, ties.method = "first")))
  # a row equidistant from two centres goes to the first of them
  expect_identical(Korvat:::.korvat_nearest_centre(matrix(0, 1, 2), rbind(c(1, 0), c(-1, 0))), 1L)
})

test_that("large-n k-means and Ward starts are seeded, per G, and find clear groups", {
  x <- big_blobs$x
  lab <- integer(nrow(x))
  for (m in c("kmeans", "hclust")) {
    user <- list(methods = m, user = list(), G = NULL)
    a <- Korvat:::.korvat_make_starts(x, 2:3, lab, user, nstart = 2, seed = 9)
    b <- Korvat:::.korvat_make_starts(x, 3L, lab, user, nstart = 2, seed = 9)
    part <- a[["3"]][[1]]$partition
    expect_length(part, nrow(x))
    expect_identical(b[["3"]][[1]]$partition, part, label = m)
    expect_equal(ari(part, big_blobs$truth), 1, label = m)
    # every observation sits in the group whose mean (over the subsample) is nearest:
    # with groups this clear, the group means of the whole partition are nearest too
    centres <- rowsum(x, part) / as.vector(table(part))
    expect_identical(Korvat:::.korvat_nearest_centre(x, centres), part, label = m)
    c2 <- Korvat:::.korvat_make_starts(x, 3L, lab, user, nstart = 2, seed = 10)
    expect_equal(ari(c2[["3"]][[1]]$partition, part), 1, label = m)
  }
})

test_that("a Ward start at large n works on the subsample only", {
  x <- big_blobs$x
  tree <- Korvat:::.korvat_ward_tree(x, Korvat:::.korvat_subsample(nrow(x)))
  expect_length(tree$order, Korvat:::.korvat_subsample_n)
  expect_identical(length(Korvat:::.korvat_cut_tree(x, tree, 3L)), nrow(x))
  # up to the subsample size the data are clustered as they are
  y <- x[seq_len(200), ]
  full <- stats::cutree(stats::hclust(stats::dist(y), method = "ward.D2"), 3)
  expect_identical(Korvat:::.korvat_cut_tree(y, Korvat:::.korvat_ward_tree(y, NULL), 3L),
                   as.integer(full))
})

test_that("cluster scatter one column pair at a time equals the whole cross product", {
  set.seed(3)
  x <- matrix(rnorm(3000), 500)
  m <- colMeans(x)
  w <- runif(500)
  expect_identical(Korvat:::.korvat_scatter(x, m, sqrt(w)), crossprod(sweep(x, 2L, m) * sqrt(w)))
  expect_identical(Korvat:::.korvat_scatter(x, m), crossprod(sweep(x, 2L, m)))
  expect_identical(Korvat:::.korvat_scatter(x[, 1, drop = FALSE], m[1]),
                   crossprod(x[, 1, drop = FALSE] - m[1]))
})
