\name{Korvat-package}
\alias{Korvat-package}
\alias{Korvat}
\docType{package}
\title{Mixtures of Generalized Hyperbolic Distributions}
\description{
Model-based clustering and semi-supervised classification with finite mixtures
of generalized hyperbolic distributions, fitted by EM in native code.
}
\details{
\code{\link{korvat}} fits and selects the models: for every number of
components \code{G}, every family and (for factor analysers) every number of
factors \code{q}, it fits the EM algorithm from one or more starting partitions,
keeps the best start and selects one model by BIC, ICL or AIC. Five component
families are available:
\describe{
  \item{\code{"GH"}}{multivariate generalized hyperbolic with a full scale
    matrix;}
  \item{\code{"MS"}, \code{"MSr"}}{multiple-scaled: an orthogonal orientation
    per component and a univariate generalized hyperbolic law for each rotated
    coordinate (\code{"MSr"} keeps every index at 1 or above);}
  \item{\code{"FA"}}{generalized hyperbolic factor analysers, scale
    \eqn{\Lambda\Lambda' + \Psi}{L L' + Psi} with \eqn{q} factors;}
  \item{\code{"blended"}}{a weighted sum of a generalized hyperbolic and a
    multiple-scaled part sharing location, skewness, scales and orientation.}
}
How each family builds its starting values from a partition, the entries of its
fitted components and its number of free parameters are listed on the help page
of \code{\link{korvat}} (section Details, Starting values by family).

A fit is an object of class \code{"korvat"} with methods
\code{\link[=summary.korvat]{print}}, \code{\link[=summary.korvat]{summary}},
\code{\link[=plot.korvat]{plot}}, \code{\link[=predict.korvat]{predict}} and the
accessors \code{\link[=logLik.korvat]{logLik}}, \code{BIC}, \code{AIC},
\code{coef}, \code{fitted} and \code{nobs}, \code{\link{dkorvat}} (mixture and
component densities), \code{\link{outlier_score}} and
\code{\link[=simulate.korvat]{simulate}}. \code{\link{ari}} compares a
clustering with known classes. The vignette, \code{vignette("korvat",
package = "Korvat")}, describes the families, their parameters and a worked
analysis.
}
\seealso{\code{\link{korvat}}, \code{\link{ari}}}
\examples{
fit <- korvat(iris[, 1:4], G = 3, max_iter = 30, seed = 1)
summary(fit, truth = iris$Species)
}
\keyword{package}
