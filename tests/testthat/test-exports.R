# The shared object exports the header's routines only, and its internal calls never go
# through an exported symbol: a library loaded globally before the package that exports
# routines of the same names cannot change a fit.

korvat_so <- function() {
  so <- system.file("libs", paste0("Korvat", .Platform$dynlib.ext), package = "Korvat")
  skip_if(!nzchar(so), "shared object not found")
  so
}

# Routine names declared in include/korvat.h (the source tree's header).
header_routines <- function() {
  header <- file.path(test_path(), "..", "..", "include", "korvat.h")
  skip_if(!file.exists(header), "include/korvat.h not found")
  text <- paste(readLines(header), collapse = "\n")
  text <- gsub("(?s)/\\*.*?\\*/", " ", text, perl = TRUE)
  text <- gsub("(^|\n)[ \t]*#[^\n]*", "\n", text, perl = TRUE)
  m <- regmatches(text, gregexpr("[A-Za-z_][A-Za-z0-9_]*\\s*\\([^;{}]*\\)\\s*;", text,
                                 perl = TRUE))[[1]]
  sort(unique(sub("(?s)^([A-Za-z_][A-Za-z0-9_]*).*", "\\1", m, perl = TRUE)))
}

test_that("the dynamic symbol table lists exactly the header's routines", {
  so <- korvat_so()
  skip_if(!nzchar(Sys.which("nm")), "nm not available")
  routines <- header_routines()
  expect_true(all(c("R_init_Korvat", "svd", "weights", "EMstepMS", "gigFA") %in% routines))
  out <- system2("nm", c("-D", "--defined-only", shQuote(so)), stdout = TRUE)
  exported <- sort(unique(vapply(strsplit(trimws(out), "[[:space:]]+"),
                                 function(f) f[length(f)], "")))
  expect_identical(setdiff(exported, routines), character(0))
  expect_identical(setdiff(routines, exported), character(0))
})

test_that("a library exporting svd and weights, loaded globally first, leaves an MS fit unchanged", {
  korvat_so()
  rscript <- file.path(R.home("bin"), "Rscript")
  r_cmd <- file.path(R.home("bin"), "R")
  dir <- tempfile("standin")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  # plausible but wrong answers under the names of two exported routines
  writeLines(c(
    "void svd(int m, int n, double *A, double *S, double *U, double *VT) {",
    "  (void) A;",
    "  for (int i = 0; i < (m < n ? m : n); ++i) S[i] = 1.0;",
    "  for (int i = 0; i < m * m; ++i) U[i] = i % (m + 1) == 0 ? 1.0 : 0.0;",
    "  for (int i = 0; i < n * n; ++i) VT[i] = i % (n + 1) == 0 ? 1.0 : 0.0;",
    "}",
    "void weights(const double *x, const double *mu, const double *alpha,",
    "             const double *const *ol_ms, const double *ol_gh, const double *const *gamma,",
    "             const double *blend, const double *phi, int n, int G, int p, int power,",
    "             const double *pi, double *W) {",
    "  (void) x; (void) mu; (void) alpha; (void) ol_ms; (void) ol_gh; (void) gamma;",
    "  (void) blend; (void) phi; (void) p; (void) power; (void) pi;",
    "  for (int i = 0; i < n * G; ++i) W[i] = 1.0 / G;",
    "}"), file.path(dir, "standin.c"))
  built <- system2(r_cmd, c("CMD", "SHLIB", "-o", shQuote(file.path(dir, "standin.so")),
                            shQuote(file.path(dir, "standin.c"))),
                   stdout = TRUE, stderr = TRUE)
  standin <- file.path(dir, "standin.so")
  skip_if(!file.exists(standin), paste(built, collapse = "\n"))
  # one MS fit in a fresh process, with or without the stand-in loaded before the package
  fit_in_child <- function(preload) {
    result <- file.path(dir, if (preload) "with.rds" else "without.rds")
    script <- file.path(dir, if (preload) "with.R" else "without.R")
    writeLines(c(
      if (preload) sprintf("dyn.load(%s, local = FALSE)", deparse(standin)),
      sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
      "suppressPackageStartupMessages(library(Korvat))",
      "f <- korvat(as.matrix(iris[, 1:4]), G = 2, family = 'MS', seed = 1, max_iter = 30)",
      "saveRDS(list(loglik = f$loglik, trace = f$trace, parameters = f$parameters, z = f$z),",
      sprintf("        %s)", deparse(result))), script)
    status <- system2(rscript, c("--vanilla", shQuote(script)), stdout = FALSE, stderr = FALSE)
    expect_identical(status, 0L)
    readRDS(result)
  }
  without <- fit_in_child(FALSE)
  with <- fit_in_child(TRUE)
  expect_true(is.finite(without$loglik))
  expect_identical(with, without)
})
