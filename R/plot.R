# Plots of fitted "korvat" models: classification (with centres and covariance
# ellipses), uncertainty, density contours, model selection and the EM trace.  One
# variable gives a histogram with the fitted densities, two variables one panel, more a
# grid of pairwise panels over `dimens`.  Graphical arguments in ... override the
# defaults; col and pch give the colours and symbols of the components.

plot.korvat <- function(x, what = c("classification", "uncertainty", "density", "selection",
                                    "trace"), dimens = NULL, ...) {
  what <- match.arg(what)
  dots <- list(...)
  switch(what,
    classification = .korvat_plot_points(x, dimens, dots, uncertainty = FALSE),
    uncertainty = .korvat_plot_points(x, dimens, dots, uncertainty = TRUE),
    density = .korvat_plot_density(x, dimens, dots),
    selection = .korvat_plot_selection(x, dots),
    trace = .korvat_plot_trace(x, dots))
  invisible(x)
}

# Distinct colours for k groups: the Okabe-Ito palette without its black, then HCL.
.korvat_palette <- function(k) {
  base <- grDevices::palette.colors(9L, "Okabe-Ito")[-1L]
  unname(if (k <= length(base)) base[seq_len(k)] else grDevices::hcl.colors(k, "Dark 3"))
}

# Component colours and symbols: from col and pch in dots (recycled), else defaults.
.korvat_styles <- function(G, dots) {
  list(col = rep_len(if (is.null(dots$col)) .korvat_palette(G) else dots$col, G),
       pch = rep_len(if (is.null(dots$pch)) c(16, 17, 15, 18, 3, 4, 8, 1, 2, 0) else dots$pch, G))
}

# The call of a high-level plotting function with defaults, overridden by dots.
.korvat_call_plot <- function(fun, defaults, dots, drop = c("col", "pch")) {
  do.call(fun, utils::modifyList(defaults, dots[setdiff(names(dots), drop)]))
}

.korvat_title <- function(x, what) sprintf("%s mixture, G = %d: %s", x$family, x$G, what)

.korvat_dimens <- function(x, dimens) {
  if (is.null(dimens)) return(seq_len(x$p))
  if (is.character(dimens)) dimens <- match(dimens, colnames(x$data))
  if (!is.numeric(dimens) || anyNA(dimens) || any(dimens < 1 | dimens > x$p) ||
      anyDuplicated(dimens))
    stop(sprintf("dimens must name or number distinct variables among the %d of the fit", x$p),
         call. = FALSE)
  as.integer(dimens)
}

# Points of an ellipse {m + r A u : |u| = 1} with A A' = S (2 x 2).
.korvat_ellipse <- function(m, S, r, k = 100L) {
  e <- eigen(S, symmetric = TRUE)
  a <- seq(0, 2 * pi, length.out = k)
  u <- rbind(cos(a), sin(a))
  pts <- e$vectors %*% (sqrt(pmax(e$values, 0)) * u) * r
  cbind(m[1] + pts[1, ], m[2] + pts[2, ])
}

