test_that("the library is loaded with dynamic lookup and its routines are found by name", {
  dll <- getLoadedDLLs()[["Korvat"]]
  expect_false(is.null(dll))
  expect_true(unclass(dll)$dynamicLookup)
  foundation <- c(
    "R_init_Korvat", "getall", "combinewk1",
    "ginv", "determinant", "mahalanobis", "Covariance", "weightedmean", "mx_vec_mult",
    "vec_mx_mult", "svd", "BesselK",
    "BesselK1", "cov", "Covariance1", "variance", "svd1", "eigen", "dgeev_sort", "copymx",
    "tr", "maxi", "maxi_loc", "printmx", "combinewk",
    "gig", "gig2", "gig20", "gigp", "gig2p", "gig2pMS",
    "grad", "grad2", "besselKnuAsym", "updateol", "updateolU")
  for (sym in foundation)
    expect_true(is.loaded(sym, PACKAGE = "Korvat"), info = sym)
})
