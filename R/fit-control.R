# Driving one candidate model: the start values of every start, short runs that pick
# the starts worth pursuing, the EM of each kept start in chunks of native iterations
# (plain or accelerated), the stopping rule and the status of each fit, interrupts and
# progress.
#
# A chunk is one driver call with an iteration limit of k and no stopping test of its
# own (a negative tolerance), continued from the parameters it returns.  The multiple-scaled
# and blended iterations alternate two orientation updates by the parity of the
# driver's counter, which starts at the same value in every call; their chunks are
# therefore whole pairs of iterations, so that a fit continued chunk after chunk
# follows one long driver run iteration for iteration.
#
# Stopping rule (tol relative):
#   increase: over a window (10 plain iterations, or 90 accelerated map steps) the
#     log-likelihood changed by less than tol |loglik| per iteration;
#   Aitken: three successive trace values l0, l1, l2 with a = (l2 - l1) / (l1 - l0) in
#     [0, 1) project a limit l1 + (l2 - l1) / (1 - a) less than tol |l2| above l1, at
#     three successive values.
# A fit stopped by either rule is "converged", unless some parameter (in the
# coordinates below) still moves under plain EM by more than 10 sqrt(tol) relative
# per iteration (the median over the last 30 steps when accelerated): then it is
# "stalled" and the parameter is named.  Near a regular maximum the log-likelihood
# changes with the square of a parameter's displacement, so EM's steps there are of
# the order of sqrt(tol) when the log-likelihood moves by tol; a parameter moving much
# faster lies on a ridge of nearly equal likelihood.  A fit that reaches max_iter is
# "iteration limit"; one whose plain EM step breaks down is "failed".
#
# Acceleration, with F the EM map (one step of the family, a pair of iterations for
# the alternating families), in unconstrained coordinates (below).  Each history of
# points starts with a squared extrapolation cycle (SQUAREM, step length scheme 3):
# theta1 = F(theta0), theta2 = F(theta1), r = theta1 - theta0, v = theta2 - 2 theta1 +
# theta0, a = -|r| / |v| bounded to [-amax, -1], theta' = theta0 - 2 a r + a^2 v and a
# stabilising step theta'' = F(theta'), kept when its log-likelihood is at least that
# of the plain step theta2; otherwise a = (a - 1) / 2 is tried once, and then theta2
# is kept; amax starts at 1, is multiplied by 4 when a step at the bound is kept and
# divided by 4 (not below 1) when one is refused.  Where v'r >= 0 the residual does not
# shrink along itself: the map drifts along a ridge, on which the log-likelihood keeps
# rising along the residual far beyond |r| / |v| (|v| there measures the ridge's
# lateral curvature, and a^2 v leads off the ridge).  Such a cycle, when the iterations
# left allow, first tries theta2 + t (theta2 - theta1) and its stabilising step, kept
# when its log-likelihood is at least that of theta2; t starts at 16, is multiplied by
# 4 when the step is kept and divided by 4 (not below 1, at most 1e6) when it is
# refused, and a refused one is followed by the extrapolation above.  The cycle's
# points x_j and their residuals f_j = F(x_j) - x_j then feed Anderson mixing (a
# multi-secant extension of the same extrapolation): the next point is
#   x' = x_k + f_k - (dX + dF) g,  g = argmin_g |f_k - dF g|,
# with dX and dF the differences of the last m (at most 8) successive x_j and f_j (the
# normal equations with a ridge of 1e-10 times their trace).  F(x') is kept when its
# log-likelihood exceeds that of the fit so far by at least half the gain of the
# plain EM step that started the history (a mixed step worth less than that spends
# its map step on secants that stall); otherwise the fit stays where it is and x'
# still enters the history (it tells the secants about the map).  After
# two refusals in a row, or 40 points, a new history starts with a cycle.  The
# cycles keep the fit moving along slowly curving ridges, where the secants alone
# stall; the secants gain most where the map is nearly linear.  Should a plain EM
# step break down at a point an extrapolation led to, the fit goes back one kept step
# and continues with plain EM; should plain EM break down on the way from there, it
# goes back one more, over at most the last 8 kept steps.  The coordinates:
# log-Cholesky factors of scale matrices, logs of concentrations, scales and error
# variances, log-ratios of proportions and blending weights, orientations by the
# Cayley transform about the orientation where the history started (a skew-symmetric
# matrix), locations, skewness and loadings in units of the data's spread, the rest
# as they are; FA scale matrices follow from the loadings and error variances.

.korvat_short_iter <- 10L  # iterations of each start's short run
.korvat_chunk <- 10L       # iterations per driver call of plain EM
.korvat_window <- 10L      # plain EM iterations over which the increase is judged
.korvat_window_accelerated <- 90L  # map steps over which it is judged when accelerated
.korvat_rate_steps <- 30L  # accelerated steps whose plain-EM movement judges a ridge
.korvat_move_factor <- 10   # a parameter moving faster than this times sqrt(tol) per
                            # iteration is still moving
.korvat_backtrack <- 2L   # extrapolations tried per squared extrapolation cycle
.korvat_amax_grow <- 4    # factor of its step bound after a step at the bound
.korvat_anderson_memory <- 8L  # differences the extrapolation uses
.korvat_anderson_points <- 40L  # points after which the history starts again
.korvat_anderson_refusals <- 2L  # refusals in a row that start the history again
.korvat_anderson_gain <- 0.5  # share of the plain step's gain a mixed point must add
.korvat_anderson_ridge <- 1e-10  # ridge of its normal equations, relative to their trace
.korvat_line_start <- 16   # first multiple t of the residual a drifting cycle steps
.korvat_line_grow <- 4     # factor of t after a kept step along the residual (divisor
                           # after a refused one, not below 1)
