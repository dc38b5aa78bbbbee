# Runs the testthat suite against the package installed in build/Rlib and writes
# "passed failed" (counted per test_that block) to the file named by the argument.
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(normalizePath("build/Rlib"), .libPaths()))
suppressPackageStartupMessages({ library(testthat); library(Korvat) })
res <- testthat::test_dir("tests/testthat", reporter = "summary", stop_on_failure = FALSE,
                          load_package = "installed", package = "Korvat")
df <- as.data.frame(res)
bad <- df$failed > 0 | df$error
writeLines(sprintf("%d %d", sum(!bad), sum(bad)), args[1])
