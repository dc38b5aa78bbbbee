# How korvat() drives a fit: chunks that continue one long run exactly, the stopping
# rule and its status, accelerated EM against long plain runs, short runs from many
# starts, progress and user interrupts.

ns <- asNamespace("Korvat")
fit_statuses <- c("converged", "stalled", "iteration limit")
native_family <- function(name) ns$.korvat_family_entry(name, NULL)

# A small data set for every family: two skewed groups in three variables.
small <- local({
  x <- converge_sim_fa(120, 3)[, 1:3]
  list(x = x, part = rep(1:2, each = 60))
})

# A stand-in family: GH's start and fit, each fit's result passed through
# adjust(out, params, max_iter) and, when `start` is given, each start's parameters
# through start(p, z).
gh_stand_in <- function(name, adjust, start = NULL) {
  gh <- native_family("GH")
  fam <- gh
  fam$name <- name
  fam$fit <- function(x, params, labels, power, max_iter, tol)
    adjust(gh$fit(x, params, labels, power, max_iter, tol), params, max_iter)
  if (!is.null(start)) fam$start <- function(x, z, q) start(gh$start(x, z, q), z)
  fam
}

# A fit result that keeps climbing: its trace raised by 1000 + rate t, t counting the
# trace's entries on from `from`.
climbing <- function(out, from, rate) {
  rise <- 1000 + rate * (from + seq_along(out$trace))
  out$trace <- out$trace + rise
  out$loglik <- out$loglik + rise[length(rise)]
  out
}

test_that("a fit continued chunk after chunk is bit-identical to one long run, in every family", {
  for (name in c("GH", "MS", "MSr", "blended", "FA")) {
    fam <- native_family(name)
    p0 <- fam$start(small$x, ns$.korvat_onehot(small$part, 2L), 1L)
    lab <- integer(nrow(small$x))
    long <- fam$fit(small$x, p0, lab, 1L, 12L, -1)
    a <- ns$.korvat_chunk_run(fam, small$x, p0, lab, 1L, 4L)
    b <- ns$.korvat_chunk_run(fam, small$x, a$params, lab, 1L, 8L)
    expect_identical(b$params, long$params, info = name)
    expect_identical(c(a$trace, b$trace), long$trace, info = name)
    # the driver of plain EM in korvat(): chunks of its own length, same result
    run <- ns$.korvat_new_run(fam, 2L, 1L, "start", p0)
    ctl <- ns$.korvat_control(12L, 1e-8, FALSE, 2L, FALSE)
    run <- ns$.korvat_em(run, fam, small$x, lab, 1L, ctl, limit = 12L, accelerate = FALSE,
                         stop_rule = FALSE)
    expect_identical(run$params, long$params, info = name)
    expect_identical(run$trace, long$trace, info = name)
  }
  # the parity of the counter matters: chunks of odd length break the alternation of
  # the orientation updates, and the continued fit leaves the long run
  fam <- native_family("MS")
  p0 <- fam$start(small$x, ns$.korvat_onehot(small$part, 2L), 1L)
  lab <- integer(nrow(small$x))
  long <- fam$fit(small$x, p0, lab, 1L, 12L, -1)
  a <- ns$.korvat_chunk_run(fam, small$x, p0, lab, 1L, 3L)
  b <- ns$.korvat_chunk_run(fam, small$x, a$params, lab, 1L, 9L)
  expect_false(identical(b$params, long$params))
})

# A stand-in family with a known map on a location (mu1, mu2) and a known
# log-likelihood: the extrapolation cycle's choices follow in closed form.
toy_family <- function(map, loglik) list(
  name = "GH",
  fit = function(x, params, labels, power, max_iter, tol) {
    mu <- params$comp[[1]]$mu
    tr <- double(max_iter)
    for (i in seq_len(max_iter)) { mu <- map(mu); tr[i] <- loglik(mu) }
    list(params = list(pi = 1, comp = list(list(mu = mu))), loglik = tr[max_iter],
         trace = tr, iterations = max_iter)
  })