.korvat_line_max <- 1e6    # bound of t
.korvat_kept_back <- 8L  # kept accelerated steps a fit can go back over
.korvat_collapse_every <- 100L  # iterations between looks for a collapsed component
.korvat_collapse_span <- 200L   # iterations a component stays collapsed before the fit ends

# Iterations per EM map step: two for the families whose iteration alternates with the
# parity of the counter (and for family objects of unknown kind), one otherwise.
.korvat_step <- function(fam) if (isTRUE(fam$name %in% c("GH", "FA"))) 1L else 2L

.korvat_fit_statuses <- c("converged", "stalled", "iteration limit")

# The stopping rule is relative to the log-likelihood of the data standardised column
# by column, which no change of units x -> a x + b alters: standardising the data a
# family is fitted on adds n sum_j log sd_j to its log-likelihood, here subtracted as
# the shift.
.korvat_standard_shift <- function(x) {
  sd <- .korvat_column_stat(x, stats::sd)
  sd[!is.finite(sd) | sd <= 0] <- 1
  -nrow(x) * sum(log(sd))
}

# f of every column of x, one column at a time (apply() would first copy all of x).
.korvat_column_stat <- function(x, f)
  vapply(seq_len(ncol(x)), function(j) {
    .korvat_collect(x, full = FALSE)
    f(x[, j])
  }, double(1))

.korvat_shift <- function(ctl) if (is.null(ctl$loglik_shift)) 0 else ctl$loglik_shift

# The control of every fit of one korvat() call.
.korvat_control <- function(max_iter, tol, accelerate, nkeep, verbose) {
  list(max_iter = as.integer(max_iter), tol = as.double(tol), accelerate = isTRUE(accelerate),
       nkeep = as.integer(nkeep), short_iter = .korvat_short_iter,
       progress = .korvat_progress(isTRUE(verbose)))
}

# ---- interrupts and progress --------------------------------------------------

# Signals a condition of class "interrupt" (as Ctrl-C does) and, unless a handler
# takes it, returns to the top level.
.korvat_interrupt <- function() {
  cond <- structure(class = c("interrupt", "condition"),
                    list(message = "interrupted by the user", call = NULL))
  signalCondition(cond)
  invokeRestart("abort")
}

# Progress of the candidate fits.  Silent when off.  When on, through progressr where
# it is installed: $run(ntasks, expr) evaluates expr (the fits) under
# progressr::with_progress() with the handlers the user chose (progressr::handlers())
# or, when none were chosen, a one-line display of its own, and a progressor of ntasks
# steps; $show() sends the text of the running fit as the progressor's message (at
# most every half second, without a step) and $step() counts a finished candidate.
# The progressor lives in an environment the task function carries, so that under a
# future plan the updates come from the workers and progressr relays them.  Without
# progressr the text is one redrawn line on the message stream.
.korvat_progress <- function(on, use_progressr = requireNamespace("progressr", quietly = TRUE)) {
  if (!on) return(list(show = function(...) invisible(), step = function() invisible(),
                       done = function() invisible(), run = function(ntasks, expr) expr))
  if (!use_progressr) {
    line <- .korvat_progress_line()
    return(c(line, list(step = function() invisible(), run = function(ntasks, expr) expr)))
  }
  env <- new.env()
  env$last <- -Inf
  env$p <- NULL
  list(
    show = function(text, force = FALSE) {
      now <- proc.time()[["elapsed"]]
      if (is.null(env$p) || (!force && now - env$last < 0.5)) return(invisible())
      env$last <- now
      env$p(message = text, amount = 0)
    },
    step = function() if (!is.null(env$p)) env$p(amount = 1),
    done = function() invisible(),
    run = function(ntasks, expr) {
      handlers <- getOption("progressr.handlers")
      if (!length(handlers)) handlers <- list(.korvat_progressr_line)
      on.exit(env$p <- NULL, add = TRUE)
      progressr::with_progress({
        env$p <- progressr::progressor(steps = ntasks, on_exit = FALSE)
        expr
      }, handlers = handlers, enable = TRUE, interrupts = FALSE)
    })
}

# The progressr handler used when the user chose none: "[k/n] text" on one redrawn
# line of the message stream, cleared at the end.
.korvat_progressr_line <- function(...) {
  line <- NULL
  reporter <- list(
    reset = function(...) {
      if (!is.null(line)) line$done()
      line <<- .korvat_progress_line(interval = 0)
    },
    update = function(config, state, progression, ...) {
      if (is.null(line)) line <<- .korvat_progress_line(interval = 0)
      if (length(state$message) && nzchar(state$message[1L]))
        line$show(sprintf("[%d/%d] %s", as.integer(state$step), as.integer(config$max_steps),
                          state$message[1L]), force = TRUE)
    },
    hide = function(...) if (!is.null(line)) line$done(),
    finish = function(...) if (!is.null(line)) line$done())
  progressr::make_progression_handler("korvat", reporter, intrusiveness = 1,
                                      target = "terminal", ...)
}

# A progress display writing one line, redrawn at most every `interval` seconds, on
# the message stream.  $done() clears it.
.korvat_progress_line <- function(interval = 0.5) {
  env <- new.env()
  env$last <- -Inf
  env$width <- 0L
  list(
    show = function(text, force = FALSE) {
      now <- proc.time()[["elapsed"]]
      if (!force && now - env$last < interval) return(invisible())
      env$last <- now
      text <- substr(text, 1L, 78L)
      message("\r", formatC(text, width = -max(nchar(text), env$width)), appendLF = FALSE)
      env$width <- nchar(text)
    },
    done = function() {
      if (env$width > 0L) message("\r", strrep(" ", env$width), "\r", appendLF = FALSE)
      env$width <- 0L
    })
}

