\name{summary.korvat}
\alias{summary.korvat}
\alias{print.summary.korvat}
\alias{print.korvat}
\alias{format.korvat}
\alias{format.summary.korvat}
\title{Print and Summarise a Fitted Mixture}
\description{
\code{print} shows the selected model in a few lines; \code{summary} adds the
component sizes and proportions, the table of candidate models (with the reason
of every failure) and, when labels were given, the known labels against the
model's own classification (the posterior of \code{\link{predict.korvat}},
without the labels imposed). With \code{truth}, also the classification against
known classes and their adjusted Rand index. With \code{parameters = TRUE}, also
each component's mean \eqn{E[X]} and covariance \eqn{Cov[X]} (for one
variable the variances side by side), location and
skewness in the data's coordinates, the parameters of the family's own
form (for the multiple-scaled and blended families the scales \eqn{\phi_j}
along the principal directions and each orientation \eqn{\Gamma}, whose rows
are the directions, \eqn{y = \Gamma x}; for the factor analysers each
component's loadings and the error variances \eqn{\psi}) and the
mixing-variable parameters \eqn{(\omega, \lambda)} with \eqn{E[W]} and
\eqn{Var[W]}. The candidate table
keeps to the console width: the selected row is marked \code{*}, Gaussian
reference rows \code{r}; criteria are on the deviance scale (smaller is
better). The \code{format} methods return the printed lines.
}
\usage{
\method{print}{korvat}(x, digits = max(3L, getOption("digits") - 3L), ...)
\method{format}{korvat}(x, digits = max(3L, getOption("digits") - 3L), ...)
\method{summary}{korvat}(object, truth = NULL, parameters = FALSE, ...)
\method{print}{summary.korvat}(x, digits = max(3L, getOption("digits") - 3L), ...)
\method{format}{summary.korvat}(x, digits = max(3L, getOption("digits") - 3L), ...)
}
\arguments{
  \item{x}{a \code{"korvat"} fit, or its summary.}
  \item{object}{a \code{"korvat"} fit.}
  \item{truth}{optional known classes of all observations, one per observation.}
  \item{parameters}{\code{TRUE} to include the parameters (see Description).}
  \item{digits}{significant digits of the printed numbers.}
  \item{...}{not used.}
}
\value{
\code{summary} returns an object of class \code{"summary.korvat"}: a list with
the model's \code{family}, \code{G}, \code{q}, \code{n}, \code{p}, \code{loglik},
\code{npar}, \code{BIC}, \code{ICL}, \code{AIC}, \code{criterion},
\code{iterations}, \code{converged}, \code{sizes} (observations per component),
\code{proportions}, \code{selection}, \code{labels_table}, \code{truth_table} and
\code{ari} (the last three \code{NULL} when not available), \code{status} and
\code{parameters} (with \code{parameters = TRUE}). The print methods return
their argument invisibly; the format methods a character vector of lines.
}
\seealso{\code{\link{korvat}}}
\examples{
fit <- korvat(iris[, 1:4], G = 3, max_iter = 30, seed = 1)
print(fit)
summary(fit, truth = iris$Species)
summary(fit, parameters = TRUE)
}
\keyword{cluster}