# A grid of panels over the variables dims: panel(i, j) draws variable i across and j
# up in every cell off the diagonal, the variable names stand on the diagonal, the
# title, a note and the legend (a list of legend() arguments, or NULL) in the top outer
# margin.  With two variables one panel, its legend right of the plotting region.
.korvat_panels <- function(x, dims, panel, main, legend = NULL, note = NULL) {
  k <- length(dims)
  if (k == 2L) {
    lw <- if (is.null(legend)) 0 else
      max(graphics::strwidth(legend$legend, units = "inches", cex = 0.9)) + 0.5
    op <- graphics::par(mar = c(4.1, 4.1, 3.6, 1.1 + lw / graphics::par("csi")))
    on.exit(graphics::par(op))
    panel(dims[1], dims[2], axes = TRUE, single = TRUE, main = main)
    if (!is.null(note)) graphics::mtext(note, side = 3, line = 0.3, cex = 0.8)
    if (!is.null(legend)) {
      u <- graphics::par("usr")
      do.call(graphics::legend, c(list(x = u[2] + 0.02 * diff(u[1:2]), y = u[4], bty = "n",
                                       xpd = NA, cex = 0.9), legend))
    }
    return(invisible())
  }
  op <- graphics::par(mfrow = c(k, k), mar = rep(0.25, 4), oma = c(3, 3, 8.5, 3),
                      mgp = c(2, 0.5, 0))
  on.exit(graphics::par(op))
  for (r in seq_len(k)) for (cc in seq_len(k)) {
    i <- dims[cc]; j <- dims[r]
    if (r == cc) {
      graphics::plot.new()
      graphics::box(col = "grey60")
      graphics::text(0.5, 0.5, colnames(x$data)[i], cex = 1.5)
    } else {
      panel(i, j, axes = FALSE, single = FALSE, main = NULL)
      if (r == k) graphics::axis(1L, cex.axis = 0.8)
      if (cc == 1L) graphics::axis(2L, cex.axis = 0.8)
      # the first variable across and the last one up stand on the diagonal of the
      # bottom row and the left column: their axes go on the top right panel
      if (r == 1L && cc == k) {
        graphics::axis(3L, cex.axis = 0.8)
        graphics::axis(4L, cex.axis = 0.8)
      }
    }
  }
  graphics::mtext(main, side = 3, outer = TRUE, line = 6.7, font = 2, cex = 1.2)
  if (!is.null(note)) graphics::mtext(note, side = 3, outer = TRUE, line = 2.2, cex = 0.9)
  if (!is.null(legend)) {
    op2 <- graphics::par(xpd = NA)
    on.exit(graphics::par(op2), add = TRUE)
    at <- list(x = graphics::grconvertX(0.5, "ndc", "user"),
               y = graphics::grconvertY(1 - 2 * graphics::par("csi") / graphics::par("din")[2],
                                        "ndc", "user"),
               xjust = 0.5, yjust = 1, horiz = TRUE, bty = "n")
    # the largest text size at which the legend fits across the device
    room <- 0.96 * diff(graphics::grconvertX(c(0, 1), "ndc", "user"))
    for (cex in c(1.3, 1.1, 0.95, 0.8, 0.65, 0.5)) {
      w <- do.call(graphics::legend, c(at, list(cex = cex, plot = FALSE), legend))$rect$w
      if (w <= room) break
    }
    do.call(graphics::legend, c(at, list(cex = cex), legend))
  }
}