.korvat_progress_text <- function(fam, G, q, start, it, ll) {
  sprintf("%s G = %d%s, start %s: iteration %d, log-likelihood %s", fam$name, G,
          if (isTRUE(fam$uses_q)) sprintf(" q = %d", q) else "", start, it,
          formatC(ll, digits = 10L, format = "g"))
}

# ---- one candidate -------------------------------------------------------------

# All starts of one candidate (family, G, q): start values for each, a short run of
# each when there are more than nkeep, the best nkeep (by log-likelihood) run to the
# stopping rule; keeps the fit with the largest log-likelihood among those that did
# not fail.
.korvat_fit_candidate <- function(fam, x, G, q, starts, labels, power, ctl) {
  on.exit(ctl$progress$step(), add = TRUE)
  if (!is.null(fam$unavailable))
    return(list(best = NULL, reasons = fam$unavailable, starts = 0L, nfailed = 0L, npar = NA_real_))
  npar <- tryCatch(as.double(fam$npar(ncol(x), G, q)), error = function(e) NA_real_)
  reasons <- character(0)
  nfailed <- 0L
  # the data's spread: locations, skewness, loadings and scale factors are measured in
  # it, so that an accelerated step does not depend on the units
  spread <- sqrt(mean(.korvat_column_stat(x, stats::var)))
  if (!is.finite(spread) || spread <= 0) spread <- 1
  ctl$loglik_shift <- .korvat_standard_shift(x)
  # the fit states of starts ss; a start without usable parameters gives its reason
  new_runs <- function(ss) {
    out <- list()
    for (s in ss) {
      params <- .korvat_start_params(fam, x, G, q, s)
      if (is.character(params)) { reasons <<- c(reasons, params); nfailed <<- nfailed + 1L; next }
      out[[length(out) + 1L]] <- .korvat_new_run(fam, G, q, s$name, params, spread)
    }
    out
  }
  runs <- new_runs(starts)
  # the starts beyond the kept ones, best first: run on, one at a time, only while no
  # kept start has given a converged fit
  spare <- list()
  if (length(runs) > ctl$nkeep) {
    runs <- lapply(runs, .korvat_em, fam = fam, x = x, labels = labels, power = power,
                   ctl = ctl, limit = ctl$short_iter, accelerate = FALSE, stop_rule = FALSE)
    ll <- vapply(runs, function(r) if (r$status == "failed") -Inf else r$loglik, double(1))
    ord <- order(-ll)
    keep <- ord[seq_len(ctl$nkeep)]
    for (r in runs[-keep]) if (r$status == "failed") {
      reasons <- c(reasons, r$reason)
      nfailed <- nfailed + 1L
    }
    rest <- ord[-seq_len(ctl$nkeep)]
    spare <- runs[rest[is.finite(ll[rest])]]
    runs <- runs[keep]
  }
  best <- NULL
  settled <- function() !is.null(best) && .korvat_start_rank(best) == 2L
  nstarts <- length(starts)
  fallback <- NULL
  while (length(runs) || (!settled() && (length(spare) || is.null(fallback)))) {
    if (length(runs)) {
      r <- runs[[1L]]
      runs <- runs[-1L]
    } else if (length(spare)) {
      r <- spare[[1L]]
      spare <- spare[-1L]
    } else {
      # no start gave a converged fit: the starts of other methods, unless
      # the model has more free parameters than there are observations anyway
      fallback <- if (is.null(.korvat_count_reason(npar, nrow(x))))
        .korvat_fallback_starts(x, G, labels, ctl$fallback) else list()
      spare <- new_runs(fallback)
      nstarts <- nstarts + length(fallback)
      next
    }
    if (r$status != "failed")
      r <- .korvat_em(r, fam, x, labels, power, ctl, limit = ctl$max_iter,
                      accelerate = ctl$accelerate, stop_rule = TRUE)
    f <- .korvat_finish_run(r, fam, x, G, labels)
    if (is.character(f)) { reasons <- c(reasons, f); nfailed <- nfailed + 1L; next }
    if (.korvat_better_start(f, best)) best <- f
  }
  if (is.null(best) && !length(reasons)) reasons <- "no start values"
  if (length(npar) != 1L || !is.finite(npar)) {
    best <- NULL
    reasons <- c(reasons, "the family gave no valid parameter count")
  }
  list(best = best, reasons = unique(reasons), starts = nstarts,
       nfailed = nfailed, npar = npar)
}

# Parameters of one start, from its partition (or as given, checked against the
# family's own start for the same data); a character string gives the reason they
# could not be made.
.korvat_start_params <- function(fam, x, G, q, s) {
  if (!is.null(s$error)) return(s$error)
  n <- nrow(x)
  if (!is.null(s$partition)) {
    counts <- tabulate(s$partition, G)
    if (any(counts == 0L)) return("empty component in the starting partition")
    params <- tryCatch(fam$start(x, .korvat_onehot(s$partition, G), q),
                       error = function(e) sprintf("error in start values: %s", conditionMessage(e)))
    if (is.character(params)) return(params)
    template <- NULL
  } else {
    params <- s$params
    # the family's own start for a round-robin partition gives the names and shapes
    # the supplied parameters must have; without it they cannot be checked and not used
    template <- tryCatch(fam$start(x, .korvat_onehot(rep_len(seq_len(G), n), G), q),
                         error = function(e) sprintf("the family's start values to check them against failed: %s",
                                                     conditionMessage(e)))
    if (is.character(template)) return(sprintf("unusable start values: %s", template))
    if (!is.null(.korvat_check_params(template, G, NULL)))
      return("unusable start values: the family's start values to check them against are not finite")
  }
  bad <- .korvat_check_params(params, G, template)
  if (!is.null(bad)) return(sprintf("unusable start values: %s", bad))
  # the start's column-at-a-time moments leave their scratch behind: freed before the fit
  .korvat_collect(x)
  params
}

