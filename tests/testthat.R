library(testthat)
library(Korvat)
test_check("Korvat")
