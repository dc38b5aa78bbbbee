# Plots of fitted "korvat" models.

plot.korvat <- function(x, what = c("classification", "trace", "selection"), ...) {
  what <- match.arg(what)
  switch(what,
    classification = {
      cls <- x$classification
      cols <- grDevices::hcl.colors(max(x$G, 2L), "Dark 3")[cls]
      if (x$p == 1L) {
        graphics::plot(x$data[, 1L], cls, col = cols, pch = cls, xlab = colnames(x$data)[1L],
                       ylab = "component", yaxt = "n",
                       main = sprintf("%s mixture, G = %d", x$family, x$G), ...)
        graphics::axis(2L, at = seq_len(x$G))
      } else {
        graphics::pairs(x$data, col = cols, pch = cls,
                        main = sprintf("%s mixture, G = %d", x$family, x$G), ...)
      }
    },
    trace = {
      graphics::plot(seq_along(x$trace), x$trace, type = "b", pch = 20, xlab = "EM iteration",
                     ylab = "log-likelihood", main = sprintf("%s mixture, G = %d", x$family, x$G), ...)
    },
    selection = {
      sel <- x$selection
      crit <- x$criterion
      key <- ifelse(is.na(sel$q), sel$family, sprintf("%s q=%d", sel$family, sel$q))
      keys <- unique(key)
      y <- sel[[crit]]
      if (all(is.na(y))) stop("no candidate model has a finite criterion to plot", call. = FALSE)
      cols <- grDevices::hcl.colors(max(length(keys), 2L), "Dark 3")
      graphics::plot(range(sel$G), range(y, na.rm = TRUE), type = "n", xlab = "G",
                     ylab = sprintf("%s (smaller is better)", crit), xaxt = "n",
                     main = sprintf("Model selection by %s", crit), ...)
      graphics::axis(1L, at = sort(unique(sel$G)))
      for (k in seq_along(keys)) {
        r <- key == keys[k]
        graphics::lines(sel$G[r], y[r], type = "b", col = cols[k], pch = k)
      }
      b <- which(sel$selected)
      graphics::points(sel$G[b], y[b], pch = 1, cex = 2.5)
      graphics::legend("topright", legend = keys, col = cols[seq_along(keys)],
                       pch = seq_along(keys), lty = 1, bty = "n")
    })
  invisible(x)
}