# The state of one fit: current parameters and log-likelihood (NA before the first
# iteration), iterations so far, the log-likelihood trace with the iteration of each
# entry, the recent history the stopping rule reads, the status.
.korvat_new_run <- function(fam, G, q, name, params, spread = 1) {
  list(name = name, G = G, q = q, params = params, spread = spread, loglik = NA_real_, it = 0L,
       trace = double(0), trace_it = integer(0), hist = list(), aitken_hits = 0L,
       amax = 1, tline = .korvat_line_start, window = .korvat_window, status = "running",
       reason = NA_character_, accepted = 0L, refused = 0L)
}

# One driver call of k iterations from params, checked.  Returns list(params, trace,
# iterations) or the reason for the failure as a character string; a user interrupt
# in the driver is raised here.
.korvat_chunk_run <- function(fam, x, params, labels, power, k, offset = 0L) {
  G <- length(params$pi)
  fit <- tryCatch(fam$fit(x, params, labels, power, as.integer(k), -1),
                  error = function(e) .korvat_error_reason("error in fit", e))
  if (is.character(fit)) return(fit)
  if (isTRUE(fit$interrupted)) .korvat_interrupt()
  if (!is.list(fit) || is.null(fit$params) || length(fit$loglik) != 1L)
    return("error in fit: the family returned no parameters or log-likelihood")
  it <- as.integer(fit$iterations)
  tr <- as.double(fit$trace)
  # the iteration of a failure counted from the start of the whole fit
  whole <- fit
  whole$iterations <- it + as.integer(offset)
  bad <- .korvat_failure_reason(fam, whole, x)
  if (!is.null(bad)) return(bad)
  if (!isTRUE(it > 0L)) return("no iteration ran")
  if (!all(is.finite(tr))) return("non-finite log-likelihood")
  bad <- .korvat_check_params(fit$params, G, NULL)
  if (!is.null(bad)) return(sprintf("fitted parameters unusable: %s", bad))
  list(params = fit$params, trace = tr, iterations = it, loglik = as.double(fit$loglik))
}

# Runs EM on a fit state until `limit` iterations in all (counting those already run)
# or, with stop_rule, until the stopping rule holds (without, until the log-likelihood
# reaches `target`).  A failure ends the fit as "failed".
.korvat_em <- function(run, fam, x, labels, power, ctl, limit, accelerate, stop_rule,
                       target = Inf) {
  step <- .korvat_step(fam)
  # accelerated values vary from step to step: a window of many steps
  run$window <- if (accelerate) .korvat_window_accelerated * step else .korvat_window
  show <- function(force = FALSE)
    ctl$progress$show(.korvat_progress_text(fam, run$G, run$q, run$name, run$it, run$loglik),
                      force)
  show(TRUE)
  # a fit with a collapsed component climbs towards a likelihood without bound: once a
  # component has stayed collapsed over .korvat_collapse_span iterations (looked at
  # every .korvat_collapse_every), the fit ends there
  collapse_at <- run$it + .korvat_collapse_every
  collapsed_since <- NA_integer_
  # the state the fit ends in, whenever it ends
  on.exit(tryCatch(show(TRUE), error = function(e) NULL), add = TRUE)
  fail <- function(reason) { run$status <- "failed"; run$reason <- reason; run }
  # the fits before the latest kept accelerated steps, the newest last
  kept <- list()
  # back to the newest of them, with plain EM from there on (the iterations spent count)
  step_back <- function(spent) {
    run <- kept[[length(kept)]]
    kept <<- kept[-length(kept)]
    run$it <- max(run$it, spent)
    run$em_rate <- NULL
    run$window <- .korvat_window
    accelerate <<- FALSE
    run
  }
  while (TRUE) {
    left <- limit - run$it
    if (accelerate && !is.na(run$loglik) && left >= step) {
      before <- run
      run <- .korvat_anderson_step(run, fam, x, labels, power, step, ctl, left)
      if (run$status == "failed") {
        # a plain EM step broke down at a point the extrapolation led to
        if (!length(kept)) return(run)
        run <- step_back(run$it)
        next
      }
      if (length(run$trace) > length(before$trace)) {
        kept[[length(kept) + 1L]] <- before
        if (length(kept) > .korvat_kept_back) kept <- kept[-1L]
      }
    } else {
      k <- min(.korvat_chunk, left)
      k <- k - k %% step
      if (k < step) {
        run$status <- if (stop_rule) "iteration limit" else "running"
        return(run)
      }
      r <- .korvat_chunk_run(fam, x, run$params, labels, power, k, run$it)
      if (is.character(r)) {
        # plain EM breaks down on the way from a fit an extrapolation led to: one kept
        # step further back
        if (!length(kept)) return(fail(r))
        run <- step_back(run$it + k)
        next
      }
      prev <- if (is.na(run$loglik)) double(0) else run$loglik
      run <- .korvat_record(run, r$params, r$trace, run$it + seq_along(r$trace), ctl)
      if (r$iterations < k) {
        # the driver stopped early: three equal log-likelihoods in a row
        run$status <- if (stop_rule) "converged" else "running"
        if (stop_rule || run$it >= limit) return(run)
      }
    }
    show()
    if (stop_rule && run$it >= collapse_at) {
      collapse_at <- run$it + .korvat_collapse_every
      why <- .korvat_collapse_reason(fam, run$params, nrow(x))
      if (is.null(why)) collapsed_since <- NA_integer_
      else if (is.na(collapsed_since)) collapsed_since <- run$it
      else if (run$it - collapsed_since >= .korvat_collapse_span) {
        run$status <- "degenerate"
        run$reason <- why
        return(run)
      }
    }
    if (stop_rule) {
      st <- .korvat_stop(run, ctl)
      if (!is.null(st)) {
        run$status <- st$status
        run$reason <- st$reason
        return(run)
      }
    } else if (run$it >= limit || isTRUE(run$loglik >= target)) return(run)
  }
}

