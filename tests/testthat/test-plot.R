# Plots: every view draws into a PNG device for one, two and four variables, and the
# graphical arguments reach the drawing calls, read back from the recorded display list.

# The low-level graphics calls of expr: list(name, args) for each recorded operation.
recorded_calls <- function(expr) {
  f <- tempfile(fileext = ".png")
  grDevices::png(f, width = 700, height = 700)
  on.exit({ grDevices::dev.off(); unlink(f) })
  grDevices::dev.control("enable")
  force(expr)
  rp <- grDevices::recordPlot()
  lapply(rp[[1]], function(e) {
    op <- as.list(e[[2]])
    list(name = op[[1]]$name, args = op[-1])
  })
}
calls_named <- function(calls, name) Filter(function(cl) identical(cl$name, name), calls)
holds <- function(calls, name, value)
  any(vapply(calls_named(calls, name), function(cl)
    any(vapply(cl$args, function(a) identical(a, value), logical(1))), logical(1)))
text_drawn <- function(calls, s)
  any(vapply(calls_named(calls, "C_text"), function(cl)
    any(vapply(cl$args, function(a) is.character(a) && any(a == s), logical(1))), logical(1)))

x4 <- as.matrix(iris[, 1:4])
fits <- list(
  p1 = korvat(faithful$eruptions, G = 2, max_iter = 30, seed = 1),
  p2 = korvat(x4[, 3:4], G = 3, family = "MS", max_iter = 30, seed = 1),
  p4 = korvat(x4, G = 1:3, family = c("GH", "FA"), q = 1:2, max_iter = 30, seed = 1),
  p4ms = korvat(x4[, 1:3], G = 2, family = "blended", max_iter = 10, seed = 1))
whats <- c("classification", "uncertainty", "density", "selection", "trace")

test_that("every view draws for one, two and more variables and takes main", {
  for (nm in names(fits)) for (w in whats) {
    main <- sprintf("title %s %s", nm, w)
    calls <- recorded_calls(plot(fits[[nm]], what = w, main = main))
    expect_true(length(calls) > 3L, info = paste(nm, w))
    titles <- c(calls_named(calls, "C_title"), calls_named(calls, "C_mtext"))
    expect_true(any(vapply(titles, function(cl) any(vapply(cl$args, identical, logical(1), main)),
                           logical(1))), info = paste(nm, w))
  }
})

test_that("col and pch set the component colours and symbols, with a legend", {
  fit <- fits$p2
  calls <- recorded_calls(plot(fit, col = c("red", "blue", "darkgreen"), pch = c(1, 2, 5)))
  cls <- as.integer(fit$classification)
  expect_true(holds(calls, "C_plotXY", c("red", "blue", "darkgreen")[cls]))
  expect_true(holds(calls, "C_plotXY", c(1, 2, 5)[cls]))
  expect_true(text_drawn(calls, "C1") && text_drawn(calls, "C3"))
  # the ellipse of each component in its colour
  expect_true(holds(calls, "C_plotXY", "darkgreen"))
  # xlab and cex reach the panel of two variables
  calls <- recorded_calls(plot(fit, xlab = "petal length (cm)", cex = 2.5))
  expect_true(holds(calls, "C_title", "petal length (cm)"))
  expect_true(holds(calls, "C_plotXY", 2.5))
  # p = 1: the histogram and a curve per component in the given colours
  calls <- recorded_calls(plot(fits$p1, col = c("orange", "purple")))
  expect_true(holds(calls, "C_plotXY", "purple"))
  expect_true(text_drawn(calls, "mixture"))
})

test_that("dimens picks the panels; the pairs grid has one cell per pair", {
  calls <- recorded_calls(plot(fits$p4, dimens = c("Petal.Length", "Sepal.Width")))
  expect_identical(length(calls_named(calls, "C_plot_new")), 1L)
  calls <- recorded_calls(plot(fits$p4, dimens = 1:3))
  expect_identical(length(calls_named(calls, "C_plot_new")), 9L)
  # every variable's range on an axis: bottom and left, and top and right once for the
  # first variable up and the last across; the ellipses' legend gives their level
  sides <- vapply(calls_named(calls, "C_axis"), function(cl) as.integer(cl$args[[1]]), 1L)
  expect_identical(as.vector(table(factor(sides, 1:4))), c(2L, 2L, 1L, 1L))
  expect_true(text_drawn(calls, "Cov[X] ellipse (95% if normal)"))
  expect_error(plot(fits$p4, dimens = c(1, 9)), "dimens must")
})

