\name{predict.korvat}
\alias{predict.korvat}
\title{Posterior Membership Probabilities, Classes and Densities for New Data}
\description{
Posterior probabilities of membership in each component, the most probable
component, or the mixture density, for new observations under the fitted
mixture (weight exponent 1), computed by the family's native routines.
}
\usage{
\method{predict}{korvat}(object, newdata, type = NULL, ...)
}
\arguments{
  \item{object}{a \code{"korvat"} fit.}
  \item{newdata}{a numeric matrix or data frame with the variables of the fit
    (matched by column name when the names are there, otherwise by position),
    or one observation as a numeric vector. Missing: the training data.}
  \item{type}{\code{NULL} (both \code{z} and \code{classification}, as a list),
    or one of \code{"classification"}, \code{"z"} and \code{"density"}
    (a unique prefix is enough).}
  \item{...}{not used.}
}
\value{
With \code{type = NULL}, a list with \code{z}, the matrix of posterior
probabilities (one row per observation, one column per component), and
\code{classification}, the component of largest probability (a factor with
the label levels when the fit had factor labels). With a \code{type}, that one
item; \code{"density"} gives \code{\link{dkorvat}(object, newdata)}. On the
training data without labels, \code{z} equals the fit's own \code{z}; labels
are not used here, so labelled observations get the model's posterior rather
than their label.
}
\seealso{\code{\link{korvat}}, \code{\link{dkorvat}}}
\examples{
train <- seq(1, 150, by = 2)
fit <- korvat(iris[train, 1:4], G = 3, max_iter = 30, seed = 1)
pr <- predict(fit, iris[-train, 1:4])
head(round(pr$z, 3))
table(predict(fit, iris[-train, 1:4], type = "class"), iris$Species[-train])
}
\keyword{cluster}
