\name{plot.korvat}
\alias{plot.korvat}
\title{Plot a Fitted Mixture}
\description{
Three views of a fit: the data coloured by component (a pairs plot, or the one
variable against the component), the log-likelihood trace of the EM
iterations, and the selection criterion against \code{G} for every family (and
number of factors) tried, with the selected model circled.
}
\usage{
\method{plot}{korvat}(x, what = c("classification", "trace", "selection"), ...)
}
\arguments{
  \item{x}{a \code{"korvat"} fit.}
  \item{what}{which plot.}
  \item{...}{further graphical arguments passed to the plotting function.}
}
\value{\code{x}, invisibly.}
\seealso{\code{\link{korvat}}}
\examples{
fit <- korvat(iris[, 1:4], G = 2:3, max_iter = 30, seed = 1)
plot(fit)
plot(fit, what = "trace")
plot(fit, what = "selection")
}
\keyword{hplot}
