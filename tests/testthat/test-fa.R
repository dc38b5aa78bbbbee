# The FA driver as a host calls it: .C("EMstepFA") with its 18 arguments.

fa_reference <- function() {
  out <- list()
  cur <- NULL
  for (ln in readLines(test_path("..", "reference", "fa_reference.txt"))) {
    parts <- strsplit(ln, " ", fixed = TRUE)[[1]]
    if (parts[1] == "case") {
      cur <- parts[2]
      out[[cur]] <- list()
    } else {
      out[[cur]][[parts[1]]] <- as.numeric(parts[-1])
    }
  }
  out
}

# p x p error-variance blocks from a vector of G * p diagonal entries
psi_blocks <- function(d, p) {
  unlist(lapply(split(d, rep(seq_len(length(d) / p), each = p)), function(v) as.vector(diag(v, p))))
}

em_fa <- function(x, mu, alpha, sigma, ol, pi, loadings, psi, q, G, labels = integer(nrow(x)),
                  power = 1L, max_iter = 4L, tol = 1e-8, trace = NULL) {
  if (is.null(trace)) trace <- c(0, 1, 3, rep(0, max(max_iter - 3L, 0L)))
  .C("EMstepFA", mu = as.double(mu), alpha = as.double(alpha), sigma = as.double(sigma),
     ol = as.double(ol), n = as.integer(nrow(x)), p = as.integer(ncol(x)), G = as.integer(G),
     trace = as.double(trace), max_iter = as.integer(max_iter), tol = as.double(tol),
     labels = as.integer(labels), pi = as.double(pi), loadings = as.double(loadings),
     psi = as.double(psi), q = as.integer(q), power = as.integer(power), x = as.double(x),
     n_filled = integer(1), NAOK = TRUE, PACKAGE = "Korvat")
}

# The two-component fixture of the reference table, ready for em_fa.
iteration_fixture <- function() {
  r <- fa_reference()$iteration
  list(ref = r, x = matrix(r$x, 12, 2, byrow = TRUE), mu = r$mu, alpha = r$alpha,
       sigma = r$sigma, ol = r$ol, pi = r$pi, loadings = r$loadings,
       psi = psi_blocks(r$psi, 2), q = 1L, G = 2L)
}

run_fixture <- function(f, ...) {
  args <- modifyList(f[c("x", "mu", "alpha", "sigma", "ol", "pi", "loadings", "psi", "q", "G")],
                     list(...))
  do.call(em_fa, args)
}

expect_rel <- function(got, want, tol) expect_lt(max(abs(got - want) / (1 + abs(want))), tol)

diag_of_blocks <- function(v, p) {
  unlist(lapply(split(v, rep(seq_len(length(v) / (p * p)), each = p * p)),
                function(b) diag(matrix(b, p, p))))
}

test_that("one iteration runs the second stage at the first stage's location, skewness and pair", {
  f <- iteration_fixture()
  r <- f$ref
  out <- run_fixture(f)
  expect_equal(out$n_filled, 4L)
  expect_rel(out$mu, r$it1_mu, 1e-8)
  expect_rel(out$alpha, r$it1_alpha, 1e-8)
  expect_rel(out$ol, r$it1_ol, 1e-7)
  expect_rel(out$sigma, r$it1_sigma, 1e-8)
  expect_rel(out$loadings, r$it1_loadings, 1e-8)
  expect_rel(diag_of_blocks(out$psi, 2), r$it1_psi, 1e-8)
  expect_rel(out$pi, r$it1_pi, 1e-9)
  expect_rel(out$trace[4], r$it1_loglik, 1e-10)
  # the second stage run on the values from before the first stage gives another fit
  expect_gt(max(abs(out$sigma - r$it1_first_view_sigma)), 0.05)
  expect_gt(max(abs(out$loadings - r$it1_first_view_loadings)), 0.05)
})

test_that("the weight exponent reaches the E-steps and the first stage, not the trace", {
  f <- iteration_fixture()
  r <- f$ref
  two <- run_fixture(f, power = 2L)
  expect_rel(two$mu, r$it2_mu, 1e-8)
  expect_rel(two$alpha, r$it2_alpha, 1e-8)
  expect_rel(two$sigma, r$it2_sigma, 1e-8)
  expect_rel(two$pi, r$it2_pi, 1e-9)
  # the trace holds the plain mixture log-likelihood of the new parameters
  expect_rel(two$trace[4], r$it2_loglik, 1e-10)
  # exponent 0: uniform weights in every E-step, zero skewness from the first stage
  zero <- run_fixture(f, power = 0L)
  expect_equal(zero$pi, c(0.5, 0.5))
  expect_equal(zero$alpha, rep(0, 4))
  expect_true(is.finite(zero$trace[4]))
})