# Appends accepted values to the trace and the history (iteration, log-likelihood,
# coordinates), keeping only the history the stopping rule can read.
.korvat_record <- function(run, params, ll, its, ctl) {
  n0 <- length(run$trace)
  run$params <- params
  run$loglik <- ll[length(ll)]
  run$it <- its[length(its)]
  run$trace <- c(run$trace, ll)
  run$trace_it <- c(run$trace_it, as.integer(its))
  for (k in n0 + seq_along(ll))
    run$aitken_hits <- if (k >= 3L && .korvat_aitken_hit(run$trace[k - 2:0], ctl))
      run$aitken_hits + 1L else 0L
  co <- tryCatch(.korvat_coords(params, NULL, run$spread), error = function(e) NULL)
  run$hist[[length(run$hist) + 1L]] <- list(it = run$it, ll = run$loglik, co = co)
  # the oldest entry kept is the last one at least `window` iterations back
  its_h <- vapply(run$hist, function(h) h$it, integer(1))
  back <- which(its_h <= run$it - run$window)
  if (length(back) > 1L) run$hist <- run$hist[-seq_len(max(back) - 1L)]
  run
}

# TRUE when three consecutive values l0, l1, l2 of the trace project, with the rate
# a = (l2 - l1) / (l1 - l0) in [0, 1), a limit l1 + (l2 - l1) / (1 - a) less than
# tol |l2| above l1 (|l2| in the data's units).
.korvat_aitken_hit <- function(l, ctl) {
  d1 <- l[2] - l[1]
  d2 <- l[3] - l[2]
  if (!all(is.finite(c(d1, d2))) || d1 <= 0 || d2 < 0) return(FALSE)
  a <- d2 / d1
  a < 1 && d2 / (1 - a) < ctl$tol * abs(l[3] - .korvat_shift(ctl))
}

# The stopping rule on a fit state: NULL to go on, or list(status, reason).
.korvat_stop <- function(run, ctl) {
  h <- run$hist
  last <- h[[length(h)]]
  first <- h[[1L]]
  span <- last$it - first$it
  hit <- run$aitken_hits >= 3L
  if (!hit && span >= run$window) {
    rise <- (last$ll - first$ll) / (span * abs(last$ll - .korvat_shift(ctl)))
    hit <- is.finite(rise) && abs(rise) < ctl$tol
  }
  if (!hit) {
    if (run$it >= ctl$max_iter) return(list(status = "iteration limit", reason = NA_character_))
    return(NULL)
  }
  # movement per iteration of plain EM: over the window, or the median of the
  # residuals F(x) - x of the recent accelerated steps (an extrapolation moves further
  # than EM itself would)
  limit <- .korvat_move_factor * sqrt(ctl$tol)
  moving <- if (length(run$em_rate)) .korvat_moving(.korvat_median_rate(run$em_rate), limit)
            else if (span > 0L) .korvat_moving(abs(last$co - first$co) / (span * pmax(1, abs(last$co))), limit)
  if (is.null(moving)) list(status = "converged", reason = NA_character_)
  else list(status = "stalled", reason = moving)
}

# The parameter moving fastest when its rate (relative change per iteration, a named
# vector) exceeds `limit`: "component g: name still moving (rate per iteration)"; NULL
# otherwise.
.korvat_moving <- function(rate, limit) {
  if (!length(rate)) return(NULL)
  rate[!is.finite(rate)] <- 0
  k <- which.max(rate)
  if (!length(k) || rate[k] <= limit) return(NULL)
  sprintf("%s still moving (%.2g relative per iteration)", names(rate)[k], rate[k])
}

# Per coordinate, the median of the rates of the recent steps (of equal length).
.korvat_median_rate <- function(rates) {
  len <- vapply(rates, length, integer(1))
  rates <- rates[len == len[length(len)]]
  m <- do.call(rbind, rates)
  stats::setNames(apply(m, 2L, stats::median), names(rates[[length(rates)]]))
}