test_that("a cycle whose residual does not contract steps along it, with its step multiple adapted", {
  x <- matrix(0, 4, 2)
  cases <- list(
    # drift along a ridge (mu1 += 1) with the cross direction contracting: theta2 + 16
    # (theta2 - theta1) is mu1 = 18, its stabilising step 19, after 3 map steps
    list(name = "drift", map = function(mu) c(mu[1] + 1, 0.5 * mu[2]),
         loglik = function(mu) mu[1] - mu[2]^2, mu = c(0, 0), out = c(19, 0), tline = 64),
    # the same drift towards a maximum at mu1 = 2.5: the step along the residual falls
    # and is refused; the usual cycle (v = 0, a = -1) keeps F(theta2), mu1 = 3
    list(name = "drift past a maximum", map = function(mu) c(mu[1] + 1, 0.5 * mu[2]),
         loglik = function(mu) -(mu[1] - 2.5)^2, mu = c(0, 0), out = c(3, 0), tline = 4),
    # a contracting map (v'r < 0): no step along the residual; the usual cycle with
    # amax = 1 keeps F(theta2) = theta0 / 8
    list(name = "contraction", map = function(mu) 0.5 * mu,
         loglik = function(mu) -sum(mu^2), mu = c(8, -4), out = c(1, -0.5), tline = 16))
  for (cs in cases) {
    fam <- toy_family(cs$map, cs$loglik)
    run <- ns$.korvat_new_run(fam, 1L, 1L, "start", list(pi = 1, comp = list(list(mu = cs$mu))))
    run$loglik <- cs$loglik(cs$mu)
    ctl <- ns$.korvat_control(100L, 1e-8, TRUE, 1L, FALSE)
    out <- ns$.korvat_squarem_cycle(run, fam, x, integer(4), 1L, 1L, ctl, room = 100L)
    expect_equal(out$params$comp[[1]]$mu, cs$out, info = cs$name)
    expect_identical(out$it, if (cs$name == "drift past a maximum") 4L else 3L, info = cs$name)
    expect_identical(out$tline, cs$tline, info = cs$name)
    expect_true(out$loglik >= cs$loglik(cs$map(cs$map(cs$mu))), info = cs$name)
  }
})

test_that("unconstrained coordinates map back to the parameters and give valid models", {
  for (name in c("GH", "MS", "MSr", "blended", "FA")) {
    fam <- native_family(name)
    p0 <- fam$start(small$x, ns$.korvat_onehot(small$part, 2L), 1L)
    p1 <- fam$fit(small$x, p0, integer(nrow(small$x)), 1L, 6L, -1)$params
    c1 <- ns$.korvat_coords(p1, p0)
    back <- ns$.korvat_uncoords(c1, p1, p0)
    expect_equal(back, p1, tolerance = 1e-10, info = name)
    # a far extrapolation is still a model: proportions on the simplex, positive
    # definite scales, orthogonal orientations, positive concentrations
    far <- ns$.korvat_uncoords(ns$.korvat_coords(p0, p0) + 40 * (c1 - ns$.korvat_coords(p0, p0)),
                               p1, p0)
    expect_equal(sum(far$pi), 1)
    expect_true(all(far$pi > 0))
    for (cmp in far$comp) {
      if (!is.null(cmp$sigma)) expect_true(min(eigen(cmp$sigma, symmetric = TRUE)$values) > 0)
      if (!is.null(cmp$gamma))
        expect_equal(crossprod(cmp$gamma), diag(ncol(small$x)), tolerance = 1e-10)
      for (k in intersect(names(cmp), c("omega", "omega_gh", "phi", "psi")))
        expect_true(all(cmp[[k]] > 0), info = paste(name, k))
      if (!is.null(cmp$loadings))
        expect_equal(cmp$sigma, tcrossprod(cmp$loadings) + diag(cmp$psi), tolerance = 1e-12)
    }
  }
})

# Reference log-likelihoods: 20 000 plain EM iterations from the same starts
# (tests/reference/converge_reference.R).
reference <- utils::read.delim(test_path("..", "reference", "converge_reference.txt"),
                               stringsAsFactors = FALSE)

