# Data sets of the stopping-rule and acceleration tests, shared with the script that
# computes their reference log-likelihoods (tests/reference/converge_reference.R).

# Skewed groups in rotated coordinates: per rotated coordinate j of group g an
# independent normal variance-mean mixture mu_j + W_j a_j + sqrt(W_j phi_j) Z_j with
# W_j ~ Gamma(2, 2), rotated back by the group's angle; standardised columns.
converge_sim_ms <- function(n, seed) {
  set.seed(seed)
  ang <- c(0.4, -0.9)
  mus <- list(c(-2, 0), c(2.5, 1))
  a <- list(c(1.5, 0), c(-1, 0.8))
  phi <- list(c(1, 0.2), c(0.5, 0.3))
  ng <- c(round(0.4 * n), n - round(0.4 * n))
  x <- do.call(rbind, lapply(1:2, function(g) {
    m <- ng[g]
    y <- sapply(1:2, function(j) {
      w <- rgamma(m, 2, 2)
      mus[[g]][j] + w * a[[g]][j] + sqrt(w * phi[[g]][j]) * rnorm(m)
    })
    R <- matrix(c(cos(ang[g]), sin(ang[g]), -sin(ang[g]), cos(ang[g])), 2)
    y %*% R
  }))
  unname(scale(x))
}

# Two skewed factor-analyser groups in four variables, one factor each; standardised.
converge_sim_fa <- function(n, seed) {
  set.seed(seed)
  L <- list(c(1, 0.8, 0.6, 0.2), c(0.2, -0.7, 0.9, 1))
  mus <- list(c(0, 0, 0, 0), c(3, -2, 1, 2))
  a <- list(c(1, 0.5, 0, 0), c(0, 0, -1, 0.5))
  ng <- c(round(0.5 * n), n - round(0.5 * n))
  x <- do.call(rbind, lapply(1:2, function(g) {
    m <- ng[g]
    w <- rgamma(m, 3, 3)
    f <- rnorm(m)
    e <- matrix(rnorm(4 * m, sd = 0.4), m)
    t(mus[[g]] + outer(a[[g]], w) + t(sqrt(w) * (outer(f, L[[g]]) + e)))
  }))
  unname(scale(x))
}

# The cases: data, G, family, q, and the starting partition (Ward's clustering cut
# into G groups: no random numbers).
converge_cases <- function() {
  cases <- list(
    list(name = "faithful GH", x = as.matrix(datasets::faithful), G = 2L, family = "GH"),
    list(name = "iris GH", x = as.matrix(datasets::iris[, 1:4]), G = 3L, family = "GH"),
    list(name = "simulated MS", x = converge_sim_ms(300, 11), G = 2L, family = "MS"),
    list(name = "simulated MSr", x = converge_sim_ms(300, 12), G = 2L, family = "MSr"),
    list(name = "simulated blended", x = converge_sim_ms(300, 13), G = 2L, family = "blended"),
    list(name = "simulated FA", x = converge_sim_fa(300, 14), G = 2L, family = "FA", q = 1L))
  if (requireNamespace("mclust", quietly = TRUE)) {
    e <- new.env()
    utils::data("banknote", package = "mclust", envir = e)
    bn <- e$banknote
    cases[[length(cases) + 1L]] <- list(name = "banknote GH", x = as.matrix(bn[, -1]),
                                        G = 2L, family = "GH")
  }
  lapply(cases, function(cs) {
    if (is.null(cs$q)) cs$q <- 1L
    cs$start <- stats::cutree(stats::hclust(stats::dist(cs$x), method = "ward.D2"), k = cs$G)
    cs
  })
}
