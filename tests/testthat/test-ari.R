# The adjusted Rand index against closed forms and against its pair-counting form
#   ARI = 2 (TP TN - FN FP) / ((TP + FN)(FN + TN) + (TP + FP)(FP + TN)),
# evaluated here by visiting every pair of observations.

pair_counting_ari <- function(a, b) {
  n <- length(a)
  tp <- fp <- fn <- tn <- 0
  for (i in seq_len(n - 1L)) for (j in (i + 1L):n) {
    sa <- a[i] == a[j]; sb <- b[i] == b[j]
    if (sa && sb) tp <- tp + 1 else if (!sa && sb) fp <- fp + 1
    else if (sa && !sb) fn <- fn + 1 else tn <- tn + 1
  }
  2 * (tp * tn - fn * fp) / ((tp + fn) * (fn + tn) + (tp + fp) * (fp + tn))
}

test_that("the adjusted Rand index has its closed-form values", {
  cases <- list(
    list(a = c(1, 1, 2, 2), b = c(1, 2, 1, 2), ari = -0.5),
    list(a = c(1, 1, 2, 2), b = c(2, 2, 1, 1), ari = 1),
    list(a = c("x", "x", "y", "y", "z"), b = c(3, 3, 1, 1, 2), ari = 1),
    # (1,1,1,2,2,2) vs (1,1,2,2,3,3): index 2, a = 6, b = 3, expected 18/15
    list(a = c(1, 1, 1, 2, 2, 2), b = c(1, 1, 2, 2, 3, 3), ari = (2 - 1.2) / (4.5 - 1.2)),
    list(a = rep(1, 5), b = rep(7, 5), ari = 1),
    list(a = 1:5, b = c(5, 4, 3, 2, 1), ari = 1),
    list(a = rep(1, 4), b = 1:4, ari = 0))
  for (k in seq_along(cases))
    expect_equal(ari(cases[[k]]$a, cases[[k]]$b), cases[[k]]$ari, info = k)
})

test_that("the adjusted Rand index agrees with pair counting and is symmetric", {
  a <- rep(1:3, c(20, 15, 10))
  b <- c(rep(1:2, 10), rep(c(2, 2, 3), 5), rep(c(3, 1), 5))
  f <- factor(sample(letters[1:4], 45, replace = TRUE))
  for (pair in list(list(a, b), list(a, f), list(b, f))) {
    expect_equal(ari(pair[[1]], pair[[2]]), pair_counting_ari(pair[[1]], pair[[2]]))
    expect_equal(ari(pair[[1]], pair[[2]]), ari(pair[[2]], pair[[1]]))
  }
  expect_equal(ari(iris$Species, as.integer(iris$Species)), 1)
})

test_that("missing memberships are dropped and bad input is refused", {
  expect_equal(ari(c(1, 1, 2, 2, NA), c(2, 2, 1, 1, 1)), 1)
  expect_error(ari(1:3, 1:4), "same length")
  expect_error(ari(1, 1), "at least two")
  expect_error(ari(matrix(1:4, 2), 1:4), "vectors")
})