test_that("accelerated fits stop by the rule, at least as high as 20 000 plain EM iterations", {
  for (cs in converge_cases()) {
    ref <- reference$loglik[reference$case == cs$name]
    expect_length(ref, 1L)
    fit <- tryCatch(suppressWarnings(korvat(cs$x, G = cs$G, family = cs$family, q = cs$q,
                                            start = cs$start, verbose = FALSE)),
                    korvat_no_model = function(e) e)
    expect_s3_class(fit, "korvat")
    if (cs$name == "iris GH") {
      # this start's path takes the Petal.Width scale of one component to the floor of
      # the M-step while E[W] grows (the variance-gamma ridge): the component's variance
      # stays near 0.01, so the fit is usable, but the floor is a projection, not an EM
      # step, and neither a monotone trace nor the long run's value is guaranteed
      expect_identical(fit$selection$status, "converged")
      expect_true(fit$loglik >= ref - 0.05, info = cs$name)
      next
    }
    expect_true(fit$loglik >= ref - 1e-3, info = cs$name)
    # the kept steps never lower the log-likelihood (the family's own EM step does not
    # fall along these paths)
    expect_true(all(diff(fit$trace) >= 0), info = cs$name)
    expect_identical(fit$status, "converged", info = cs$name)
    expect_true(fit$converged, info = cs$name)
    expect_true(fit$iterations < 5000L, info = cs$name)
    expect_identical(fit$selection$status, "converged", info = cs$name)
  }
})

test_that("a fit at the iteration limit says so, with one warning for the call", {
  x <- iris[, 1:4]
  expect_warning(fit <- korvat(x, G = 2:3, max_iter = 20, seed = 1, verbose = FALSE),
                 "2 of 2 fitted candidate models did not converge \\(iteration limit\\)")
  expect_identical(fit$status, "iteration limit")
  expect_false(fit$converged)
  expect_identical(fit$selection$status, rep("iteration limit", 2))
  expect_identical(fit$selection$converged, c(FALSE, FALSE))
  expect_true(all(fit$selection$iterations <= 20L))
  expect_output(print(fit), "iteration limit")
  # plain EM: one trace entry per iteration
  plain <- suppressWarnings(korvat(x, G = 2, max_iter = 20, seed = 1, accelerate = FALSE,
                                   verbose = FALSE))
  expect_identical(plain$trace_iterations, 1:20)
  expect_true(all(diff(plain$trace) >= 0))
})

test_that("a candidate at the iteration limit is selected only when none stopped by the rule", {
  # a stand-in family whose G = 3 fits keep climbing far above the G = 2 fit (so that
  # their BIC is the best) and never converge; G = 2 is plain GH
  x <- small$x
  seen <- new.env()
  seen$it <- 0L
  climb <- gh_stand_in("climb", function(out, params, max_iter) {
    if (length(params$pi) == 3L) {
      out <- climbing(out, seen$it, 0.05)
      seen$it <- seen$it + length(out$trace)
    }
    out
  })
  msgs <- character(0)
  fit <- withCallingHandlers(
    korvat(x, G = 2:3, family = climb, start = "kmeans", max_iter = 3000, seed = 1,
           verbose = FALSE),
    warning = function(w) {
      msgs <<- c(msgs, gsub("\\s+", " ", conditionMessage(w)))
      invokeRestart("muffleWarning")
    })
  expect_length(msgs, 1L)
  expect_match(msgs, "1 of 2 fitted candidate models did not converge \\(iteration limit\\).* Those at the iteration limit were not selected\\.")
  sel <- fit$selection
  expect_identical(sel$status, c("converged", "iteration limit"))
  expect_true(sel$BIC[2] < sel$BIC[1])
  expect_identical(sel$selected, c(TRUE, FALSE))
  expect_identical(fit$G, 2L)
  expect_output(print(summary(fit)), "smallest BIC among the converged and stalled fits")
  # alone, it is selected
  fit3 <- suppressWarnings(korvat(x, G = 3, family = climb, start = "kmeans", max_iter = 3000,
                                  seed = 1, verbose = FALSE))
  expect_identical(fit3$status, "iteration limit")
  expect_output(print(summary(fit3)), "smallest BIC among the usable fits")
})

