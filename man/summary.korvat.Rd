\name{summary.korvat}
\alias{summary.korvat}
\alias{print.summary.korvat}
\alias{print.korvat}
\title{Print and Summarise a Fitted Mixture}
\description{
\code{print} shows the selected model in a few lines; \code{summary} adds the
component sizes and proportions, the table of candidate models (with the reason
of every failure) and, when labels were given, the known labels against the
model's own classification (the posterior of \code{\link{predict.korvat}},
without the labels imposed). With \code{truth}, also the classification against
known classes and their adjusted Rand index.
}
\usage{
\method{print}{korvat}(x, digits = max(3L, getOption("digits") - 3L), ...)
\method{summary}{korvat}(object, truth = NULL, ...)
\method{print}{summary.korvat}(x, digits = max(3L, getOption("digits") - 3L), ...)
}
\arguments{
  \item{x}{a \code{"korvat"} fit, or its summary.}
  \item{object}{a \code{"korvat"} fit.}
  \item{truth}{optional known classes of all observations, one per observation.}
  \item{digits}{significant digits of the printed numbers.}
  \item{...}{not used.}
}
\value{
\code{summary} returns an object of class \code{"summary.korvat"}: a list with
the model's \code{family}, \code{G}, \code{q}, \code{n}, \code{p}, \code{loglik},
\code{npar}, \code{BIC}, \code{ICL}, \code{AIC}, \code{criterion},
\code{iterations}, \code{converged}, \code{sizes} (observations per component),
\code{proportions}, \code{selection}, \code{labels_table}, \code{truth_table} and
\code{ari} (the last three \code{NULL} when not available). The print methods
return their argument invisibly.
}
\seealso{\code{\link{korvat}}}
\examples{
fit <- korvat(iris[, 1:4], G = 3, max_iter = 30, seed = 1)
print(fit)
summary(fit, truth = iris$Species)
}
\keyword{cluster}
