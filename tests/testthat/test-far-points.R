# Posteriors at points far from every component: the posterior routines give the
# posterior that the component log-densities give (normalised with the largest term
# shifted out), not 1/G, even where every weighted density underflows as a double.

fp_ns <- asNamespace("Korvat")

test_that("far points get the posterior of their log-densities", {
  x <- as.matrix(iris[, 1:4])
  z <- diag(2)[ifelse(iris$Species == "setosa", 1L, 2L), ]
  far <- rbind(x[1:3, ], x[c(1, 60), ], x[1, ])
  far[4, 1] <- 1e4; far[5, 1] <- -1e4; far[6, 1] <- -20
  fams <- list(GH = fp_ns$.korvat_family_GH(), MS = fp_ns$.korvat_family_MS(),
               MSr = fp_ns$.korvat_family_MSr(), blended = fp_ns$.korvat_family_blended(),
               FA = fp_ns$.korvat_family_FA())
  for (f in names(fams)) {
    fam <- fams[[f]]
    params <- fam$start(x, z, q = 2)
    ld <- fam$logdensity(far, params)
    post <- fam$posterior(far, params)
    expect_true(all(is.finite(ld)), label = f)
    t <- sweep(ld, 2L, log(params$pi), "+")
    want <- exp(t - apply(t, 1L, max))
    want <- want / rowSums(want)
    expect_equal(post, want, tolerance = 1e-10, label = f)
    # the far rows: every weighted density underflows as a plain double, yet the
    # posterior is that of the log-densities, here far from 1/2
    expect_true(all(apply(t[4:5, ], 1L, max) < log(.Machine$double.xmin)), label = f)
    expect_true(all(abs(post[4:5, 1] - 0.5) > 1e-3), label = f)
  }
})
