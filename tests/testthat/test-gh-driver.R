# EMstepGH and posteriorGH as the host calls them: .C with R's own integer and double
# vectors, the 15 arguments of the driver in their order.

gh_fixture <- local({
  set.seed(11)
  n1 <- 30; n2 <- 30
  x <- rbind(cbind(rnorm(n1, 0, 1), rnorm(n1, 0, 0.6)),
             cbind(rnorm(n2, 3, 0.8) + rexp(n2), rnorm(n2, 2, 1)))
  list(x = x, z = cbind(rep(1:0, c(n1, n2)), rep(0:1, c(n1, n2))))
})

# The driver's 15 arguments from a starting partition, in the order of EMstepGH.
gh_args <- function(x = gh_fixture$x, z = gh_fixture$z, max_iter = 10, tol = 1e-8,
                    labels = integer(nrow(x)), power = 1, trace = c(0, 1, 3), extra = 5) {
  st <- Korvat:::.korvat_gh_start(x, z)
  v <- Korvat:::.korvat_gh_pack(st, ncol(x))
  v$alpha <- v$alpha + 0.1  # a skewed start, so that power 0 has something to remove
  list(mu = v$mu, alpha = v$alpha, sigma = v$sigma, ol = v$ol,
       n = as.integer(nrow(x)), p = as.integer(ncol(x)), G = as.integer(ncol(z)),
       trace = c(as.double(trace), rep(-999, max(max_iter, 3) - 3 + extra)),
       max_iter = as.integer(max_iter), tol = as.double(tol), labels = as.integer(labels),
       pi = v$pi, power = as.integer(power), x = as.double(x), n_filled = -1L)
}

# NAOK: R's NA label (INT_MIN) must reach the driver.
run_gh <- function(a) do.call(.C, c(list("EMstepGH"), a, list(NAOK = TRUE, PACKAGE = "Korvat")))

# The weights of the starting parameters with exponent 1, from the posterior routine.
start_posterior <- function(a) {
  .C("posteriorGH", mu = a$mu, alpha = a$alpha, sigma = a$sigma, ol = a$ol, n = a$n,
     p = a$p, G = a$G, pi = a$pi, x = a$x, z = double(a$n * a$G), PACKAGE = "Korvat")$z |>
    matrix(a$n, a$G)
}

# GH log-density from its closed form with R's own Bessel function, for one component.
gh_logdens <- function(x, mu, alpha, sigma, omega, lambda) {
  p <- ncol(x)
  Si <- solve(sigma)
  d <- sweep(x, 2L, mu)
  delta <- rowSums((d %*% Si) * d)
  rho <- sum(alpha * (Si %*% alpha))
  nu <- lambda - p / 2
  b <- sqrt((omega + delta) * (omega + rho))
  nu / 2 * log((omega + delta) / (omega + rho)) + log(besselK(b, nu, expon.scaled = TRUE)) - b +
    drop(d %*% Si %*% alpha) - p / 2 * log(2 * pi) - log(det(sigma)) / 2 -
    (log(besselK(omega, lambda, expon.scaled = TRUE)) - omega)
}

# The mixture log-likelihood of the parameters in a driver result.
gh_loglik <- function(r) {
  x <- matrix(r$x, r$n, r$p)
  f <- sapply(seq_len(r$G), function(g) {
    ip <- (g - 1) * r$p + seq_len(r$p)
    S <- matrix(r$sigma[(g - 1) * r$p^2 + seq_len(r$p^2)], r$p, r$p)
    r$pi[g] * exp(gh_logdens(x, r$mu[ip], r$alpha[ip], S, r$ol[2 * g - 1], r$ol[2 * g]))
  })
  sum(log(rowSums(matrix(f, r$n))))
}

aitken <- function(l, i) {  # the stopping quantity at 0-based trace index i
  d <- l[i + 1] - l[i]
  a <- d / (l[i] - l[i - 1])
  r <- (d / (1 - a) + l[i]) - l[i]
  if (!is.na(r) && r < 0) 1 else r
}

inputs <- c("n", "p", "G", "max_iter", "tol", "labels", "power", "x")
outputs <- c("mu", "alpha", "sigma", "ol", "pi")

test_that("the driver takes exactly the 15 host vectors and changes only its outputs", {
  a <- gh_args()
  expect_identical(names(a), c("mu", "alpha", "sigma", "ol", "n", "p", "G", "trace", "max_iter",
                               "tol", "labels", "pi", "power", "x", "n_filled"))
  r <- run_gh(a)
  for (nm in inputs) expect_identical(r[[nm]], a[[nm]], info = nm)
  expect_identical(r$trace[1:3], a$trace[1:3])
  for (nm in outputs) {
    expect_false(identical(r[[nm]], a[[nm]]), info = nm)
    expect_true(all(is.finite(r[[nm]])), info = nm)
  }
})

test_that("the iteration limit counts trace entries and leaves the rest of the trace alone", {
  for (m in c(4L, 5L, 9L)) {
    a <- gh_args(max_iter = m, tol = -1)  # tol -1: only the limit can stop it
    r <- run_gh(a)
    expect_identical(r$n_filled, m)
    expect_true(all(is.finite(r$trace[4:m])))
    expect_identical(r$trace[-(1:m)], a$trace[-(1:m)])
  }
  for (m in c(-2L, 0L, 3L)) {  # no iteration: nothing moves, n_filled = 3
    a <- gh_args(max_iter = m)
    r <- run_gh(a)
    expect_identical(r$n_filled, 3L)
    a$n_filled <- 3L
    expect_identical(r, a)
  }
  # one iteration stores the log-likelihood of the updated parameters in trace[3]
  r <- run_gh(gh_args(max_iter = 4))
  expect_equal(r$trace[4], gh_loglik(r), tolerance = 1e-12)
})