# One accelerated step from the current state (see the head of this file).  run$aa
# holds the history: ref (the parameters it started from, the reference of the
# orientations' coordinates), X and F (coordinates of the points and their residuals),
# the refusals in a row and gain, the log-likelihood gain of its first plain step.
.korvat_anderson_step <- function(run, fam, x, labels, power, step, ctl, room) {
  fail <- function(reason) { run$status <- "failed"; run$reason <- reason; run }
  coords <- function(params, ref)
    tryCatch(.korvat_coords(params, ref, run$spread), error = function(e) NULL)
  it0 <- run$it
  h <- run$aa
  k <- length(h$X)
  if (k == 0L || k > .korvat_anderson_points || h$refused >= .korvat_anderson_refusals) {
    # a new history from the fit: a squared extrapolation cycle where it fits in the
    # iterations left, else one plain EM step
    run$aa <- NULL
    if (room >= (2L + .korvat_backtrack) * step)
      return(.korvat_squarem_cycle(run, fam, x, labels, power, step, ctl, room))
    s <- .korvat_chunk_run(fam, x, run$params, labels, power, step, it0)
    if (is.character(s)) return(fail(s))
    x0 <- coords(run$params, run$params)
    y0 <- coords(s$params, run$params)
    run$aa <- if (!is.null(x0) && !is.null(y0) && all(is.finite(c(x0, y0))))
      list(ref = run$params, X = list(x0), F = list(y0 - x0), refused = 0L,
           gain = max(0, s$loglik - run$loglik))
    run <- .korvat_note_rate(run, y0, x0, step)
    return(.korvat_record(run, s$params, s$loglik, it0 + step, ctl))
  }
  xk <- h$X[[k]]
  fk <- h$F[[k]]
  xn <- xk + fk
  if (k > 1L) {
    use <- max(1L, k - .korvat_anderson_memory):k
    dX <- do.call(cbind, lapply(use[-1L], function(j) h$X[[j]] - h$X[[j - 1L]]))
    dF <- do.call(cbind, lapply(use[-1L], function(j) h$F[[j]] - h$F[[j - 1L]]))
    A <- crossprod(dF)
    A <- A + diag(.korvat_anderson_ridge * max(sum(diag(A)), .Machine$double.xmin), ncol(A))
    g <- tryCatch(solve(A, crossprod(dF, fk)), error = function(e) NULL)
    if (!is.null(g) && all(is.finite(g)))
      xn <- stats::setNames(as.double(xk + fk - (dX + dF) %*% g), names(xk))
  }
  pe <- tryCatch(.korvat_uncoords(xn, h$ref, h$ref, run$spread), error = function(e) NULL)
  if (is.null(pe) || !is.null(.korvat_check_params(pe, length(h$ref$pi), NULL))) {
    # no model there: a new history, at no cost
    run$aa <- NULL
    return(run)
  }
  s <- .korvat_chunk_run(fam, x, pe, labels, power, step, it0)
  yn <- if (is.character(s)) NULL else coords(s$params, h$ref)
  if (is.null(yn) || !all(is.finite(yn))) {
    # the map breaks down there (not at the fit itself): a new history
    run$aa <- NULL
    run$refused <- run$refused + 1L
    run$it <- it0 + step
    return(run)
  }
  run$aa$X[[k + 1L]] <- xn
  run$aa$F[[k + 1L]] <- yn - xn
  if (s$loglik >= run$loglik + .korvat_anderson_gain * h$gain) {
    run$aa$refused <- 0L
    run$accepted <- run$accepted + 1L
    run <- .korvat_note_rate(run, yn, xn, step)
    return(.korvat_record(run, s$params, s$loglik, it0 + step, ctl))
  }
  run$aa$refused <- h$refused + 1L
  run$refused <- run$refused + 1L
  run$it <- it0 + step
  run
}

# Keeps the plain-EM movement of an accelerated step, |F(x) - x| relative to
# max(1, |F(x)|) per iteration, for the last .korvat_rate_steps steps.
.korvat_note_rate <- function(run, y, x, step) {
  if (is.null(y) || is.null(x)) return(run)
  run$em_rate <- c(run$em_rate, list(abs(y - x) / (step * pmax(1, abs(y)))))
  if (length(run$em_rate) > .korvat_rate_steps)
    run$em_rate <- run$em_rate[-seq_len(length(run$em_rate) - .korvat_rate_steps)]
  run
}

