# The main job on built-in data.
lib <- Sys.getenv("KORVAT_RLIB", "build/Rlib")
if (dir.exists(lib)) .libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages(library(Korvat))
cat("Korvat demo\n")