# Classification and uncertainty plots.
.korvat_plot_points <- function(x, dimens, dots, uncertainty) {
  st <- .korvat_styles(x$G, dots)
  cls <- as.integer(x$classification)
  u <- x$uncertainty
  what <- if (uncertainty) "uncertainty" else "classification"
  main <- if (is.null(dots$main)) .korvat_title(x, what) else dots$main
  dots$main <- NULL
  par <- x$parameters
  if (x$p == 1L && !uncertainty) return(.korvat_plot_histogram(x, st, dots, main))
  # uncertainty on its own scale: 0 (certain) to 1 - 1/G (all components alike)
  s <- if (x$G > 1L) sqrt(pmin(u / (1 - 1 / x$G), 1)) else rep(0, length(u))
  legend <- list(legend = colnames(x$z), col = st$col, pch = st$pch)
  if (x$p == 1L) {
    v <- x$data[, 1L]
    op <- graphics::par(mar = c(5.1, 4.1, 4.1, 7.1))
    on.exit(graphics::par(op))
    .korvat_call_plot(graphics::plot,
                      list(x = v, y = u, col = st$col[cls], pch = st$pch[cls], main = main,
                           ylim = c(0, max(1 - 1 / x$G, u)), xlab = colnames(x$data)[1L],
                           ylab = "uncertainty (1 - largest posterior probability)"),
                      dots)
    u4 <- graphics::par("usr")
    do.call(graphics::legend, c(list(x = u4[2] + 0.02 * diff(u4[1:2]), y = u4[4], bty = "n",
                                     xpd = NA, cex = 0.9), legend))
    return(invisible())
  }
  dims <- .korvat_dimens(x, dimens)
  col <- st$col[cls]
  pch <- st$pch[cls]
  cex <- 0.9
  if (uncertainty && x$G > 1L) {
    # size and shade grow with the uncertainty; certain points fade towards white
    cex <- 0.7 + 2.3 * s
    shade <- grDevices::col2rgb(col) / 255
    f <- 0.45 + 0.55 * s
    col <- grDevices::rgb(1 - f * (1 - shade[1, ]), 1 - f * (1 - shade[2, ]),
                          1 - f * (1 - shade[3, ]))
    if (is.null(dots$pch)) pch <- rep(16, length(cls))
    legend$pch <- if (is.null(dots$pch)) rep(16, x$G) else st$pch
  }
  # ellipses that would hold 95% of a normal component with the same Cov[X]
  level <- 0.95
  r <- sqrt(stats::qchisq(level, 2))
  ellipses <- if (!is.null(par$mean)) lapply(seq_len(x$G), function(g) function(i, j)
    .korvat_ellipse(par$mean[c(i, j), g], par$cov[c(i, j), c(i, j), g], r))
  panel <- function(i, j, axes, single, main) {
    # limits take in the data and the ellipses, as far as they stay near the data
    lim <- function(k, v) {
      e <- unlist(lapply(ellipses, function(f) f(i, j)[, k]))
      rv <- range(v)
      range(v, pmin(pmax(e, rv[1] - 0.25 * diff(rv)), rv[2] + 0.25 * diff(rv)))
    }
    defaults <- list(x = x$data[, i], y = x$data[, j], col = col, pch = pch, cex = cex,
                     xlab = if (single) colnames(x$data)[i] else "",
                     ylab = if (single) colnames(x$data)[j] else "", axes = axes,
                     main = main, frame.plot = TRUE, xlim = lim(1L, x$data[, i]),
                     ylim = lim(2L, x$data[, j]))
    .korvat_call_plot(graphics::plot, defaults,
                      if (single) dots else dots[setdiff(names(dots), c("xlab", "ylab"))])
    for (g in seq_along(ellipses)) {
      graphics::lines(ellipses[[g]](i, j), col = st$col[g], lwd = 1.5)
      m <- par$mean[c(i, j), g]
      graphics::points(m[1], m[2], pch = 3, cex = 1.8, lwd = 3, col = "black")
      graphics::points(m[1], m[2], pch = 3, cex = 1.5, lwd = 1.5, col = st$col[g])
    }
  }
  if (length(ellipses))
    legend <- list(legend = c(legend$legend, "E[X]",
                              sprintf("Cov[X] ellipse (%g%% if normal)", 100 * level)),
                   col = c(legend$col, "black", "black"), pch = c(legend$pch, 3, NA),
                   lty = c(rep(NA, x$G), NA, 1))
  note <- if (uncertainty) {
    if (x$G > 1L) "point size and shade: uncertainty (1 - largest posterior probability)"
    else "one component: no uncertainty (every posterior probability is 1)"
  }
  .korvat_panels(x, dims, panel, main, legend, note)
}

# p = 1: histogram of the data with the mixture density and pi_g f_g of each component.
.korvat_plot_histogram <- function(x, st, dots, main) {
  v <- x$data[, 1L]
  rng <- range(v)
  grid <- seq(rng[1] - 0.1 * diff(rng), rng[2] + 0.1 * diff(rng), length.out = 400L)
  # a family object without a density routine shows the histogram and the classes only
  dens <- is.function(.korvat_fit_family(x)$logdensity)
  comp <- if (dens) sweep(dkorvat(x, matrix(grid, ncol = 1L), components = TRUE), 2L, x$pi, "*")
          else matrix(0, length(grid), x$G)
  mix <- rowSums(comp)
  h <- graphics::hist(v, breaks = max(grDevices::nclass.FD(v), min(40L, ceiling(2 * sqrt(length(v))))),
                      plot = FALSE)
  defaults <- list(x = h, freq = FALSE, main = main, xlab = colnames(x$data)[1L],
                   ylab = "density", border = "grey55", col = "grey92",
                   ylim = c(0, max(h$density, mix) * 1.08), xlim = range(grid))
  .korvat_call_plot(graphics::plot, defaults, dots)
  graphics::rug(v, col = st$col[as.integer(x$classification)], ticksize = 0.025)
  if (!dens) return(invisible())
  for (g in seq_len(x$G)) {
    graphics::polygon(c(grid[1], grid, grid[length(grid)]), c(0, comp[, g], 0), border = NA,
                      col = grDevices::adjustcolor(st$col[g], alpha.f = 0.3))
    graphics::lines(grid, comp[, g], col = st$col[g], lwd = 2)
  }
  graphics::lines(grid, mix, lwd = 2)
  graphics::legend("topright", legend = c("mixture", paste(colnames(x$z), "(weighted)")),
                   col = c("black", st$col), lty = 1, lwd = 2,
                   bty = "n", cex = 0.9)
}

