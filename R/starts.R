# Starting partitions: k-means, Ward hclust, random and user partitions, drawn in the
# calling process under the run's seed.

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
  if ("hclust" %in% user$methods)
    tree <- tryCatch(stats::hclust(stats::dist(x), method = "ward.D2"), error = function(e) e)
  out <- lapply(G, function(g) {
    .korvat_with_seed(.korvat_G_seed(seed, g), {
      s <- list()
      for (m in user$methods) {
        parts <- .korvat_partitions(m, x, g, nstart, tree)
        for (k in seq_along(parts)) {
          nm <- if (m == "random") sprintf("random %d", k) else m
          part <- parts[[k]]
          s[[length(s) + 1L]] <- if (is.character(part)) list(name = nm, error = part)
                                 else list(name = nm, partition = .korvat_label_partition(part, labels, g))
        }
      }
      s
    })
  })
  names(out) <- as.character(G)
  out
}

# Partitions of one method for G components; a character string in place of a
# partition carries the reason it could not be made.
.korvat_partitions <- function(method, x, G, nstart, tree) {
  n <- nrow(x)
  if (G == 1L) return(list(rep(1L, n)))
  fail <- function(e) sprintf("error in start values: %s failed: %s", method, conditionMessage(e))
  switch(method,
    kmeans = list(tryCatch(
      as.integer(suppressWarnings(stats::kmeans(x, G, nstart = nstart, iter.max = 50L))$cluster),
      error = fail)),
    hclust = list(if (inherits(tree, "error")) fail(tree)
                  else tryCatch(as.integer(stats::cutree(tree, k = G)), error = fail)),
    random = lapply(seq_len(nstart), function(k) {
      # every component gets at least one observation
      sample(c(seq_len(G), sample.int(G, n - G, replace = TRUE)))
    }))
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

