test_that("the library is loaded with dynamic lookup and its routines are found by name", {
  dll <- getLoadedDLLs()[["Korvat"]]
  expect_false(is.null(dll))
  expect_true(unclass(dll)$dynamicLookup)
  for (sym in c("getall", "combinewk1", "BesselK", "gig", "updateol"))
    expect_true(is.loaded(sym, PACKAGE = "Korvat"), info = sym)
})
