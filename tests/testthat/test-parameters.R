# What a fit shows: named parameters in the data's coordinates, factor labels kept,
# criteria and family names in any case, fits stored small and comparable, the printed
# table within 80 columns, and the Gaussian reference rows.

x <- as.matrix(iris[, 1:4])
vars <- colnames(x)

mvn_logdens <- function(x, m, S) {
  d <- sweep(x, 2, m)
  -0.5 * (ncol(x) * log(2 * pi) + as.numeric(determinant(S)$modulus) +
            rowSums((d %*% solve(S)) * d))
}

test_that("parameters carry the names of variables, components and rotated axes", {
  for (family in c("GH", "MS", "MSr", "blended", "FA")) {
    fit <- korvat(x, G = 2, family = family, q = 2, max_iter = 10, seed = 1)
    par <- coef(fit)
    expect_identical(par, fit$parameters)
    expect_named(par$pi, c("C1", "C2"))
    expect_named(par$comp, c("C1", "C2"))
    expect_identical(dimnames(par$mean), list(vars, c("C1", "C2")), info = family)
    expect_identical(dimnames(par$cov), list(vars, vars, c("C1", "C2")), info = family)
    cmp <- par$comp$C1
    if (family %in% c("GH", "FA")) {
      expect_named(cmp$mu, vars)
      expect_identical(dimnames(cmp$sigma), list(vars, vars))
      expect_identical(unname(par$location[, 1]), unname(cmp$mu))
    } else {
      expect_named(cmp$mu, paste0("Y", 1:4))
      expect_identical(dimnames(cmp$gamma), list(paste0("Y", 1:4), vars))
      # location back in the data's coordinates: x = Gamma' y
      expect_equal(unname(par$location[, 1]), unname(drop(t(cmp$gamma) %*% cmp$mu)))
    }
    if (family == "FA") expect_identical(colnames(cmp$loadings), c("F1", "F2"))
    # a fit restarted from its own named parameters runs as from the unnamed ones
    again <- korvat(x, G = 2, family = family, q = 2, start = par, max_iter = 3)
    expect_true(is.finite(again$loglik), info = family)
  }
})

test_that("component means in the data's units sit at the cluster centres", {
  # three well separated species: the fitted E[X] is close to each species mean
  centres <- t(sapply(split(as.data.frame(x), iris$Species), colMeans))
  for (family in c("GH", "MS", "FA")) {
    fit <- korvat(x, G = 3, family = family, q = 2, labels = iris$Species, max_iter = 60,
                  seed = 1)
    expect_equal(unname(t(fit$parameters$mean)), unname(centres), tolerance = 0.05,
                 info = family)
  }
})

test_that("factor labels keep their levels in classification, table and predict", {
  lab <- factor(ifelse(seq_len(150) %% 4 == 0, as.character(iris$Species), NA))
  fit <- korvat(x, G = 3, labels = lab, max_iter = 20, seed = 1)
  expect_s3_class(fit$classification, "factor")
  expect_identical(levels(fit$classification), levels(iris$Species))
  expect_identical(colnames(fit$z), levels(iris$Species))
  expect_named(fit$pi, levels(iris$Species))
  known <- !is.na(lab)
  expect_identical(as.character(fit$classification[known]), as.character(lab[known]))
  expect_named(table(fit$classification), levels(iris$Species))
  pr <- predict(fit, x[c(1, 51, 101), ], type = "classification")
  expect_identical(levels(pr), levels(iris$Species))
  expect_identical(as.character(pr), c("setosa", "versicolor", "virginica"))
  # G beyond the labelled levels: the extra component is named C<k>
  f4 <- korvat(x, G = 4, labels = lab, max_iter = 5, seed = 1)
  expect_identical(levels(f4$classification), c(levels(iris$Species), "C4"))
})

test_that("predict gives the classification, z or the density by type", {
  fit <- korvat(x, G = 2, max_iter = 10, seed = 1)
  nd <- x[c(2, 60), ]
  full <- predict(fit, nd)
  expect_identical(predict(fit, nd, type = "z"), full$z)
  expect_identical(predict(fit, nd, type = "classification"), full$classification)
  expect_identical(predict(fit, nd, type = "dens"), dkorvat(fit, nd))
  expect_error(predict(fit, nd, type = "nonsense"), "should be one of")
})

test_that("criterion and family names are matched without regard to case", {
  a <- korvat(x, G = 1:2, family = "gh", criterion = "bic", max_iter = 5, seed = 1)
  b <- korvat(x, G = 1:2, family = "GH", criterion = "BIC", max_iter = 5, seed = 1)
  expect_identical(a$criterion, "BIC")
  expect_identical(a[names(a) != "call"], b[names(b) != "call"])
  expect_identical(korvat(x, G = 2, criterion = "icl", max_iter = 5, seed = 1)$criterion, "ICL")
  expect_error(korvat(x, G = 2, criterion = "xyz"), "unknown criterion \"xyz\": it should be one of")
})

test_that("two identical fits are identical() and a fit is small", {
  for (family in c("GH", "MS", "blended")) {
    a <- korvat(x, G = 2, family = family, max_iter = 5, seed = 2)
    b <- korvat(x, G = 2, family = family, max_iter = 5, seed = 2)
    expect_identical(a, b)
    expect_null(a$family_object)
    # the data (4800 bytes) and z dominate; no closures or environments are held
    expect_lt(as.numeric(object.size(a)), 60000)
    expect_false(any(vapply(unlist(a, recursive = TRUE), is.function, logical(1))))
  }
})

