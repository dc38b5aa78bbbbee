\name{ari}
\alias{ari}
\title{Adjusted Rand Index}
\description{
The adjusted Rand index of Hubert and Arabie (1985) between two partitions of
the same observations: 1 for identical partitions (up to the names of the
groups), about 0 for partitions that agree no more than chance, negative below
chance.
}
\usage{
ari(a, b)
}
\arguments{
  \item{a, b}{two vectors or factors of group memberships of equal length.
    Observations missing in either are dropped.}
}
\details{
With \eqn{n_{ij}}{n_ij} the cross table of \code{a} and \code{b},
\eqn{n_{i\cdot}}{n_i.} and \eqn{n_{\cdot j}}{n_.j} its margins,
\eqn{A = \sum_i {n_{i\cdot} \choose 2}}{A = sum_i choose(n_i., 2)},
\eqn{B = \sum_j {n_{\cdot j} \choose 2}}{B = sum_j choose(n_.j, 2)} and
\eqn{E = AB / {n \choose 2}}{E = A B / choose(n, 2)}:
\deqn{ARI = \frac{\sum_{ij} {n_{ij} \choose 2} - E}{(A + B)/2 - E}.}{ARI = (sum_ij choose(n_ij, 2) - E) / ((A + B)/2 - E).}
When the denominator is 0 (both partitions put all observations in one group,
or both in singletons) the partitions are identical and the index is 1.
}
\value{A number.}
\references{
Hubert, L. and Arabie, P. (1985). Comparing partitions. \emph{Journal of
Classification} 2, 193--218.
}
\examples{
ari(c(1, 1, 2, 2), c("b", "b", "a", "a"))
ari(c(1, 1, 2, 2), c(1, 2, 1, 2))
km <- kmeans(iris[, 1:4], 3, nstart = 5)
ari(km$cluster, iris$Species)
}
\keyword{cluster}
