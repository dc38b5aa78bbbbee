# Reference log-likelihoods of the stopping-rule tests: 20 000 plain EM iterations
# (the family's driver run in one call, no stopping rule) from each case's start.
# Run from the package root with the package installed:
#   Rscript tests/reference/converge_reference.R build/Rlib > tests/reference/converge_reference.txt
args <- commandArgs(trailingOnly = TRUE)
library(Korvat, lib.loc = if (length(args)) args[1] else NULL)
source("tests/testthat/helper-converge.R")
ns <- asNamespace("Korvat")
cat("case\titerations\tloglik\n")
for (cs in converge_cases()) {
  fam <- ns$.korvat_family_entry(cs$family, NULL)
  x <- unname(cs$x)
  params <- fam$start(x, ns$.korvat_onehot(cs$start, cs$G), cs$q)
  fit <- fam$fit(x, params, integer(nrow(x)), 1L, 20000L, -1)
  cat(sprintf("%s\t%d\t%.10f\n", cs$name, fit$iterations, fit$loglik))
}