# The curve of a one-variable density view: list(x, y) of its drawn line.
drawn_curve <- function(fit, i) {
  calls <- recorded_calls(plot(fit, what = "density", dimens = i))
  line <- Filter(function(cl) identical(cl$args[[2]], "l"), calls_named(calls, "C_plotXY"))
  expect_length(line, 1L)
  line[[1]]$args[[1]][c("x", "y")]
}

test_that("one variable of a multivariate fit: the density view draws its marginal density", {
  # GH: the margin in closed form, against integrating the bivariate density over the
  # other variable
  gh <- suppressWarnings(korvat(x4[, 3:4], G = 2, max_iter = 30, seed = 1))
  for (i in 1:2) {
    curve <- drawn_curve(gh, i)
    at <- curve$x[c(100, 200, 300)]
    ref <- vapply(at, function(t) stats::integrate(function(u) {
      pts <- if (i == 1L) cbind(t, u) else cbind(u, t)
      dkorvat(gh, pts)
    }, -Inf, Inf, rel.tol = 1e-10)$value, double(1))
    expect_equal(curve$y[c(100, 200, 300)], ref, tolerance = 1e-6, info = i)
  }
  # the rotated families, estimated from simulated draws: a density whose mean is the
  # mixture's E[X_i]
  for (fit in list(fits$p2, fits$p4ms)) {
    i <- 2L
    curve <- drawn_curve(fit, i)
    h <- diff(curve$x)[1]
    mass <- sum(curve$y) * h
    expect_equal(mass, 1, tolerance = 0.02, info = fit$family)
    mean_x <- sum(curve$x * curve$y) * h / mass
    expect_equal(mean_x, sum(fit$parameters$mean[i, ] * fit$pi), tolerance = 0.02,
                 info = fit$family)
  }
})

test_that("uncertainty with one component: the points in full colour, and a note why", {
  fit <- suppressWarnings(korvat(x4[, 3:4], G = 1, max_iter = 10, seed = 1))
  calls <- recorded_calls(plot(fit, what = "uncertainty", col = "red"))
  expect_true(holds(calls, "C_plotXY", rep("red", nrow(x4))))
  expect_true(holds(calls, "C_mtext",
                    "one component: no uncertainty (every posterior probability is 1)"))
})

test_that("selection: one line per family and q, distinct colours, legend outside", {
  fit <- fits$p4
  calls <- recorded_calls(plot(fit, what = "selection"))
  keys <- c("GH", "FA, q = 1", "FA, q = 2")
  for (k in c(keys, "selected")) expect_true(text_drawn(calls, k), info = k)
  lines <- Filter(function(cl) identical(cl$args[[2]], "b"), calls_named(calls, "C_plotXY"))
  expect_length(lines, 3L)
  cols <- vapply(lines, function(cl) cl$args[[5]][1], character(1))
  expect_identical(anyDuplicated(cols), 0L)
  # the legend stands right of the plotting region: its text starts beyond the axis range
  usr_right <- max(fit$selection$G)
  tx <- Filter(function(cl) is.character(cl$args[[2]]) && "GH" %in% cl$args[[2]],
               calls_named(calls, "C_text"))
  expect_true(all(vapply(tx, function(cl) min(cl$args[[1]]$x) > usr_right, logical(1))))
  calls <- recorded_calls(plot(fit, what = "selection", col = c("red", "blue", "black")))
  expect_true(holds(calls, "C_plotXY", "blue"))
  # a candidate that is not usable is a cross off the line, named in the legend
  fit$selection$status[3] <- "degenerate"
  calls <- recorded_calls(plot(fit, what = "selection"))
  expect_true(holds(calls, "C_plotXY", 4))
  expect_true(text_drawn(calls, "not usable"))
  gh <- Filter(function(cl) identical(cl$args[[2]], "b"), calls_named(calls, "C_plotXY"))[[1]]
  expect_identical(gh$args[[1]]$x, c(1, 2))
})

test_that("trace: a logarithmic iteration axis, long traces thinned", {
  long <- fits$p4
  long$trace <- -100 - 50 / seq_len(20000)
  calls <- recorded_calls(plot(long, what = "trace", col = "red"))
  win <- calls_named(calls, "C_plot_window")
  expect_true(any(vapply(win, function(cl) identical(cl$args[[3]], "x"), logical(1))))
  xy <- calls_named(calls, "C_plotXY")[[1]]$args[[1]]
  expect_lte(length(xy$x), 402L)
  expect_identical(range(xy$x), c(1, 20000))
  expect_true(holds(calls, "C_plotXY", "red"))
  # recorded iteration numbers, when the fit has them, are the axis
  long$trace_iterations <- seq(5L, by = 5L, length.out = 20000L)
  calls <- recorded_calls(plot(long, what = "trace"))
  expect_identical(range(calls_named(calls, "C_plotXY")[[1]]$args[[1]]$x), c(5, 1e5))
})