test_that("print and summary keep to 80 columns and use singulars", {
  old <- options(width = 80)
  on.exit(options(old))
  fit <- korvat(x, G = 1:3, family = "all", q = 1:2, max_iter = 5, seed = 1)
  out <- c(capture.output(print(fit)), capture.output(print(summary(fit, parameters = TRUE))))
  expect_true(all(nchar(out) <= 80))
  # the selected row carries its mark on its own line
  sel <- grep("^\\* ", out, value = TRUE)
  expect_true(any(grepl(sprintf("^\\* %s +%d ", fit$family, fit$G), sel)))
  expect_true(any(grepl("Component means E\\[X\\]", out)))
  one <- korvat(iris[, 1], G = 1, max_iter = 3)
  txt <- capture.output(print(one))
  expect_true(any(grepl("p = 1 variable$", txt)))
  expect_true(any(grepl("G = 1 component$", txt)))
  expect_identical(format(one), txt)
})

# The block under a heading of the printed summary, read back as a numeric matrix.
printed_block <- function(out, heading, rows) {
  h <- which(out == heading)
  if (length(h) != 1L) return(NULL)
  as.matrix(utils::read.table(text = out[h + 0:rows + 1L], header = TRUE,
                              check.names = FALSE))
}

test_that("summary(parameters = TRUE) shows the scales, orientations, loadings and error variances", {
  old <- options(width = 80)
  on.exit(options(old))
  for (family in c("GH", "MS", "MSr", "blended", "FA")) {
    fit <- korvat(x, G = 2, family = family, q = 2, max_iter = 10, seed = 1)
    cmp <- coef(fit)$comp
    out <- capture.output(print(summary(fit, parameters = TRUE), digits = 7))
    expect_true(all(nchar(out) <= 80), info = family)
    both <- function(field) cbind(C1 = cmp$C1[[field]], C2 = cmp$C2[[field]])
    rotated <- family %in% c("MS", "MSr", "blended")
    shown <- list(
      list("Scales (phi) along the principal directions Y = gamma x:", 4L,
           if (rotated) both("phi")),
      list("Orientation (gamma) of C2, one direction per row:", 4L,
           if (rotated) cmp$C2$gamma),
      list("Factor loadings of C2:", 4L, if (family == "FA") cmp$C2$loadings),
      list("Error variances (psi):", 4L, if (family == "FA") both("psi")))
    for (s in shown) {
      got <- printed_block(out, s[[1]], s[[2]])
      if (is.null(s[[3]])) {
        expect_null(got, label = paste(family, s[[1]]))
      } else {
        expect_equal(got, s[[3]], tolerance = 1e-5, label = paste(family, s[[1]]))
      }
    }
  }
})

test_that("summary(parameters = TRUE) of one variable: the variances side by side", {
  for (family in c("GH", "MSr")) {
    fit <- korvat(faithful$waiting, G = 2, family = family, max_iter = 10, seed = 1)
    par <- coef(fit)
    out <- capture.output(print(summary(fit, parameters = TRUE), digits = 7))
    expect_equal(printed_block(out, "Component variances Var[X]:", 1L),
                 matrix(par$cov, 1L, 2L, dimnames = dimnames(par$mean)), tolerance = 1e-5,
                 info = family)
    # no unnamed vector print, no one-by-one orientation
    expect_false(any(grepl("^\\[1\\]", out)), info = family)
    expect_false(any(grepl("^Orientation", out)), info = family)
  }
})

test_that("gaussian = TRUE adds mclust's full-covariance rows on the deviance scale", {
  skip_if_not_installed("mclust")
  fit <- korvat(x, G = 1:3, gaussian = TRUE, max_iter = 10, seed = 1)
  sel <- fit$selection
  ref <- sel[sel$family == "Gaussian", ]
  expect_identical(ref$G, 1:3)
  expect_true(all(ref$reference) && !any(ref$selected))
  expect_false(any(sel$reference[sel$family != "Gaussian"]))
  # a single Gaussian has a closed form: the ML mean and covariance of all the data
  S <- cov(x) * 149 / 150
  ll1 <- sum(mvn_logdens(x, colMeans(x), S))
  expect_equal(ref$loglik[1], ll1, tolerance = 1e-8)
  expect_equal(ref$npar, c(14, 29, 44))
  expect_equal(ref$BIC, -2 * ref$loglik + ref$npar * log(150))
  expect_equal(ref$AIC, -2 * ref$loglik + 2 * ref$npar)
  # the same value as mclust's own BIC, with the opposite sign
  bic <- mclust::mclustBIC(x, G = 2, modelNames = "VVV", verbose = FALSE)
  expect_equal(ref$BIC[2], -as.numeric(bic[1, 1]), tolerance = 1e-8)
  out <- capture.output(print(summary(fit)))
  expect_true(any(grepl("^r Gaussian +1 ", out)))
})

test_that("without the Gaussian peer the message says so and the table is unchanged", {
  tab <- korvat(x, G = 1, max_iter = 2)$selection
  expect_message(out <- Korvat:::.korvat_add_gaussian(tab, x, 1L, integer(150),
                                                      pkg = "korvatNoSuchPackage"),
                 "package 'korvatNoSuchPackage' is not installed")
  expect_identical(out, tab)
  expect_error(korvat(x, G = 1, gaussian = NA), "gaussian must be TRUE or FALSE")
})