# Bivariate (marginal) density of the mixture on an m x m grid over variables i, j.  GH
# and FA marginals are GH laws with the sub-vectors and sub-matrix; the rotated families
# have no closed-form marginal for p > 2, so it is estimated from simulated draws with a
# product Gaussian kernel.
# The margin of a GH or FA fit over the variables k, as a GH fit of those variables:
# the margin of a GH law is the GH law of the sub-vectors and the sub-matrix.
.korvat_gh_margin <- function(x, k) {
  sub <- x
  sub$parameters <- list(pi = x$pi, comp = lapply(x$parameters$comp, function(cmp)
    list(mu = cmp$mu[k], alpha = cmp$alpha[k], sigma = cmp$sigma[k, k, drop = FALSE],
         omega = cmp$omega, lambda = cmp$lambda)))
  sub$family <- "GH"
  sub$family_object <- NULL
  sub$p <- length(k)
  sub$data <- x$data[, k, drop = FALSE]
  # the margin keeps the fit's units: the centres of its variables and the scalar
  if (!is.null(x$units)) sub$units$center <- x$units$center[k]
  sub$fitted_parameters <- NULL
  sub
}

# Whether the margins over `k` variables of a fit are estimated from simulated draws:
# the rotated families have no closed-form margin below their full dimension.
.korvat_margin_simulated <- function(x, k) !x$family %in% c("GH", "FA") && x$p > k

.korvat_grid_density <- function(x, i, j, gx, gy, sim) {
  pts <- as.matrix(expand.grid(gx, gy))
  if (x$p == 2L) return(matrix(dkorvat(x, pts[, order(c(i, j))]), length(gx)))
  if (x$family %in% c("GH", "FA"))
    return(matrix(dkorvat(.korvat_gh_margin(x, c(i, j)), pts), length(gx)))
  # one kernel estimate per component (bandwidths from that component's spread, so a
  # tight component is not smoothed to the width of the whole mixture), weighted by
  # the share of the draws it gave
  cls <- attr(sim, "classification")
  bw <- function(v) 1.06 * max(stats::sd(v), 1e-8) * length(v)^(-1 / 6)
  d <- matrix(0, length(gx), length(gy))
  for (g in unique(cls)) {
    s <- sim[cls == g, c(i, j), drop = FALSE]
    if (nrow(s) < 2L) next
    kx <- stats::dnorm(outer(gx, s[, 1L], "-"), sd = bw(s[, 1L]))
    ky <- stats::dnorm(outer(gy, s[, 2L], "-"), sd = bw(s[, 2L]))
    d <- d + kx %*% t(ky) / nrow(sim)
  }
  d
}

# Marginal density of the mixture over variable i at the points grid: exact for one
# variable and for GH and FA; for the rotated families a kernel estimate per component
# from the simulated draws, weighted by the share of the draws it gave.
.korvat_line_density <- function(x, i, grid, sim) {
  if (x$p == 1L) return(dkorvat(x, matrix(grid, ncol = 1L)))
  if (x$family %in% c("GH", "FA"))
    return(dkorvat(.korvat_gh_margin(x, i), matrix(grid, ncol = 1L)))
  cls <- attr(sim, "classification")
  d <- numeric(length(grid))
  for (g in unique(cls)) {
    s <- sim[cls == g, i]
    if (length(s) < 2L) next
    k <- stats::density(s, bw = 1.06 * max(stats::sd(s), 1e-8) * length(s)^(-1 / 5),
                        from = min(grid), to = max(grid), n = 512L)
    d <- d + stats::approx(k$x, k$y, xout = grid)$y * length(s) / nrow(sim)
  }
  d
}

