\name{Korvat-package}
\alias{Korvat-package}
\alias{Korvat}
\docType{package}
\title{Mixtures of Generalized Hyperbolic Distributions}
\description{
Model-based clustering and semi-supervised classification with finite mixtures
of generalized hyperbolic distributions, fitted by EM in native code.
}
\keyword{package}
