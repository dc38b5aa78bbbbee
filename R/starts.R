# Starting partitions: k-means, Ward hclust, random and user partitions, drawn in the
# calling process under the run's seed.  Above .korvat_subsample_n observations the
# k-means and Ward starts cluster a random subsample of that size (drawn under the same
# seeds) and every observation joins the nearest centre of the subsample's clusters, so
# that neither start costs more than O(n p G) time and O(n) memory on the full data.

.korvat_subsample_n <- 10000L

# Runs expr with the random generator seeded from seed and puts the caller's
# generator state back afterwards (or removes it when there was none).
.korvat_with_seed <- function(seed, expr) {
  genv <- globalenv()
  had <- exists(".Random.seed", envir = genv, inherits = FALSE)
  if (had) old <- get(".Random.seed", envir = genv, inherits = FALSE)
  on.exit(if (had) assign(".Random.seed", old, envir = genv)
          else if (exists(".Random.seed", envir = genv, inherits = FALSE))
            rm(".Random.seed", envir = genv))
  set.seed(seed)
  expr
}

# Seed for the partitions of G components, derived from the run's seed alone, so a
# given G gets the same partitions whatever other G values are fitted beside it.
.korvat_G_seed <- function(seed, G) {
  as.integer((floor(seed) %% 2147483647 + 1000003 * G) %% 2147483647)
}

.korvat_make_starts <- function(x, G, labels, user, nstart, seed) {
  n <- nrow(x)
  if (length(user$user)) {
    s <- lapply(user$user, function(u) {
      if (!is.null(u$partition)) u$partition <- .korvat_label_partition(u$partition, labels, G)
      u
    })
    out <- list(s)
    names(out) <- as.character(G)
    return(out)
  }
  if (is.null(seed)) seed <- sample.int(.Machine$integer.max, 1L)
  tree <- NULL
  if ("hclust" %in% user$methods) {
    # one tree for every G; its subsample has a seed of its own (G = 0 is no G)
    rows <- if (n > .korvat_subsample_n)
      .korvat_with_seed(.korvat_G_seed(seed, 0L), .korvat_subsample(n))
    tree <- tryCatch(.korvat_ward_tree(x, rows), error = function(e) e)
  }
  out <- lapply(G, function(g) {
    .korvat_with_seed(.korvat_G_seed(seed, g), {
      .korvat_method_starts(user$methods, x, g, nstart, tree, labels)
    })
  })
  names(out) <- as.character(G)
  attr(out, "seed") <- seed
  out
}

# Starts for a candidate whose own starts gave no converged fit (fallback =
# list(seed, methods): the call's seed and its start methods; NULL unless the call
# left the start at its default): Ward's clustering of at most .korvat_fallback_n of
# the observations (the others joined to the nearest centre) and
# .korvat_fallback_random random partitions, of the methods the call did not use.  They are drawn from a
# stream of their own for (seed, G), so that a serial run and every worker draw the
# same partitions.
.korvat_fallback_n <- 2000L
.korvat_fallback_random <- 2L
.korvat_fallback_starts <- function(x, G, labels, fallback) {
  methods <- setdiff(c("hclust", "random"), fallback$methods)
  if (is.null(fallback) || G < 2L || !length(methods)) return(list())
  n <- nrow(x)
  .korvat_with_seed(.korvat_G_seed(fallback$seed, -G), {
    rows <- if (n > .korvat_fallback_n) sort(sample.int(n, .korvat_fallback_n))
    tree <- if ("hclust" %in% methods) tryCatch(.korvat_ward_tree(x, rows), error = function(e) e)
    .korvat_method_starts(methods, x, G, .korvat_fallback_random, tree, labels)
  })
}

# The starts of the given methods for G components, in order: list(name, partition)
# or list(name, error).
.korvat_method_starts <- function(methods, x, G, nstart, tree, labels) {
  s <- list()
  for (m in methods) {
    parts <- .korvat_partitions(m, x, G, nstart, tree)
    for (k in seq_along(parts)) {
      nm <- if (m == "random") sprintf("random %d", k) else m
      part <- parts[[k]]
      s[[length(s) + 1L]] <- if (is.character(part)) list(name = nm, error = part)
                             else list(name = nm, partition = .korvat_label_partition(part, labels, G))
    }
  }
  s
}