test_that("after an iteration sigma = loadings loadings' + psi, with psi exactly diagonal", {
  r <- fa_reference()$stage_exact
  x <- matrix(r$x, 10, 3, byrow = TRUE)
  L1 <- matrix(r$loadings, 3, 2, byrow = TRUE)
  L2 <- matrix(c(0.3, -0.2, 0.1, 0.5, -0.4, 0.2), 3, 2, byrow = TRUE)
  psi1 <- r$psi
  psi2 <- c(0.6, 0.4, 0.8)
  sig <- c(as.vector(L1 %*% t(L1) + diag(psi1)), as.vector(L2 %*% t(L2) + diag(psi2)))
  out <- em_fa(x, mu = c(r$mu, r$mu + 0.5), alpha = c(r$alpha, -r$alpha), sigma = sig,
               ol = c(r$pair, 2, 1), pi = c(0.5, 0.5),
               loadings = c(as.vector(t(L1)), as.vector(t(L2))),  # (variable i, factor j) at i*q + j
               psi = psi_blocks(c(psi1, psi2), 3), q = 2L, G = 2L)
  expect_equal(out$n_filled, 4L)
  for (g in 1:2) {
    blk <- ((g - 1) * 9 + 1):(g * 9)
    S <- matrix(out$sigma[blk], 3, 3)
    P <- matrix(out$psi[blk], 3, 3)
    L <- matrix(out$loadings[((g - 1) * 6 + 1):(g * 6)], 3, 2, byrow = TRUE)
    expect_identical(P[row(P) != col(P)], rep(0, 6))
    expect_true(all(diag(P) > 0))
    expect_lt(max(abs(S - (L %*% t(L) + P))), 1e-12)
    # the other reading of the block (column-major p x q) does not give sigma
    Lc <- matrix(out$loadings[((g - 1) * 6 + 1):(g * 6)], 3, 2)
    expect_gt(max(abs(S - (Lc %*% t(Lc) + P))), 1e-3)
  }
})

test_that("off-diagonal entries of the incoming psi have no effect", {
  f <- iteration_fixture()
  base <- run_fixture(f)
  junk <- f$psi
  junk[c(2, 3, 6, 7)] <- c(0.3, -0.2, 5, 1)
  moved <- run_fixture(f, psi = junk)
  expect_identical(moved[setdiff(names(moved), "psi")], base[setdiff(names(base), "psi")])
  expect_identical(moved$psi, base$psi)
})

test_that("one factor with zero loadings keeps zero loadings and a diagonal sigma equal to psi", {
  f <- iteration_fixture()
  out <- run_fixture(f, loadings = rep(0, 4), sigma = psi_blocks(f$ref$psi, 2))
  expect_identical(out$loadings, rep(0, 4))
  expect_identical(out$sigma, out$psi)
  expect_true(all(diag_of_blocks(out$psi, 2) > 0))
})

test_that("labels clamp every E-step of the iteration", {
  f <- iteration_fixture()
  lab <- rep(1:2, each = 6)
  full <- run_fixture(f, labels = lab)
  expect_equal(full$pi, c(0.5, 0.5))
  # a label above G removes the observation; R's NA counts as unlabelled
  above <- run_fixture(f, labels = c(3L, rep(0L, 11)))
  expect_equal(sum(above$pi), 11 / 12, tolerance = 1e-14)
  na <- run_fixture(f, labels = c(NA_integer_, rep(0L, 11)))
  zero <- run_fixture(f, labels = integer(12))
  expect_identical(na[c("mu", "sigma", "pi", "trace")], zero[c("mu", "sigma", "pi", "trace")])
})

test_that("one component: every weight is 1 and the proportion stays 1", {
  f <- iteration_fixture()
  out <- run_fixture(f, G = 1L, mu = f$mu[1:2], alpha = f$alpha[1:2], sigma = f$sigma[1:4],
                     ol = f$ol[1:2], pi = 1, loadings = f$loadings[1:2], psi = f$psi[1:4],
                     max_iter = 8L, tol = -1)
  expect_equal(out$n_filled, 8L)
  expect_identical(out$pi, 1)
  expect_true(all(is.finite(c(out$mu, out$alpha, out$sigma, out$ol, out$trace[4:8]))))
})

test_that("bad sizes and an iteration limit of 3 run nothing and write only n_filled", {
  f <- iteration_fixture()
  ref_args <- f[c("x", "mu", "alpha", "sigma", "ol", "pi", "loadings", "psi")]
  check <- function(out, ...) {
    expect_equal(out$n_filled, 3L, ...)
    for (nm in c("mu", "alpha", "sigma", "ol", "pi", "loadings", "psi"))
      expect_identical(out[[nm]], as.double(ref_args[[nm]]), info = nm)
    expect_identical(out$trace[1:3], c(0, 1, 3))
  }
  check(run_fixture(f, max_iter = 3L))
  check(run_fixture(f, q = 0L))
  # q above p: the host's loadings vectors are sized for it, and still nothing runs
  big <- run_fixture(f, q = 3L, loadings = rep(0.1, 12))
  expect_equal(big$n_filled, 3L)
  expect_identical(big$loadings, rep(0.1, 12))
  check(run_fixture(f, G = 0L))
  out <- em_fa(matrix(0, 0, 2), mu = f$mu, alpha = f$alpha, sigma = f$sigma, ol = f$ol,
               pi = f$pi, loadings = f$loadings, psi = f$psi, q = 1L, G = 2L, labels = integer(0))
  expect_equal(out$n_filled, 3L)
  expect_identical(out$mu, f$mu)
})