# One squared extrapolation cycle from the current state (see the head of this file);
# it leaves the history of the accelerated steps started from its plain steps (and the
# extrapolated point, when kept).
.korvat_squarem_cycle <- function(run, fam, x, labels, power, step, ctl, room = Inf) {
  fail <- function(reason) { run$status <- "failed"; run$reason <- reason; run }
  p0 <- run$params; it0 <- run$it
  s1 <- .korvat_chunk_run(fam, x, p0, labels, power, step, it0)
  if (is.character(s1)) return(fail(s1))
  s2 <- .korvat_chunk_run(fam, x, s1$params, labels, power, step, it0 + step)
  if (is.character(s2)) return(fail(s2))
  used <- 2L * step
  gain <- max(0, s1$loglik - run$loglik)
  ext <- tryCatch({
    c0 <- .korvat_coords(p0, p0, run$spread)
    c1 <- .korvat_coords(s1$params, p0, run$spread)
    c2 <- .korvat_coords(s2$params, p0, run$spread)
    if (!all(is.finite(c(c0, c1, c2)))) stop("non-finite coordinates")
    list(c0 = c0, r = c1 - c0, v = c2 - 2 * c1 + c0, c1 = c1)
  }, error = function(e) NULL)
  nv <- if (is.null(ext)) NA_real_ else sqrt(sum(ext$v^2))
  if (!is.null(ext)) run <- .korvat_note_rate(run, ext$c1, ext$c0, step)
  a <- if (is.finite(nv) && nv > 0) max(-run$amax, min(-1, -sqrt(sum(ext$r^2)) / nv)) else -1
  # keeps s3 = F(ce), the stabilising step of the extrapolated point ce, with the
  # history started from the cycle's points and ce
  keep <- function(s3, ce, adapt) {
    c3 <- tryCatch(.korvat_coords(s3$params, p0, run$spread), error = function(e) NULL)
    run$aa <- if (!is.null(c3) && all(is.finite(c3)))
      list(ref = p0, X = list(ext$c0, ext$c1, ce), F = list(ext$r, ext$v + ext$r, c3 - ce),
           refused = 0L, gain = gain)
    run$accepted <- run$accepted + 1L
    .korvat_record(adapt(run), s3$params, s3$loglik, it0 + used, ctl)
  }
  # no contraction along r (v'r >= 0: the residual does not shrink along itself): the
  # map drifts along a ridge, where the log-likelihood rises along the latest residual
  # r2 = theta2 - theta1 far beyond the step |r| / |v|; theta2 + t r2 is tried first
  if (!is.null(ext) && sum(ext$v * ext$r) >= 0 && room >= (3L + .korvat_backtrack) * step) {
    t <- run$tline
    ce <- ext$c1 + (1 + t) * (ext$v + ext$r)
    pe <- tryCatch(.korvat_uncoords(ce, p0, p0, run$spread), error = function(e) NULL)
    if (!is.null(pe) && is.null(.korvat_check_params(pe, length(p0$pi), NULL))) {
      s3 <- .korvat_chunk_run(fam, x, pe, labels, power, step, it0 + used)
      used <- used + step
      if (!is.character(s3) && s3$loglik >= s2$loglik)
        return(keep(s3, ce, function(run) {
          run$tline <- min(.korvat_line_max, .korvat_line_grow * t)
          run
        }))
      run$tline <- max(1, t / .korvat_line_grow)
    }
  }
  tries <- 0L
  # a = -1 gives theta2 itself, whose stabilising step is one more plain EM step
  while (!is.null(ext) && tries < .korvat_backtrack && (tries == 0L || a < -1)) {
    tries <- tries + 1L
    pe <- tryCatch(.korvat_uncoords(ext$c0 - 2 * a * ext$r + a^2 * ext$v, p0, p0, run$spread),
                   error = function(e) NULL)
    if (!is.null(pe) && is.null(.korvat_check_params(pe, length(p0$pi), NULL))) {
      s3 <- .korvat_chunk_run(fam, x, pe, labels, power, step, it0 + used)
      used <- used + step
      if (!is.character(s3) && s3$loglik >= s2$loglik)
        return(keep(s3, ext$c0 - 2 * a * ext$r + a^2 * ext$v, function(run) {
          if (a <= -run$amax) run$amax <- .korvat_amax_grow * run$amax
          run
        }))
    }
    # refused: half way back towards the plain step (a = -1)
    if (a <= -run$amax) run$amax <- max(1, run$amax / .korvat_amax_grow)
    a <- (a - 1) / 2
  }
  run$refused <- run$refused + 1L
  if (!is.null(ext))
    run$aa <- list(ref = p0, X = list(ext$c0, ext$c1), F = list(ext$r, ext$v + ext$r),
                   refused = 0L, gain = gain)
  .korvat_record(run, s2$params, s2$loglik, it0 + used, ctl)
}

# The checks on a finished fit: posterior probabilities and component sizes.  Returns
# the fit as korvat() keeps it, or the reason it cannot be used.
.korvat_finish_run <- function(run, fam, x, G, labels) {
  if (run$status == "failed") return(run$reason)
  if (run$status == "running") run$status <- "iteration limit"
  n <- nrow(x)
  if (!is.null(bad <- .korvat_failure_reason(fam, list(params = run$params, loglik = run$loglik,
                                                        iterations = run$it), x)))
    return(bad)
  z <- tryCatch(fam$posterior(x, run$params),
                error = function(e) sprintf("error in posterior: %s", conditionMessage(e)))
  if (is.character(z)) return(z)
  if (!is.matrix(z) || nrow(z) != n || ncol(z) != G) return("posterior of wrong shape")
  if (any(!is.finite(z))) return("non-finite posterior probabilities")
  known <- labels > 0L
  if (any(known)) z[known, ] <- .korvat_onehot(labels[known], G)
  degenerate <- .korvat_degenerate_reason(fam, run$params, z, n)
  # a fit ended for a collapsed component stays degenerate
  if (is.null(degenerate) && identical(run$status, "degenerate")) degenerate <- run$reason
  # accelerated steps refused at the end spent iterations at the kept state: the
  # trace ends with that state at the last iteration
  if (length(run$trace_it) && run$trace_it[length(run$trace_it)] < run$it) {
    run$trace <- c(run$trace, run$loglik)
    run$trace_it <- c(run$trace_it, run$it)
  }
  list(params = run$params, trace = run$trace, trace_iterations = run$trace_it,
       loglik = run$loglik, iterations = run$it, status = run$status,
       converged = identical(run$status, "converged"), detail = run$reason,
       z = z, start = run$name, degenerate = degenerate)
}

# ---- coordinates ---------------------------------------------------------------