# Partitions of one method for G components; a character string in place of a
# partition carries the reason it could not be made.
.korvat_partitions <- function(method, x, G, nstart, tree) {
  n <- nrow(x)
  if (G == 1L) return(list(rep(1L, n)))
  fail <- function(e) sprintf("error in start values: %s failed: %s", method, conditionMessage(e))
  switch(method,
    kmeans = list(tryCatch(.korvat_kmeans_partition(x, G, nstart), error = fail)),
    hclust = list(if (inherits(tree, "error")) fail(tree)
                  else tryCatch(.korvat_cut_tree(x, tree, G), error = fail)),
    random = lapply(seq_len(nstart), function(k) {
      # every component gets at least one observation
      sample(c(seq_len(G), sample.int(G, n - G, replace = TRUE)))
    }))
}

# Sorted indices of a uniform random subsample of .korvat_subsample_n of the n rows.
.korvat_subsample <- function(n) sort(sample.int(n, .korvat_subsample_n))

# k-means labels of all rows: on the whole data up to .korvat_subsample_n rows, else on
# a subsample (drawn here, before the k-means starts) and the nearest of its centres.
.korvat_kmeans_partition <- function(x, G, nstart) {
  n <- nrow(x)
  rows <- if (n > .korvat_subsample_n) .korvat_subsample(n)
  y <- if (is.null(rows)) x else x[rows, , drop = FALSE]
  km <- suppressWarnings(stats::kmeans(y, G, nstart = nstart, iter.max = 50L))
  if (is.null(rows)) as.integer(km$cluster) else .korvat_nearest_centre(x, km$centers)
}

# Ward's hierarchical clustering (ward.D2 on Euclidean distances) of the given rows
# (all rows when NULL); the rows are kept with the tree.
.korvat_ward_tree <- function(x, rows) {
  y <- if (is.null(rows)) x else x[rows, , drop = FALSE]
  tree <- stats::hclust(stats::dist(y), method = "ward.D2")
  tree$korvat_rows <- rows
  tree
}

# The tree cut into G groups; for a subsample tree every row joins the nearest of the
# groups' means.
.korvat_cut_tree <- function(x, tree, G) {
  cut <- as.integer(stats::cutree(tree, k = G))
  rows <- tree$korvat_rows
  if (is.null(rows)) return(cut)
  y <- x[rows, , drop = FALSE]
  centres <- do.call(rbind, lapply(seq_len(G), function(g)
    colMeans(y[cut == g, , drop = FALSE])))
  .korvat_nearest_centre(x, centres)
}

# Index of the nearest centre (rows of centres, Euclidean distance; the first on a tie)
# of every row of x, accumulated one column at a time: memory O(n), not O(n p).
.korvat_nearest_centre <- function(x, centres) {
  n <- nrow(x)
  best <- rep(1L, n)
  bestd <- rep(Inf, n)
  # (the running distances in one buffer filled in place: only the column's scratch is
  # left to each young-generation collection)
  d <- numeric(n)
  for (g in seq_len(nrow(centres))) {
    d[] <- 0
    for (j in seq_len(ncol(x))) {
      d[] <- d + (x[, j] - centres[g, j])^2
      .korvat_collect(x, full = FALSE)
    }
    closer <- d < bestd
    best[closer] <- g
    bestd[closer] <- d[closer]
  }
  best
}

# Renumbers the clusters of a partition to agree best with the known labels (greedy
# matching on the cross table) and then sets every labelled observation to its label.
.korvat_label_partition <- function(part, labels, G) {
  known <- labels > 0L
  if (!any(known)) return(part)
  tab <- unclass(table(factor(part[known], levels = seq_len(G)),
                       factor(labels[known], levels = seq_len(G))))
  tab <- matrix(as.double(tab), G, G)
  map <- integer(G)
  for (k in seq_len(G)) {
    idx <- which(tab == max(tab), arr.ind = TRUE)[1L, ]
    map[idx[1L]] <- idx[2L]
    tab[idx[1L], ] <- -1
    tab[, idx[2L]] <- -1
  }
  out <- map[part]
  out[known] <- labels[known]
  out
}

.korvat_onehot <- function(part, G) {
  z <- matrix(0, length(part), G)
  z[cbind(seq_along(part), part)] <- 1
  z
}

