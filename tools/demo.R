# The main job on built-in data: GH mixtures fitted to iris with G chosen by BIC,
# then every family at G = 3, one line each.
lib <- Sys.getenv("KORVAT_RLIB", "build/Rlib")
if (dir.exists(lib)) .libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages(library(Korvat))

x <- iris[, 1:4]
species <- iris$Species

cat("== GH mixtures of iris, G = 1..5, selected by BIC\n")
fit <- korvat(x, G = 1:5, family = "GH", seed = 1)
print(summary(fit))
cat("\nClassification against the species:\n")
print(table(cluster = fit$classification, species = species))
cat(sprintf("Adjusted Rand index: %.4f\n", ari(fit$classification, species)))
cat(sprintf("Iterations: %d (%s), log-likelihood: %.4f\n", fit$iterations, fit$status,
            fit$loglik))

out_dir <- Sys.getenv("KORVAT_OUT", "out")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
for (what in c("classification", "uncertainty", "density", "selection", "trace")) {
  png_file <- file.path(normalizePath(out_dir), sprintf("korvat-iris-%s.png", what))
  square <- what %in% c("classification", "uncertainty", "density")
  grDevices::png(png_file, width = if (square) 900 else 800, height = if (square) 900 else 550)
  plot(fit, what = what)
  invisible(grDevices::dev.off())
  cat(sprintf("%s plot written to %s\n", what, png_file))
}

cat("\n== Every family on iris, G = 3\n")
cat(sprintf("%-8s %10s %14s %8s %s\n", "family", "iterations", "log-likelihood", "ARI", "status"))
for (fam in c("GH", "MS", "MSr", "blended", "FA")) {
  res <- tryCatch(suppressWarnings(korvat(x, G = 3, family = fam, q = 1, seed = 1)),
                  error = function(e) e)
  if (inherits(res, "error")) {
    cat(sprintf("%-8s failed: %s\n", fam, conditionMessage(res)))
    next
  }
  cat(sprintf("%-8s %10d %14.4f %8.4f %s\n", fam, res$iterations, res$loglik,
              ari(res$classification, species),
              res$status))
}