# The parameters of a fit as one named vector of unconstrained coordinates, entries in
# the units of the data divided by d.  With ref (a parameter list of the same shape)
# orientations are the Cayley coordinates about ref's orientations; without, their
# entries as they are (for measuring movement).
.korvat_coords <- function(params, ref = NULL, d = 1) {
  G <- length(params$pi)
  lp <- log(params$pi)
  out <- list(stats::setNames(lp[-G] - lp[G], rep("proportions", G - 1L)))
  for (g in seq_len(G)) {
    cmp <- params$comp[[g]]
    fa <- !is.null(cmp$loadings) && !is.null(cmp$psi)
    for (k in names(cmp)) {
      v <- cmp[[k]]
      co <- switch(k,
        sigma = if (fa) NULL else .korvat_logchol(v, d),
        omega = , omega_gh = , phi = , psi = log(v),
        gamma = if (is.null(ref)) as.double(v) else .korvat_cayley(ref$comp[[g]]$gamma, v),
        blend = log(v[2]) - log(v[1]),
        mu = , alpha = , loadings = as.double(v) / d,
        as.double(v))
      if (length(co)) out[[length(out) + 1L]] <-
        stats::setNames(co, rep(sprintf("component %d: %s", g, k), length(co)))
    }
  }
  unlist(out, use.names = TRUE)
}

# The parameter list of coordinates theta, shaped as template, orientations about ref.
.korvat_uncoords <- function(theta, template, ref, d = 1) {
  G <- length(template$pi)
  pos <- 0L
  take <- function(m) { v <- theta[pos + seq_len(m)]; pos <<- pos + m; unname(v) }
  e <- exp(c(take(G - 1L), 0))
  out <- list(pi = e / sum(e), comp = vector("list", G))
  for (g in seq_len(G)) {
    cmp <- template$comp[[g]]
    fa <- !is.null(cmp$loadings) && !is.null(cmp$psi)
    for (k in names(cmp)) {
      v <- cmp[[k]]
      cmp[[k]] <- switch(k,
        sigma = if (fa) v else .korvat_unlogchol(take(nrow(v) * (nrow(v) + 1L) / 2L), nrow(v), d),
        omega = , omega_gh = , phi = , psi = exp(take(length(v))),
        gamma = .korvat_uncayley(ref$comp[[g]]$gamma, take(nrow(v) * (nrow(v) - 1L) / 2L)),
        blend = { s <- take(1L); w2 <- 1 / (1 + exp(-s)); c(1 - w2, w2) },
        mu = , alpha = , loadings = { w <- take(length(v)) * d; if (is.null(dim(v))) w else array(w, dim(v)) },
        { w <- take(length(v)); if (is.null(dim(v))) w else array(w, dim(v)) })
    }
    if (fa) {
      L <- cmp$loadings
      cmp$sigma <- tcrossprod(L) + diag(cmp$psi, nrow(L))
    }
    out$comp[[g]] <- cmp
  }
  if (pos != length(theta)) stop("coordinates of the wrong length")
  out
}

# log-Cholesky coordinates of a positive definite matrix: the logs of the diagonal of
# its upper Cholesky factor R (S = R'R), then R's entries above the diagonal divided
# by d.
.korvat_logchol <- function(S, d = 1) {
  R <- chol(S)
  c(log(diag(R)), R[upper.tri(R)] / d)
}

.korvat_unlogchol <- function(v, p, d = 1) {
  R <- matrix(0, p, p)
  diag(R) <- exp(v[seq_len(p)])
  R[upper.tri(R)] <- v[-seq_len(p)] * d
  crossprod(R)
}

# Cayley coordinates of an orthogonal gamma about gamma0: with Q = gamma0' gamma, the
# skew-symmetric S = (I - Q)(I + Q)^-1, its entries above the diagonal.
.korvat_cayley <- function(gamma0, gamma) {
  p <- nrow(gamma)
  Q <- crossprod(gamma0, gamma)
  I <- diag(p)
  S <- (I - Q) %*% solve(I + Q)
  S[upper.tri(S)]
}

# gamma0 Q with Q = (I - S)(I + S)^-1 orthogonal for every skew-symmetric S.
.korvat_uncayley <- function(gamma0, s) {
  p <- nrow(gamma0)
  S <- matrix(0, p, p)
  S[upper.tri(S)] <- s
  S <- S - t(S)
  I <- diag(p)
  gamma0 %*% ((I - S) %*% solve(I + S))
}

# ---- parameter checks ----------------------------------------------------------

# NULL when params is a usable parameter list for G components, else the reason.
# With a template (the family's own start values) names and shapes must match it.
.korvat_check_params <- function(params, G, template) {
  if (!is.list(params) || is.null(params[["pi"]]) || !is.list(params[["comp"]]))
    return("not a list with 'pi' and 'comp'")
  pi <- params[["pi"]]
  if (!is.numeric(pi) || length(pi) != G) return(sprintf("'pi' must have %d entries", G))
  if (any(!is.finite(pi)) || any(pi < 0)) return("non-finite or negative mixing proportions")
  if (!is.null(template) && abs(sum(pi) - 1) > 1e-8) return("mixing proportions do not sum to 1")
  if (length(params[["comp"]]) != G) return(sprintf("'comp' must hold %d components", G))
  for (g in seq_len(G)) {
    cg <- params[["comp"]][[g]]
    if (!is.list(cg)) return(sprintf("component %d is not a list", g))
    for (k in names(cg)) {
      v <- cg[[k]]
      if (!is.numeric(v) || any(!is.finite(v)))
        return(sprintf("non-finite or non-numeric '%s' in component %d", k, g))
    }
    if (!is.null(template)) {
      tg <- template$comp[[g]]
      miss <- setdiff(names(tg), names(cg))
      if (length(miss)) return(sprintf("component %d lacks %s", g, paste(miss, collapse = ", ")))
      for (k in names(tg)) {
        if (length(cg[[k]]) != length(tg[[k]]) ||
            !identical(as.integer(dim(cg[[k]])), as.integer(dim(tg[[k]]))))
          return(sprintf("'%s' of component %d has the wrong size", k, g))
      }
    }
  }
  NULL
}