# A well-separated two-group sample with factor structure: x = mu_g + L_g u + e.
simulate_fa <- function(seed, n, p, q) {
  set.seed(seed)
  g <- rep(1:2, c(ceiling(n / 2), floor(n / 2)))
  L <- list(matrix(runif(p * q, 0.5, 1.5), p, q), matrix(runif(p * q, -1.2, 1.2), p, q))
  m <- list(rep(0, p), rep(c(4, -3), length.out = p))
  x <- t(sapply(seq_len(n), function(i) m[[g[i]]] + L[[g[i]]] %*% rnorm(q) + rnorm(p, sd = 0.5)))
  list(x = x, g = g, L = L, m = m)
}

test_that("with exponent 1 the log-likelihood never falls and every psi stays non-negative", {
  for (case in list(c(1, 4, 1), c(2, 4, 2), c(3, 2, 1), c(4, 6, 2))) {
    s <- simulate_fa(case[1], 150, case[2], case[3])
    p <- case[2]
    q <- case[3]
    # start: true groups, loadings and error variances from each group's covariance
    start <- lapply(1:2, function(g) {
      xs <- s$x[s$g == g, , drop = FALSE]
      e <- eigen(cov(xs), symmetric = TRUE)
      L <- e$vectors[, 1:q, drop = FALSE] %*% diag(sqrt(e$values[1:q]), q)
      d <- pmax(diag(cov(xs)) - rowSums(L^2), 0.1)
      list(mu = colMeans(xs), L = L, psi = d, sigma = L %*% t(L) + diag(d))
    })
    pars <- list(mu = unlist(lapply(start, `[[`, "mu")), alpha = rep(0, 2 * p),
                 sigma = unlist(lapply(start, function(c) as.vector(c$sigma))),
                 ol = c(1, 0.5, 1, 0.5), pi = c(0.5, 0.5),
                 loadings = unlist(lapply(start, function(c) as.vector(t(c$L)))),
                 psi = psi_blocks(unlist(lapply(start, `[[`, "psi")), p))
    ll <- numeric(0)
    for (it in 1:20) {
      out <- em_fa(s$x, pars$mu, pars$alpha, pars$sigma, pars$ol, pars$pi, pars$loadings,
                   pars$psi, q = q, G = 2L)
      expect_equal(out$n_filled, 4L)
      ll <- c(ll, out$trace[4])
      expect_true(all(diag_of_blocks(out$psi, p) >= 0), info = paste(case, collapse = " "))
      pars <- out[names(pars)]
    }
    expect_true(all(is.finite(ll)))
    expect_true(all(diff(ll) >= -1e-9 * abs(ll[-1])), info = paste(case, collapse = " "))
  }
})

test_that("error variances never fall below 1e-5 on rounded data, and the fit stays finite", {
  # round(iris): many tied values, so a component can fit a variable exactly; without a
  # floor its error variance reaches 0 (q = 1, a log-likelihood of +Inf) or goes
  # negative (q = 2)
  x <- round(as.matrix(iris[, 1:4]))
  n <- nrow(x); p <- 4L; G <- 3L
  set.seed(1)
  cl <- kmeans(as.matrix(iris[, 1:4]), G)$cluster
  z <- diag(G)[cl, ]
  fam <- Korvat:::.korvat_family_FA()
  lay <- function(q) Korvat:::.korvat_fa_layout(p, q)
  for (q in 1:2) {
    st <- fam$start(x, z, q)
    v <- Korvat:::.korvat_pack(st, lay(q))
    out <- em_fa(x, v$mu, v$alpha, v$sigma, v$ol, v$pi, v$loadings, v$psi, q = q, G = G,
                 max_iter = 103L, tol = -1)
    nf <- out$n_filled
    expect_identical(nf, 103L, label = paste("q =", q))  # ran to the limit, no failure
    expect_true(all(is.finite(out$trace[4:nf])), label = paste("q =", q))
    psi <- diag_of_blocks(out$psi, p)
    expect_true(all(psi >= 1e-5), label = paste("q =", q))
    expect_true(any(psi == 1e-5), label = paste("q =", q))  # the floor is reached
    # sigma is built from the floored error variances
    s <- matrix(out$sigma[1:16], 4, 4)
    L <- matrix(out$loadings[seq_len(4 * q)], 4, q, byrow = TRUE)
    expect_equal(s, L %*% t(L) + diag(psi[1:4]), tolerance = 1e-12)
  }
})
