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

test_that("dyn.load of the shared object finds every driver and family routine by name", {
  so <- system.file("libs", paste0("Korvat", .Platform$dynlib.ext), package = "Korvat")
  skip_if(!nzchar(so), "shared object not found")
  copy <- file.path(tempfile("korvatlib"), paste0("Korvat", .Platform$dynlib.ext))
  dir.create(dirname(copy))
  file.copy(so, copy)
  dll <- dyn.load(copy)
  on.exit(dyn.unload(copy), add = TRUE)
  expect_true(unclass(dll)$dynamicLookup)
  routines <- c(
    "EMstepGH", "EMstepMS", "EMstepSr", "EMstep", "EMstepFA",
    "ddghypGH", "weightsGH", "llikGH", "MAPGH", "gigGH", "gig2GH", "updatemaScpl", "EMgrstepGH",
    "dmsghypMS", "weightsMS", "llikMS", "MAPMS", "objgamMS", "updategam1MS", "updategam2MS",
    "updatemaScplpMS", "EMgrstepMS", "updatemaScplpMSr", "EMgrstepMSr",
    "ddghyp", "dmsghyp", "ddmsghyp", "weights", "iweights", "updatemaScplp", "EMgrstep",
    "llik", "objgam", "updategam1", "updategam2",
    "ddghypFA", "weightsFA", "llikFA", "MAPFA", "gig2FA", "gigFA", "updatemaScplM1",
    "updatemaScplM2", "EMgrstepFA",
    "posteriorGH", "posteriorMS", "posterior", "posteriorFA",
    "logdensityGH", "logdensityMS", "logdensity", "logdensityFA")
  for (sym in routines)
    expect_s3_class(getNativeSymbolInfo(sym, dll), "NativeSymbolInfo")
})
