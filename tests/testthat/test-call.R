# The .Call entry points: the same drivers and posterior routines as .C, bit for bit,
# with R's data vector used in place, the caller's vectors left as they were, and bad
# arguments stopped with an R error before any computation.

call_data <- local({
  set.seed(4)
  x <- rbind(matrix(rnorm(60, 0, 1), 30), matrix(rnorm(60, 4, 1.5), 30))
  colnames(x) <- c("a", "b")
  list(x = x, part = rep(1:2, each = 30))
})

call_families <- list(
  GH = list(make = "GH", driver = "EMstepGH", post = "posteriorGH",
            args = "gh_driver_args", pargs = "gh_posterior_args", layout = "gh"),
  MS = list(make = "MS", driver = "EMstepMS", post = "posteriorMS",
            args = "ms_driver_args", pargs = "ms_posterior_args", layout = "ms"),
  MSr = list(make = "MSr", driver = "EMstepSr", post = "posteriorMS",
             args = "ms_driver_args", pargs = "ms_posterior_args", layout = "ms"),
  FA = list(make = "FA", driver = "EMstepFA", post = "posteriorFA",
            args = "fa_driver_args", pargs = "gh_posterior_args", layout = "fa"),
  blended = list(make = "blended", driver = "EMstep", post = "posterior",
                 args = "blended_driver_args", pargs = "blended_posterior_args",
                 layout = "blended"))

ns <- function(name) get(paste0(".korvat_", name), envir = asNamespace("Korvat"))

call_layout <- function(f, p) if (f$layout == "fa") ns("fa_layout")(p, 1L) else
  ns(paste0(f$layout, "_layout"))(p)

# Host vectors of a family's start for the fixture, as the .C routines take them.
call_pool <- function(f, x, max_iter = 12L) {
  fam <- ns(paste0("family_", f$make))()
  params <- fam$start(x, ns("onehot")(call_data$part, 2L), 1L)
  n <- nrow(x); p <- ncol(x)
  c(ns("pack")(params, call_layout(f, p)),
    list(n = n, p = p, G = 2L, q = 1L, trace = c(0, 1, 3, double(max_iter - 3L)),
         max_iter = max_iter, tol = 1e-8, labels = integer(n), power = 1L, x = x,
         n_filled = 0L, z = double(2 * n)))
}

call_c <- function(routine, order, pool) {
  pool$x <- as.double(pool$x)
  do.call(.C, c(list(routine), pool[order], list(PACKAGE = "Korvat")))
}

test_that(".Call entry points give the .C results and leave the caller's vectors alone", {
  for (nm in names(call_families)) {
    f <- call_families[[nm]]
    pool <- call_pool(f, call_data$x)
    before <- pool
    order <- ns(f$args)
    viaC <- call_c(f$driver, order, pool)
    viaCall <- ns("call")(f$driver, order, pool, 1L)
    written <- names(viaCall)
    expect_true(all(c("trace", "n_filled", "pi", "mu") %in% written), label = nm)
    for (w in written) expect_identical(viaCall[[w]], viaC[[w]], label = paste(nm, w))
    expect_gt(viaCall$n_filled, 5L)
    # nothing written into the vectors R passed: the copies hold the results
    expect_identical(pool, before, label = nm)
    porder <- ns(f$pargs)
    fitted <- modifyList(pool, viaCall[setdiff(written, c("trace", "n_filled"))])
    zC <- call_c(f$post, porder, fitted)$z
    zCall <- ns("call")(f$post, porder, fitted, 1L)
    expect_identical(names(zCall), "z")
    expect_identical(zCall$z, zC, label = nm)
  }
})

test_that("a family fit passes the data matrix without copying it", {
  skip_if_not(capabilities("profmem"), "R built without memory profiling")
  x <- call_data$x
  fam <- ns("family_GH")()
  params <- fam$start(x, ns("onehot")(call_data$part, 2L))
  copies <- character(0)
  tracemem(x)
  on.exit(untracemem(x))
  copies <- capture.output({
    fit <- fam$fit(x, params, integer(nrow(x)), 1L, 10L, 1e-8)
    z <- fam$posterior(x, fit$params)
  })
  untracemem(x)
  expect_identical(copies, character(0))
  expect_identical(dim(z), c(60L, 2L))
})

test_that("bad arguments are R errors that name the argument", {
  f <- call_families$GH
  order <- ns(f$args)
  good <- call_pool(f, call_data$x)
  bad <- list(
    list(change = list(x = as.integer(round(good$x))), msg = "'x' must be a double vector"),
    list(change = list(x = good$x[-1]), msg = "'x' has 119 values where 120 are needed"),
    list(change = list(n = 0L), msg = "'n' must be at least 1"),
    list(change = list(G = NA_integer_), msg = "'G' must be at least 1"),
    list(change = list(G = 3L), msg = "'mu' has 4 values where 6 are needed"),
    list(change = list(max_iter = 40L), msg = "'trace' has 12 values where 40 are needed"),
    list(change = list(labels = integer(3)), msg = "'labels' has 3 values"),
    list(change = list(tol = 1L), msg = "'tol' must be a double vector"),
    list(change = list(power = c(1L, 1L)), msg = "'power' must be one integer"))
  for (b in bad) {
    pool <- modifyList(good, b$change)
    expect_error(ns("call")(f$driver, order, pool, 1L), b$msg, fixed = TRUE)
  }
  for (t in list(0L, NA_integer_, 1025L, c(1L, 2L)))
    expect_error(ns("call")(f$driver, order, good, t), "'threads' must be one integer")
  fa <- call_families$FA
  pool <- modifyList(call_pool(fa, call_data$x), list(q = 3L))
  expect_error(ns("call")(fa$driver, ns(fa$args), pool, 1L), "'q' must not exceed 'p'")
})
