\name{dkorvat}
\alias{dkorvat}
\alias{outlier_score}
\title{Mixture Density and Outlier Scores of a Fitted Model}
\description{
\code{dkorvat} evaluates the fitted mixture density
\eqn{f(x) = \sum_g \pi_g f_g(x)}, or the component densities \eqn{f_g(x)}, at
new observations, through the family's native density routine.
\code{outlier_score} gives each observation's log-density and flags those below
a low quantile of the log-densities of the fitted data.
}
\usage{
dkorvat(object, newdata, log = FALSE, components = FALSE)
outlier_score(object, newdata, level = 0.01)
}
\arguments{
  \item{object}{a \code{"korvat"} fit.}
  \item{newdata}{a numeric matrix or data frame with the variables of the fit,
    or one observation as a numeric vector. Missing: the fitted data.}
  \item{log}{\code{TRUE} for log-densities (computed on the log scale
    throughout, so far-out observations keep a finite value).}
  \item{components}{\code{TRUE} for the \eqn{n \times G} matrix of component
    densities \eqn{f_g(x_i)} (without the proportions).}
  \item{level}{the quantile of the fitted data's log-densities used as the
    threshold, between 0 and 1.}
}
\value{
\code{dkorvat}: a vector of (log-)densities, one per observation, or with
\code{components = TRUE} a matrix with one column per component.
\code{outlier_score}: a data frame with \code{logdensity} and \code{outlier}
(\code{TRUE} below the threshold), with attributes \code{threshold} and
\code{level}. On the fitted data about a fraction \code{level} is flagged.
}
\seealso{\code{\link{korvat}}, \code{\link{predict.korvat}}}
\examples{
fit <- korvat(iris[, 1:4], G = 2, max_iter = 30, seed = 1)
head(dkorvat(fit, log = TRUE))
new <- rbind(typical = unlist(iris[1, 1:4]), odd = c(7, 2, 1, 2.5))
outlier_score(fit, new, level = 0.01)
}
\keyword{cluster}
\keyword{distribution}
