\name{plot.korvat}
\alias{plot.korvat}
\title{Plot a Fitted Mixture}
\description{
Five views of a fit. \code{"classification"}: the data coloured by component,
with each component's mean \eqn{E[X]} (a cross) and the ellipse
\eqn{\{m + r A u: |u| = 1\}}, \eqn{AA' = Cov[X]}, \eqn{r^2} the 95\% point of
\eqn{\chi^2_2} (the region that would hold 95\% of a normal component with the
same \eqn{Cov[X]}; the legend says so), in every panel; for one variable a histogram with the fitted
mixture density and each weighted component density \eqn{\pi_g f_g}.
\code{"uncertainty"}: the same panels with point size and shade growing with
the uncertainty (one minus the largest posterior probability; for one
variable, the uncertainty against the variable; with one component every point
is certain and is drawn in full colour, with a note). \code{"density"}: contour
lines of the mixture density (for more than two variables, of each pairwise
margin: closed form for the GH and FA families, a kernel estimate from 20000
simulated draws for the rotated families; for one variable, or one chosen by
\code{dimens}, the curve of its marginal density, estimated in the same way).
\code{"selection"}: the selection
criterion against \code{G}, one line and symbol per family (and number of
factors), Gaussian reference rows dashed, the selected model circled, the
legend right of the plot. \code{"trace"}: the log-likelihood against the EM
iteration on a logarithmic axis, long traces thinned to about 400 points.
Two variables give one panel, more a grid of pairwise panels with the axes on
the bottom row and the left column; the vertical axis of the first variable and
the horizontal axis of the last, whose places there hold the variable names,
stand on the top right panel.
}
\usage{
\method{plot}{korvat}(x, what = c("classification", "uncertainty", "density",
     "selection", "trace"), dimens = NULL, ...)
}
\arguments{
  \item{x}{a \code{"korvat"} fit.}
  \item{what}{which view.}
  \item{dimens}{the variables to show (numbers or names); default all.}
  \item{...}{graphical arguments: \code{col} and \code{pch} give the colours and
    symbols of the components (of the lines in the selection plot), others
    (\code{main}, \code{xlab}, \code{cex}, \code{lwd}, ...) go to the plotting
    functions.}
}
\value{\code{x}, invisibly.}
\seealso{\code{\link{korvat}}, \code{\link{dkorvat}}}
\examples{
fit <- korvat(iris[, 1:4], G = 2:3, max_iter = 30, seed = 1)
plot(fit)
plot(fit, what = "uncertainty", dimens = c("Petal.Length", "Petal.Width"))
plot(fit, what = "density", dimens = 3:4)
plot(fit, what = "selection")
plot(fit, what = "trace", col = "darkblue")
}
\keyword{hplot}