.korvat_plot_density <- function(x, dimens, dots) {
  main <- if (is.null(dots$main)) .korvat_title(x, "density") else dots$main
  dots$main <- NULL
  dims <- .korvat_dimens(x, dimens)
  # one variable: the curve of its marginal density over the data
  k <- min(length(dims), 2L)
  sim <- if (.korvat_margin_simulated(x, k)) simulate(x, nsim = 1L, seed = 1L, n = 20000L)[[1L]]
  drawn <- if (!is.null(sim)) "; estimated from 20000 simulated draws" else ""
  if (k == 1L) {
    i <- dims
    v <- x$data[, i]
    rng <- range(v)
    grid <- seq(rng[1] - 0.15 * diff(rng), rng[2] + 0.15 * diff(rng), length.out = 400L)
    d <- .korvat_line_density(x, i, grid, sim)
    .korvat_call_plot(graphics::plot, list(x = grid, y = d, type = "l", lwd = 2, main = main,
                                           xlab = colnames(x$data)[i], ylab = "density",
                                           col = if (is.null(dots$col)) "black" else dots$col[1]),
                      dots)
    graphics::rug(v, col = "grey40")
    if (x$p > 1L)
      graphics::mtext(sprintf("marginal density of %s%s", colnames(x$data)[i], drawn),
                      side = 3, line = 0.3, cex = 0.8)
    return(invisible())
  }
  col <- if (is.null(dots$col)) "#0072B2" else dots$col[1]
  panel <- function(i, j, axes, single, main) {
    xi <- x$data[, i]; yj <- x$data[, j]
    pad <- function(v) range(v) + c(-0.1, 0.1) * diff(range(v))
    gx <- seq(pad(xi)[1], pad(xi)[2], length.out = 80L)
    gy <- seq(pad(yj)[1], pad(yj)[2], length.out = 80L)
    d <- list(z = .korvat_grid_density(x, i, j, gx, gy, sim))
    defaults <- list(x = xi, y = yj, col = "grey45", pch = 20, cex = 0.6, axes = axes,
                     xlab = if (single) colnames(x$data)[i] else "",
                     ylab = if (single) colnames(x$data)[j] else "", main = main,
                     frame.plot = TRUE, xlim = range(gx), ylim = range(gy))
    .korvat_call_plot(graphics::plot, defaults, if (single) dots else dots[setdiff(names(dots), c("xlab", "ylab"))])
    # eight levels from 1/2 down to 1/400 of the peak, equally spaced in log density
    lev <- max(d$z) * exp(-0.75 * (1:8))
    graphics::contour(gx, gy, d$z, levels = lev, drawlabels = FALSE, add = TRUE, col = col,
                      lwd = if (is.null(dots$lwd)) 1.2 else dots$lwd)
  }
  note <- sprintf("contours from 1/2 to 1/400 of the peak density (log-spaced)%s",
                  if (!is.null(sim)) "; pairwise margins estimated from 20000 simulated draws"
                  else "")
  .korvat_panels(x, dims, panel, main, NULL, note)
}

