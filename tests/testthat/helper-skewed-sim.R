# A skewed, heavy-tailed three-group sample in five variables drawn from the
# multiple-scaled model itself, with the parameters that generated it.  Every rotated
# coordinate is y_j = mu_j + alpha_j W_j + sqrt(phi_j W_j) N(0, 1) with W_j inverse
# Gaussian of mean 1 and shape omega_j (the GIG law of index -1/2 with both parameters
# omega_j), and x = Gamma' y.  The orientations come from QR factors of normal
# matrices, with rows negated so that every diagonal entry is non-negative.

skewed_sim_inverse_gaussian <- function(n, shape) {
  # mean 1: the transformation method with one normal and one uniform draw per value
  v <- stats::rnorm(n)^2
  w <- 1 + v / (2 * shape) - sqrt(4 * shape * v + v^2) / (2 * shape)
  ifelse(stats::runif(n) <= 1 / (1 + w), w, 1 / w)
}

skewed_sim <- function(seed = 2024L, sizes = c(90L, 100L, 110L)) {
  old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv()) else NULL
  on.exit(if (!is.null(old)) assign(".Random.seed", old, globalenv()))
  set.seed(seed)
  p <- 5L
  centres <- rbind(c(0, 0, 0, 0, 0), c(6, -4, 2, 0, 3), c(-5, 5, -3, 4, 0))
  comp <- lapply(seq_along(sizes), function(g) {
    q <- qr.Q(qr(matrix(stats::rnorm(p * p), p)))
    gam <- t(q)
    gam[diag(gam) < 0, ] <- -gam[diag(gam) < 0, ]
    list(mu = as.double(gam %*% centres[g, ]), alpha = c(1.5, -1, 0.8, 0, 0.5) * g / 2,
         phi = c(1, 0.5, 2, 0.8, 1.2) * (0.6 + 0.2 * g), gamma = gam,
         omega = c(0.6, 1, 0.8, 1.5, 0.7), lambda = rep(-0.5, p))
  })
  x <- do.call(rbind, lapply(seq_along(sizes), function(g) {
    cm <- comp[[g]]; m <- sizes[g]
    W <- sapply(cm$omega, function(s) skewed_sim_inverse_gaussian(m, s))
    Y <- sweep(sweep(W, 2, cm$alpha, "*"), 2, cm$mu, "+") +
      sqrt(sweep(W, 2, cm$phi, "*")) * matrix(stats::rnorm(m * p), m)
    Y %*% cm$gamma  # rows y_i' Gamma = (Gamma' y_i)'
  }))
  list(x = x, groups = rep(seq_along(sizes), sizes),
       truth = list(pi = sizes / sum(sizes), comp = comp))
}
