# Runs the testthat suite against the package installed in the library folder given
# first, and writes "passed failed" (counted per test_that block) to the file given second.
# A third argument filters the test files (a regular expression).
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(normalizePath(args[1]), .libPaths()))
suppressPackageStartupMessages({ library(testthat); library(Korvat) })
res <- testthat::test_dir("tests/testthat", reporter = "summary", stop_on_failure = FALSE, filter = if (length(args) > 2 && nzchar(args[3])) args[3] else NULL,
                          load_package = "installed", package = "Korvat")
df <- as.data.frame(res)
bad <- df$failed > 0 | df$error
writeLines(sprintf("%d %d", sum(!bad), sum(bad)), args[2])