test_that("a ridge is reported as stalled with the moving parameter named", {
  # a parameter that keeps moving while the log-likelihood does not: a stand-in
  # family whose EM step grows a free entry of no consequence by 1% per iteration
  x <- small$x
  drift <- gh_stand_in("drift", function(out, params, max_iter) {
    for (g in seq_along(out$params$comp))
      out$params$comp[[g]]$drift <- params$comp[[g]]$drift * 1.01^max_iter
    out
  }, start = function(p, z) {
    for (g in seq_along(p$comp)) p$comp[[g]]$drift <- 1
    p
  })
  expect_warning(fit <- korvat(x, G = 2, family = drift, start = small$part, verbose = FALSE),
                 "did not converge \\(stalled\\)")
  expect_identical(fit$status, "stalled")
  expect_match(fit$selection$reason, "component [12]: drift still moving")
})

test_that("a breakdown of EM after extrapolated steps goes back over the kept steps", {
  # a stand-in family whose EM step breaks down (a location that is not a number) on
  # three calls in a row in the middle of an accelerated fit: at the fit an
  # extrapolation led to, and twice on the plain way back from the kept steps before it
  x <- small$x
  calls <- new.env()
  calls$n <- 0L
  fragile <- gh_stand_in("fragile", function(out, params, max_iter) {
    calls$n <- calls$n + 1L
    if (calls$n %in% 40:42) out$params$comp[[1]]$mu[1] <- NaN
    out
  })
  fit <- suppressWarnings(korvat(x, G = 2, family = fragile, start = small$part,
                                 verbose = FALSE))
  expect_true(calls$n > 42L)
  expect_true(fit$status %in% fit_statuses)
  expect_true(all(is.finite(unlist(fit$parameters$comp))))
  # the fit went back to an earlier kept state, whose trace it continues
  expect_true(all(diff(fit$trace) >= 0))
  # and climbs to the maximum of the unbroken fit (by plain EM, with its slower end)
  ref <- suppressWarnings(korvat(x, G = 2, start = small$part, verbose = FALSE))
  expect_true(abs(fit$loglik - ref$loglik) < 0.05)
})

test_that("a fit whose component stays collapsed ends early, and the next start is run", {
  # a stand-in family: fits from starts whose first observation is in component 1 have
  # that component's proportion held at 1e-6 (collapsed) and look best after the short
  # runs; the other starts are plain GH fits
  x <- small$x
  seen <- new.env()
  seen$bad <- 0L
  # the markers of the start carried through every fit
  marked <- function(out, params) {
    for (g in seq_along(out$params$comp)) out$params$comp[[g]]$marker <- params$comp[[g]]$marker
    out
  }
  collapse <- function(out, params, max_iter) {
    out <- marked(out, params)
    if (params$comp[[1L]]$marker == 1) {
      seen$bad <- seen$bad + max_iter
      out$params$pi <- c(1e-6, 1 - 1e-6)
      out$trace <- out$trace + 1000
      out$loglik <- out$loglik + 1000
    }
    out
  }
  sham <- gh_stand_in("sham", collapse, start = function(p, z) {
    for (g in seq_along(p$comp)) p$comp[[g]]$marker <- z[1L, 1L]
    p
  })
  good <- small$part
  starts <- list(good, 3L - good, good[c(61:120, 1:60)])  # the second starts in component 1
  fit <- suppressWarnings(korvat(x, G = 2, family = sham, start = starts, nkeep = 1,
                                 verbose = FALSE))
  expect_identical(fit$status, "converged")
  expect_false(fit$selection$status == "degenerate")
  # the collapsed fit was given up after a few hundred iterations, not max_iter
  expect_true(seen$bad < 1000L)
  expect_true(seen$bad > 200L)

  # at the default start the candidate falls back on Ward's clustering and random
  # partitions: here the k-means start (the first partition made) is the collapsing one
  seen$first <- NULL
  first_marked <- function(p, z) {
    key <- sum(z[, 1L] * seq_len(nrow(z)))
    if (is.null(seen$first)) seen$first <- key
    for (g in seq_along(p$comp)) p$comp[[g]]$marker <- as.double(key == seen$first)
    p
  }
  sham <- gh_stand_in("sham", collapse, start = first_marked)
  fit <- suppressWarnings(korvat(x, G = 2, family = sham, seed = 3, verbose = FALSE))
  expect_identical(fit$status, "converged")
  expect_true(fit$start %in% c("hclust", "random 1", "random 2"))
  expect_true(fit$selection$starts > 1L)
  # the same fallback partitions in a second run
  seen$first <- NULL
  again <- suppressWarnings(korvat(x, G = 2, family = sham, seed = 3, verbose = FALSE))
  expect_identical(again$loglik, fit$loglik)

  # a k-means fit that never converges (its log-likelihood keeps rising) gives way to a
  # converged fit from another start, though that one's log-likelihood is lower
  seen$first <- NULL
  climb <- gh_stand_in("sham", function(out, params, max_iter) {
    out <- marked(out, params)
    if (params$comp[[1L]]$marker == 1) {
      out <- climbing(out, seen$bad, 0.01)
      seen$bad <- seen$bad + max_iter
    }
    out
  }, start = first_marked)
  seen$bad <- 0L
  fit <- suppressWarnings(korvat(x, G = 2, family = climb, seed = 3, max_iter = 2000,
                                 verbose = FALSE))
  expect_identical(fit$status, "converged")
  expect_true(fit$start %in% c("hclust", "random 1", "random 2"))
  expect_true(seen$bad >= 1990L)
})

