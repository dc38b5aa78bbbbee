\name{predict.korvat}
\alias{predict.korvat}
\title{Posterior Membership Probabilities for New Data}
\description{
Posterior probabilities of membership in each component, and the most probable
component, for new observations under the fitted mixture (weight exponent 1),
computed by the family's native posterior routine.
}
\usage{
\method{predict}{korvat}(object, newdata, ...)
}
\arguments{
  \item{object}{a \code{"korvat"} fit.}
  \item{newdata}{a numeric matrix or data frame with the variables of the fit
    (matched by column name when the names are there, otherwise by position),
    or one observation as a numeric vector. Missing: the training data.}
  \item{...}{not used.}
}
\value{
A list with \code{z}, the matrix of posterior probabilities (one row per
observation, one column per component), and \code{classification}, the
component of largest probability. On the training data without labels,
\code{z} equals the fit's own \code{z}; labels are not used here, so labelled
observations get the model's posterior rather than their label.
}
\seealso{\code{\link{korvat}}}
\examples{
train <- seq(1, 150, by = 2)
fit <- korvat(iris[train, 1:4], G = 3, max_iter = 30, seed = 1)
pr <- predict(fit, iris[-train, 1:4])
head(round(pr$z, 3))
table(pr$classification, iris$Species[-train])
}
\keyword{cluster}
