# Writes the inputs of the sub-step analysis (bench/ms_substeps.cpp): one text file per
# data set and family with the data and the k-means start that korvat(seed = 1) makes.
# Usage: Rscript bench/ms_substeps.R <Rlib> <output folder>
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(normalizePath(args[1]), .libPaths()))
suppressPackageStartupMessages(library(Korvat))
out <- args[2]
dir.create(out, showWarnings = FALSE, recursive = TRUE)
source("tests/testthat/helper-skewed-sim.R")

kmeans_start <- function(x, G, family) {
  part <- Korvat:::.korvat_with_seed(Korvat:::.korvat_G_seed(1, G),
                                     Korvat:::.korvat_partitions("kmeans", x, G, 5L, NULL))[[1]]
  fam <- switch(family, MS = Korvat:::.korvat_family_MS(), MSr = Korvat:::.korvat_family_MSr(),
                blended = Korvat:::.korvat_family_blended())
  fam$start(x, Korvat:::.korvat_onehot(part, G))
}

write_case <- function(name, x, params, family) {
  x <- as.matrix(x)
  n <- nrow(x); p <- ncol(x); G <- length(params$pi)
  con <- file(file.path(out, sprintf("%s-%s.txt", name, family)), "w")
  on.exit(close(con))
  num <- function(v) writeLines(paste(sprintf("%.17g", as.double(v)), collapse = " "), con)
  writeLines(sprintf("%s %d %d %d", family, n, p, G), con)
  num(x)
  num(params$pi)
  for (cm in params$comp) {
    num(cm$mu); num(cm$phi); num(cm$alpha); num(rbind(cm$omega, cm$lambda)); num(cm$gamma)
    if (family == "blended") { num(c(cm$omega_gh, cm$lambda_gh)); num(cm$blend) }
  }
}

sets <- list()
if (requireNamespace("gclus", quietly = TRUE)) {
  e <- new.env(); utils::data("wine", package = "gclus", envir = e)
  sets$wine <- list(x = scale(as.matrix(e$wine[, -1])), G = 3L)
}
e <- new.env(); utils::data("banknote", package = "mclust", envir = e)
sets$banknote <- list(x = as.matrix(e$banknote[, -1]), G = 2L)
sets$iris <- list(x = as.matrix(iris[, 1:4]), G = 3L)
sim <- skewed_sim()
sets$sim <- list(x = sim$x, G = 3L)
for (nm in names(sets))
  for (fam in c("MS", "MSr", "blended"))
    write_case(nm, sets[[nm]]$x, kmeans_start(sets[[nm]]$x, sets[[nm]]$G, fam), fam)
write_case("simtrue", sim$x, sim$truth, "MS")
cat("wrote", length(list.files(out)), "files to", out, "\n")