test_that("the Aitken rule stops the loop at the first counter whose quantity is not above tol", {
  a <- gh_args(max_iter = 400, tol = 0.1)  # GH fits crawl: a coarse tolerance stops it early
  r <- run_gh(a)
  expect_lt(r$n_filled, 400L)
  i_end <- r$n_filled - 1L
  expect_false(aitken(r$trace, i_end) > 0.1)
  for (i in 2:(i_end - 1L)) expect_true(aitken(r$trace, i) > 0.1, info = i)
  # a constant host trace gives NaN: no iteration; a flat-then-moving trace gives 0
  for (tr in list(c(1, 1, 1), c(2, 2, 3))) {
    b <- gh_args(trace = tr)
    rb <- run_gh(b)
    expect_identical(rb$n_filled, 3L)
    expect_identical(rb[outputs], b[outputs])
  }
  expect_identical(run_gh(gh_args(trace = c(2, 2, 3), max_iter = 5, tol = -1))$n_filled, 5L)
})

test_that("complete labels fix the proportions at the label frequencies; a label above G zeroes the row", {
  n <- nrow(gh_fixture$x)
  lab <- rep(c(1L, 2L), c(25, 35))
  r <- run_gh(gh_args(labels = lab, max_iter = 4))
  expect_identical(r$pi, c(25, 35) / n)
  lab[1] <- 3L  # G + 1
  r <- run_gh(gh_args(labels = lab, max_iter = 4))
  expect_identical(r$pi, c(24, 35) / n)
  expect_lt(sum(r$pi), 1)
})

test_that("partial labels: labelled rows are one-hot, the others keep their posterior weights", {
  n <- nrow(gh_fixture$x)
  lab <- integer(n); lab[c(1, 2, 40)] <- c(2L, 1L, 1L)
  a <- gh_args(labels = lab, max_iter = 4)
  post <- start_posterior(a)
  post[lab > 0, ] <- diag(2)[lab[lab > 0], ]
  r <- run_gh(a)
  expect_equal(r$pi, colSums(post) / n, tolerance = 1e-12)
  # R's NA (INT_MIN) counts as unlabelled: the same fit as with 0
  lab_na <- lab; lab_na[c(5, 50)] <- NA_integer_
  r_na <- run_gh(gh_args(labels = lab_na, max_iter = 6))
  r_0 <- run_gh(gh_args(labels = lab, max_iter = 6))
  expect_identical(r_na[c(outputs, "trace", "n_filled")], r_0[c(outputs, "trace", "n_filled")])
})

test_that("the weight exponent sharpens (2), keeps (1) or flattens (0) the weights", {
  n <- nrow(gh_fixture$x)
  a <- gh_args(max_iter = 4)
  post <- start_posterior(a)
  expect_equal(rowSums(post), rep(1, n), tolerance = 1e-14)
  r1 <- run_gh(gh_args(max_iter = 4, power = 1))
  expect_equal(r1$pi, colMeans(post), tolerance = 1e-12)
  r2 <- run_gh(gh_args(max_iter = 4, power = 2))
  expect_equal(r2$pi, colMeans(post^2 / rowSums(post^2)), tolerance = 1e-12)
  r0 <- run_gh(gh_args(max_iter = 4, power = 0))
  expect_identical(r0$pi, c(0.5, 0.5))
  expect_identical(r0$alpha, rep(0, 4))
})

test_that("one component takes all the weight, and labels equal to 1 change nothing", {
  x <- gh_fixture$x
  z1 <- matrix(1, nrow(x), 1)
  a <- gh_args(z = z1, max_iter = 8)
  a$pi <- 0.3
  r <- run_gh(a)
  expect_identical(r$pi, 1)
  expect_true(all(diff(r$trace[4:r$n_filled]) > -1e-9))
  b <- a; b$labels <- rep(1L, nrow(x))
  rb <- run_gh(b)
  expect_identical(rb[c(outputs, "trace")], r[c(outputs, "trace")])
})

test_that("sizes below 1 run nothing and touch nothing", {
  for (bad in list(list(n = 0L), list(p = 0L), list(G = 0L), list(G = -2L), list(n = -1L))) {
    a <- gh_args()
    a[names(bad)] <- bad
    r <- run_gh(a)
    expect_identical(r$n_filled, 3L)
    a$n_filled <- 3L
    expect_identical(r, a, info = names(bad))
  }
})

test_that("posteriorGH writes column-major probabilities, nothing for bad sizes", {
  a <- gh_args()
  post <- start_posterior(a)
  expect_equal(rowSums(post), rep(1, a$n), tolerance = 1e-14)
  # observations of the first cluster lean to the first component
  expect_gt(mean(post[1:30, 1]), 0.8)
  for (bad in list(list(n = 0L), list(p = 0L), list(G = 0L))) {
    b <- a[c("mu", "alpha", "sigma", "ol", "n", "p", "G", "pi", "x")]
    b[names(bad)] <- bad
    r <- do.call(.C, c(list("posteriorGH"), b, list(z = rep(-1, 10), PACKAGE = "Korvat")))
    expect_identical(r$z, rep(-1, 10))
  }
})

test_that("NaN data end the fit at once with the failure marker, without harm", {
  a <- gh_args(max_iter = 20)
  a$x[5] <- NaN
  r <- run_gh(a)
  expect_identical(r$n_filled, 3L)  # the first iteration gives NaN parameters
  expect_true(is.nan(r$trace[4]))
  expect_identical(r$trace[-(1:4)], a$trace[-(1:4)])
})
