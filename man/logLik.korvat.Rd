\name{logLik.korvat}
\alias{logLik.korvat}
\alias{nobs.korvat}
\alias{BIC.korvat}
\alias{AIC.korvat}
\alias{coef.korvat}
\alias{fitted.korvat}
\title{Accessors of a Fitted Mixture}
\description{
The log-likelihood (with the number of free parameters as \code{df} and the
number of observations as \code{nobs}), the criteria, the parameters and the
fitted memberships of a \code{"korvat"} fit.
}
\usage{
\method{logLik}{korvat}(object, ...)
\method{nobs}{korvat}(object, ...)
\method{BIC}{korvat}(object, ...)
\method{AIC}{korvat}(object, ..., k = 2)
\method{coef}{korvat}(object, ...)
\method{fitted}{korvat}(object, type = c("posterior", "classification"), ...)
}
\arguments{
  \item{object}{a \code{"korvat"} fit.}
  \item{...}{for \code{BIC} and \code{AIC}, further fits to tabulate; otherwise
    not used.}
  \item{k}{the penalty per parameter of \code{AIC}.}
  \item{type}{\code{"posterior"} for the matrix of membership probabilities,
    \code{"classification"} for the most probable components.}
}
\value{
\code{logLik}: an object of class \code{"logLik"}. \code{BIC} and \code{AIC}:
\eqn{-2\ell + k \log n}{-2 l + k log(n)} and \eqn{-2\ell + 2k}{-2 l + 2 k} (\eqn{\ell}{l} the log-likelihood, \eqn{k} the number of free parameters, \eqn{n} of observations) (smaller is better), the values
\code{stats::BIC} and \code{stats::AIC} give for \code{logLik(object)}; with
several fits, a data frame with columns \code{df} and the criterion.
\code{coef}: the named parameter list \code{fit$parameters} (\code{pi}, \code{comp}, and each component's \code{mean}, \code{cov}, \code{location} and \code{skewness} in the data's units; see \code{\link{korvat}}). \code{fitted}: the
posterior matrix \code{z} or the classification.
}
\seealso{\code{\link{korvat}}}
\examples{
fit <- korvat(iris[, 1:4], G = 3, max_iter = 30, seed = 1)
logLik(fit)
c(BIC = BIC(fit), AIC = AIC(fit))
str(coef(fit)$comp[[1]])
head(fitted(fit))
}
\keyword{cluster}
