# Evaluation of the candidate grid.  Every candidate (family x G x q, all its starts)
# is one task; the starting partitions were drawn before in the calling process, and
# no task draws a random number, so the results do not depend on where a task runs.
#
#   cores > 1  forked local workers (parallel::mclapply; serial on Windows);
#   cores = 1  the future plan the user has set (future::plan()): sequential runs
#              the tasks here one after another, any other plan (multisession, a
#              cluster of hosts, a batch scheduler) runs them through
#              future.apply::future_lapply, one chunk of tasks per worker.

.korvat_map <- function(tasks, work, cores) {
  if (length(tasks) > 1L && cores > 1L && .Platform$OS.type != "windows") {
    res <- parallel::mclapply(tasks, work, mc.cores = min(cores, length(tasks)),
                              mc.set.seed = FALSE, mc.preschedule = FALSE)
  } else if (length(tasks) > 1L && !inherits(future::plan(), "sequential")) {
    res <- .korvat_future_map(tasks, work)
  } else {
    return(lapply(tasks, work))
  }
  lapply(res, .korvat_worker_result)
}

# The tasks through the current future plan.  The data travel to each worker once
# with the task function; the limit on the size of what a future carries is raised to
# that size for this call only.  A task that fails on its worker (the worker died, the
# package is missing there) becomes a failed candidate, not an error of the whole run.
.korvat_future_map <- function(tasks, work) {
  env <- environment(work)
  size <- as.double(utils::object.size(env$x)) + as.double(utils::object.size(env$y))
  limit <- getOption("future.globals.maxSize", 500 * 1024^2)
  if (is.finite(limit) && 4 * size + 64 * 1024^2 > limit) {
    old <- options(future.globals.maxSize = 4 * size + 64 * 1024^2)
    on.exit(options(old), add = TRUE)
  }
  guarded <- function(task) tryCatch(work(task), error = function(e) structure(
    conditionMessage(e), class = "try-error", condition = e))
  res <- tryCatch(
    future.apply::future_lapply(tasks, guarded, future.seed = FALSE,
                                future.packages = "Korvat"),
    error = function(e) e)
  if (inherits(res, "error")) {
    msg <- sprintf("worker error: %s", conditionMessage(res))
    return(rep(list(list(best = NULL, reasons = msg, starts = 0L, nfailed = 0L)),
               length(tasks)))
  }
  res
}

# The task function of korvat(): the fit of one candidate.  Made here, so that its
# environment holds only what a worker needs (the data once, the starts, the settings).
# A family with a rescale entry is fitted on y, the data in the fitted units, and its
# result mapped back to the data's units; any other family on x as given.
# The data as given are kept only when a family needs them: a worker receives each table
# it holds once.
.korvat_task_runner <- function(families, x, q, starts, labels, power, ctl,
                                threads = 1L, y = x, units = .korvat_units(x, FALSE)) {
  force(families); force(q); force(starts); force(labels)
  force(power); force(ctl); force(threads); force(y); force(units)
  if (all(vapply(families, .korvat_rescalable, logical(1)))) x <- NULL
  force(x)
  function(task) {
    fam <- .korvat_with_threads(families[[task$family]], threads)
    fu <- .korvat_family_units(fam, units)
    res <- .korvat_fit_candidate(fam, if (.korvat_rescalable(fam)) y else x, task$G,
                                 if (is.na(task$q)) q[1] else task$q,
                                 .korvat_starts_in_units(starts[[as.character(task$G)]], fam, fu),
                                 labels, power, ctl)
    .korvat_candidate_to_data(res, fam, fu, nrow(y), ncol(y))
  }
}

# The family with its fit and posterior run on the given number of threads, where they
# take a threads argument (the native families do; a family that does not runs as it is).
.korvat_with_threads <- function(fam, threads) {
  if (threads == 1L) return(fam)
  for (k in c("fit", "posterior")) {
    f <- fam[[k]]
    if (is.function(f) && "threads" %in% names(formals(f)))
      fam[[k]] <- local({
        f <- f
        function(...) f(..., threads = threads)
      })
  }
  fam
}

.korvat_worker_result <- function(r) {
  if (inherits(r, "try-error"))
    list(best = NULL, reasons = sprintf("worker error: %s", conditionMessage(attr(r, "condition"))),
         starts = 0L, nfailed = 0L)
  else if (is.null(r))
    list(best = NULL, reasons = "worker process ended without a result", starts = 0L, nfailed = 0L)
  else r
}
