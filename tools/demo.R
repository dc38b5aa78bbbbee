# The main job on built-in data.
.libPaths(c(normalizePath("build/Rlib"), .libPaths()))
suppressPackageStartupMessages(library(Korvat))
cat("Korvat demo\n")