test_that("short runs keep the starts with the best log-likelihood after 10 iterations", {
  x <- as.matrix(iris[, 1:4])
  fit <- suppressWarnings(korvat(x, G = 3, start = c("kmeans", "random"), nstart = 4,
                                 nkeep = 1, seed = 7, max_iter = 60, verbose = FALSE))
  # the same partitions, each run for 10 iterations by the driver itself
  starts <- ns$.korvat_make_starts(x, 3L, integer(150), ns$.korvat_check_start(c("kmeans", "random"), 150),
                                   4L, 7)[["3"]]
  fam <- native_family("GH")
  ll <- vapply(starts, function(s) {
    p <- fam$start(unname(x), ns$.korvat_onehot(s$partition, 3L), 1L)
    fam$fit(unname(x), p, integer(150), 1L, 10L, -1)$loglik
  }, double(1))
  names(ll) <- vapply(starts, function(s) s$name, "")
  expect_identical(fit$start, names(ll)[which.max(ll)])
  expect_identical(fit$selection$starts, 5L)
})

test_that("progress goes through progressr when verbose, and nothing is shown or signalled when not", {
  x <- iris[, 1:4]
  run <- function(verbose, G = 2:3)
    suppressWarnings(korvat(x, G = G, family = c("GH", "FA"), max_iter = 20, seed = 1,
                            verbose = verbose))
  # a handler of the user's: it sees one step per candidate and messages naming the
  # family, G, q, start, iteration and log-likelihood of the running fit
  seen <- new.env()
  seen$messages <- character(0)
  seen$steps <- 0
  seen$max <- NA
  handler <- function(...) progressr::make_progression_handler("record", list(
    update = function(config, state, progression, ...) {
      seen$messages <- c(seen$messages, state$message)
      seen$steps <- state$step
      seen$max <- config$max_steps
    }), ...)
  old <- options(progressr.handlers = list(handler))
  fit <- run(TRUE)
  options(old)
  expect_s3_class(fit, "korvat")
  expect_identical(as.double(seen$max), 4)
  expect_identical(as.double(seen$steps), 4)
  for (pattern in c("^GH G = 2, start kmeans: iteration [0-9]+",
                    "^GH G = 3, start kmeans: iteration [0-9]+, log-likelihood -[0-9.]+$",
                    "^FA G = 2 q = 1, start kmeans: iteration [0-9]+"))
    expect_true(any(grepl(pattern, seen$messages)), info = pattern)
  # no handler chosen: korvat's own line on the message stream, with the count
  shown <- paste(capture_messages(run(TRUE, G = 2)), collapse = "")
  expect_match(shown, "\\[[0-9]/2\\] GH G = 2, start kmeans: iteration [0-9]+")
  expect_match(shown, "\\[[0-9]/2\\] FA G = 2 q = 1, start kmeans: iteration [0-9]+, log-likelihood -")
  # verbose = FALSE: no message and no progression condition
  signalled <- FALSE
  expect_message(withCallingHandlers(run(FALSE),
                                     progression = function(c) signalled <<- TRUE), NA)
  expect_false(signalled)
  # without progressr: the plain line, redrawn in place and cleared
  line <- ns$.korvat_progress(TRUE, use_progressr = FALSE)
  expect_message(line$show("GH G = 2, start kmeans: iteration 10", force = TRUE),
                 "^\\rGH G = 2, start kmeans: iteration 10$")
  expect_message(line$done(), "^\\r +\\r$")
  quiet <- ns$.korvat_progress(FALSE)
  expect_silent(quiet$show("text", force = TRUE))
  expect_identical(quiet$run(2L, 1 + 1), 2)
})

