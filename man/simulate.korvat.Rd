\name{simulate.korvat}
\alias{simulate.korvat}
\title{Simulate Data from a Fitted Mixture}
\description{
Draws observations from the fitted mixture: a component by the mixing
proportions, then the normal variance-mean construction of the family,
\eqn{X = \mu + W\alpha + \sqrt{W} A Z} with \eqn{Z} standard normal,
\eqn{AA' = \Sigma} and \eqn{W} a generalized inverse Gaussian variable with the
component's \eqn{(\omega, \lambda)}. The multiple-scaled families draw one
\eqn{W_j} per rotated coordinate and rotate back, \eqn{x = \Gamma' y}; a blended
component draws from its GH or MS part with the blending weights.
}
\usage{
\method{simulate}{korvat}(object, nsim = 1, seed = NULL, n = object$n, ...)
}
\arguments{
  \item{object}{a \code{"korvat"} fit of a built-in family.}
  \item{nsim}{the number of data sets.}
  \item{seed}{\code{NULL}, or a seed for \code{\link{set.seed}}; the caller's
    random generator state is put back afterwards.}
  \item{n}{the number of observations of each data set.}
  \item{...}{not used.}
}
\details{
The GIG variables are drawn by numerical inversion of the distribution
function of \eqn{\log W}, whose density is log-concave, tabulated on a fine
grid.
}
\value{
As for \code{\link[stats]{simulate}}, a list of \code{nsim} simulated data
sets named \code{sim_1}, \dots, \code{sim_nsim} (a list also for
\code{nsim = 1}), each an \eqn{n \times p} matrix with the fitted data's
column names and attribute \code{"classification"} (the component of each
row). The attribute \code{"seed"} of the list holds the random state: the
seed with the generator's kind when \code{seed} is given, otherwise the value
of \code{.Random.seed} before the draws.
}
\seealso{\code{\link{korvat}}}
\examples{
fit <- korvat(iris[, 1:4], G = 2, max_iter = 30, seed = 1)
sim <- simulate(fit, n = 1000, seed = 2)$sim_1
colMeans(sim[attr(sim, "classification") == 1, ])
sims <- simulate(fit, nsim = 3, n = 100, seed = 2)
sapply(sims, function(s) mean(attr(s, "classification") == 1))
fit$parameters$mean[, 1]
}
\keyword{datagen}