# Criterion against G: one line and symbol per family (and q), the Gaussian reference
# rows dashed, the selected model circled; the legend right of the plotting region.
.korvat_plot_selection <- function(x, dots) {
  sel <- x$selection
  crit <- x$criterion
  y <- sel[[crit]]
  if (all(is.na(y))) stop("no candidate model has a finite criterion to plot", call. = FALSE)
  key <- ifelse(is.na(sel$q), sel$family, sprintf("%s, q = %d", sel$family, sel$q))
  ref <- .korvat_reference_rows(sel)
  key[ref] <- "Gaussian (reference)"
  keys <- unique(key)
  nk <- length(keys)
  cols <- rep_len(if (is.null(dots$col)) .korvat_palette(nk) else dots$col, nk)
  cols[keys == "Gaussian (reference)" & is.null(dots$col)] <- "grey40"
  pchs <- rep_len(if (is.null(dots$pch)) c(16, 17, 15, 18, 1, 2, 0, 5, 6, 3, 4, 8) else dots$pch, nk)
  ltys <- ifelse(keys == "Gaussian (reference)", 2, 1)
  main <- if (is.null(dots$main)) sprintf("Model selection by %s", crit) else dots$main
  dots$main <- NULL
  # room for the legend right of the plot
  lw <- max(graphics::strwidth(c(keys, "not usable", "iteration limit", "(not compared)"),
                               units = "inches", cex = 0.9)) + 0.6
  op <- graphics::par(mar = c(5.1, 4.6, 4.1, 1.1 + lw / graphics::par("csi")))
  on.exit(graphics::par(op))
  Gs <- sort(unique(sel$G))
  defaults <- list(x = range(Gs), y = range(y, na.rm = TRUE), type = "n", xlab = "G",
                   ylab = sprintf("%s (deviance scale: smaller is better)", crit), xaxt = "n",
                   main = main)
  .korvat_call_plot(graphics::plot, defaults, dots)
  graphics::axis(1L, at = Gs)
  graphics::abline(v = Gs, col = "grey92")
  # lines join the usable fits; a degenerate candidate (a criterion but never
  # selectable) is a cross in its family's colour
  usable <- .korvat_row_ok(sel) | ref
  for (k in seq_len(nk)) {
    r <- key == keys[k] & usable
    o <- order(sel$G[r])
    graphics::lines(sel$G[r][o], y[r][o], type = "b", col = cols[k], pch = pchs[k],
                    lty = ltys[k], lwd = if (is.null(dots$lwd)) 1.5 else dots$lwd, cex = 1.2)
    d <- key == keys[k] & !usable & is.finite(y)
    if (any(d)) graphics::points(sel$G[d], y[d], pch = 4, col = cols[k], cex = 1.2, lwd = 1.5)
  }
  # fits at the iteration limit, not compared beside fits that stopped by the rule:
  # their symbols hollowed
  st <- if (is.null(sel$status)) rep("", nrow(sel)) else sel$status
  held <- st %in% .korvat_fit_statuses & !.korvat_compared(st) & is.finite(y)
  if (any(held)) graphics::points(sel$G[held], y[held], pch = 16, col = "white", cex = 0.6)
  b <- which(sel$selected %in% TRUE)
  graphics::points(sel$G[b], y[b], pch = 1, cex = 2.6, lwd = 1.5)
  u <- graphics::par("usr")
  deg <- any(!usable & is.finite(y))
  lim <- any(held)
  graphics::legend(x = u[2] + 0.02 * diff(u[1:2]), y = u[4],
                   legend = c(keys, "selected", if (lim) c("iteration limit", "(not compared)"),
                              if (deg) "not usable"),
                   col = c(cols, "black", if (lim) c("grey30", NA), if (deg) "grey30"),
                   pch = c(pchs, 1, if (lim) c(21, NA), if (deg) 4),
                   pt.bg = c(rep(NA, nk + 1L), if (lim) c("white", NA), if (deg) NA),
                   lty = c(ltys, NA, if (lim) c(NA, NA), if (deg) NA),
                   pt.cex = c(rep(1, nk), 2, if (lim) c(1.2, 1), if (deg) 1.2),
                   bty = "n", xpd = NA, cex = 0.9)
}

# Log-likelihood against the iteration on a logarithmic axis; long traces thinned to
# about 400 log-spaced iterations, drawn as a line.
.korvat_plot_trace <- function(x, dots) {
  tr <- x$trace
  if (!length(tr)) stop("the fit has no log-likelihood trace to plot", call. = FALSE)
  # the iteration of each trace value (a fit driven in chunks may record them apart)
  it <- if (length(x$trace_iterations) == length(tr) && all(x$trace_iterations >= 1))
    as.double(x$trace_iterations) else seq_along(tr)
  keep <- if (length(tr) > 400L)
    sort(unique(c(1L, round(exp(seq(0, log(length(tr)), length.out = 400L))), length(tr))))
  else seq_along(tr)
  main <- if (is.null(dots$main)) .korvat_title(x, "EM trace") else dots$main
  dots$main <- NULL
  defaults <- list(x = it[keep], y = tr[keep], type = if (length(tr) > 60L) "l" else "o",
                   pch = 20, cex = 0.7, log = if (length(tr) > 1L) "x" else "",
                   xlab = "EM iteration (log scale)", ylab = "log-likelihood", main = main,
                   col = if (is.null(dots$col)) "black" else dots$col[1], lwd = 1.5)
  .korvat_call_plot(graphics::plot, defaults, dots, drop = "col")
  graphics::abline(h = x$loglik, col = "grey60", lty = 3)
}
