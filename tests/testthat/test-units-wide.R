# Wide data: p = 60 and p = 100 with n = 2000, in every family, at scales far from 1,
# both on the data as given and in the fitted units.

unit_families <- c("GH", "MS", "MSr", "blended", "FA")

test_that("p = 60 and p = 100 fits give finite log-likelihoods at scales 1e-3, 1 and 1e3", {
  # n = 2000 from one normal population; a few iterations of G = 1 in every family, on
  # the data as given (scale = FALSE) and in the fitted units.  Models with more free
  # parameters than observations come back degenerate, with their log-likelihood kept in
  # the selection table.
  selection <- function(...) {
    r <- tryCatch(suppressWarnings(korvat(...)), korvat_no_model = function(e) e)
    r$selection
  }
  set.seed(60)
  for (p in c(60L, 100L)) {
    x <- matrix(rnorm(2000 * p), 2000, p) %*% diag(seq(1, 2, length.out = p))
    for (f in unit_families) for (a in c(1e-3, 1, 1e3)) for (sc in c(FALSE, TRUE)) {
      if (sc && a != 1e3) next
      info <- sprintf("p = %d %s a = %g scale = %s", p, f, a, sc)
      sel <- selection(x * a, G = 1, family = f, max_iter = 2, scale = sc)
      expect_true(is.finite(sel$loglik), info = paste(info, sel$reason))
    }
  }
})
