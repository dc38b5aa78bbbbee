# Adjusted Rand index of two partitions (Hubert and Arabie, 1985):
#   ARI = (sum_ij C(n_ij, 2) - a b / C(n, 2)) / ((a + b) / 2 - a b / C(n, 2)),
#   a = sum_i C(n_i., 2), b = sum_j C(n_.j, 2), from the cross table n_ij.

ari <- function(a, b) {
  if (is.null(a) || is.null(b) || !is.null(dim(a)) && length(dim(a)) > 1L ||
      !is.null(dim(b)) && length(dim(b)) > 1L)
    stop("a and b must be vectors (or factors) of class memberships", call. = FALSE)
  if (length(a) != length(b))
    stop(sprintf("a and b must have the same length (%d and %d)", length(a), length(b)),
         call. = FALSE)
  keep <- !(is.na(a) | is.na(b))
  a <- a[keep]; b <- b[keep]
  n <- length(a)
  if (n < 2L) stop("the adjusted Rand index needs at least two observations", call. = FALSE)
  nij <- as.double(table(as.character(a), as.character(b)))
  ni <- as.double(table(as.character(a)))
  nj <- as.double(table(as.character(b)))
  pairs <- function(m) sum(m * (m - 1) / 2)
  index <- pairs(nij)
  sa <- pairs(ni); sb <- pairs(nj)
  expected <- sa * sb / (n * (n - 1) / 2)
  top <- (sa + sb) / 2
  # Equal maximum and expected index happen only for two identical trivial partitions.
  if (top == expected) return(1)
  (index - expected) / (top - expected)
}