# Ctrl-C sent to a child R process in the middle of a fit: control comes back within a
# second as an "interrupt" condition, and the same session then fits again.  The signal
# goes a fixed time after the progress line shows the first driver call.  Cases: many
# short GH iterations; one MS iteration of several seconds (n = 2e5, p = 10, G = 5),
# where only the checks inside an iteration can answer in time.
test_that("Ctrl-C in a long native fit returns control within a second, and the session fits again", {
  skip_on_os("windows")
  cases <- list(
    list(name = "many short iterations", wait = 2,
         fit = c("x <- matrix(rnorm(3e5 * 3), ncol = 3)",
                 "call <- quote(korvat(x, G = 4, accelerate = FALSE, max_iter = 1e6,",
                 "                     tol = 1e-300, verbose = TRUE))")),
    list(name = "one long iteration", wait = 0.5,
         fit = c("x <- matrix(rnorm(2e5 * 10), ncol = 10)",
                 "call <- quote(korvat(x, G = 5, family = 'MS', start = rep_len(1:5, nrow(x)),",
                 "                     accelerate = FALSE, max_iter = 4, verbose = TRUE))")))
  rscript <- file.path(R.home("bin"), "Rscript")
  for (case in cases) {
    dir <- tempfile("interrupt")
    dir.create(dir)
    script <- file.path(dir, "child.R")
    out <- file.path(dir, "out.txt")
    writeLines(c(
      sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
      "library(Korvat)",
      "set.seed(1)",
      case$fit,
      "at <- NA",
      "r <- tryCatch(eval(call), interrupt = function(e) {",
      "  at <<- as.numeric(Sys.time()); 'caught'})",
      "cat('\\nCAUGHT', identical(r, 'caught'), sprintf('%.3f', at), '\\n')",
      "f <- suppressWarnings(korvat(iris[, 1:4], G = 2, max_iter = 30, verbose = FALSE))",
      "cat('SECOND', is.finite(f$loglik), '\\n')"), script)
    pid <- as.integer(system(sprintf("'%s' '%s' > '%s' 2>&1 & echo $!", rscript, script, out),
                             intern = TRUE))
    wait_for <- function(pattern, seconds) {
      end <- Sys.time() + seconds
      while (Sys.time() < end) {
        if (file.exists(out) && any(grepl(pattern, readLines(out, warn = FALSE)))) return(TRUE)
        Sys.sleep(0.05)
      }
      FALSE
    }
    # the progress line of the first driver call
    expect_true(wait_for("iteration 0, log-likelihood", 60), label = case$name)
    Sys.sleep(case$wait)
    sent <- as.numeric(Sys.time())
    tools::pskill(pid, tools::SIGINT)
    expect_true(wait_for("SECOND", 120), label = case$name)
    tools::pskill(pid, tools::SIGKILL)
    lines <- readLines(out, warn = FALSE)
    unlink(dir, recursive = TRUE)
    caught <- regmatches(lines, regexpr("CAUGHT [A-Z]+ [0-9.NA]+", lines))
    expect_identical(sub(" [^ ]*$", "", caught), "CAUGHT TRUE", label = case$name)
    delay <- as.numeric(sub(".* ", "", caught)) - sent
    expect_lt(delay, 1, label = paste(case$name, ": seconds from the signal to the condition"))
    expect_true(any(grepl("SECOND TRUE", lines)), label = case$name)
  }
})
