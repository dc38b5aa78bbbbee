\name{korvat}
\alias{korvat}
\title{Fit and Select Mixtures of Generalized Hyperbolic Distributions}
\description{
Fits finite mixtures of generalized hyperbolic distributions by EM for every
candidate model (each number of components \code{G}, each family, each number of
factors \code{q} for the factor-analyser family) from one or more starting
partitions, keeps the best start of each candidate, and selects one model by an
information criterion. Partially labelled data give semi-supervised
classification: labelled observations keep their component throughout.
}
\usage{
korvat(x, G = 1:5, family = "GH", q = 1, labels = NULL, power = 1,
       start = "kmeans", nstart = 5, nkeep = 2,
       criterion = c("BIC", "ICL", "AIC"), max_iter = 10000, tol = 1e-8,
       accelerate = TRUE, verbose = interactive(), seed = NULL, cores = 1,
       gaussian = FALSE, threads = 1, scale = TRUE)
}
\arguments{
  \item{x}{the data: a numeric matrix or data frame (observations in rows) or a
    numeric vector (one variable). Every value must be finite.}
  \item{G}{the numbers of mixture components to try: whole numbers \eqn{\ge 1}.
    There must be more observations than the largest \code{G}. With a
    user-supplied start, \code{G} defaults to the start's number of components.}
  \item{family}{the component families to try, any of \code{"GH"} (full-scale
    generalized hyperbolic), \code{"MS"} and \code{"MSr"} (multiple-scaled),
    \code{"FA"} (generalized hyperbolic factor analysers) and \code{"blended"};
    case is ignored. \code{"all"} means every family available in this build.
    A family asked for by name but not available in this build appears in the
    selection table as failed. For advanced use, a family object (see Details)
    or a list of them.}
  \item{q}{the numbers of latent factors to try for the \code{"FA"} family:
    whole numbers \eqn{\ge 1} and smaller than the number of variables. Ignored
    by the other families.}
  \item{labels}{\code{NULL}, or one entry per observation: \code{0} or \code{NA}
    for an unknown component, \code{1..G} for a known one (a factor is taken by
    its level codes, and the fit then names its components and classes by the
    levels). Every label must be at most the smallest \code{G} asked for.}
  \item{power}{the weight exponent, a whole number \eqn{\ge 0}: each weighted
    component density is raised to it before the posterior weights are formed
    (1 gives the ordinary EM algorithm).}
  \item{start}{how to start each candidate: one or more of \code{"kmeans"},
    \code{"hclust"} and \code{"random"} (see Starting values), or a partition
    (an integer vector or factor with values \code{1..G}, one per observation),
    or a parameter list as returned by \code{coef()} of a fit, or a list of such
    partitions and parameter lists.}
  \item{nstart}{the number of random starts of \code{\link[stats]{kmeans}} for
    \code{"kmeans"}, and the number of random partitions for \code{"random"}.}
  \item{nkeep}{a whole number \eqn{\ge 1}: when a candidate has more starts than
    \code{nkeep}, each start is first run for 10 EM iterations and only the
    \code{nkeep} with the largest log-likelihood are run on to the stopping
    rule (see Fitting and stopping); the others only when the kept ones give
    no converged fit (see Failed and degenerate candidates).}
  \item{criterion}{the criterion that selects the model: \code{"BIC"},
    \code{"ICL"} or \code{"AIC"} (case is ignored). All are on the deviance
    scale: smaller is better.}
  \item{max_iter}{the largest number of EM iterations of one fit (at most
    \eqn{10^7}), counting the short run and, with acceleration, every EM
    iteration an accelerated step uses.}
  \item{tol}{the relative tolerance of the stopping rule (see Fitting and
    stopping), a positive number.}
  \item{accelerate}{\code{TRUE} (the default) for accelerated EM (see Fitting
    and stopping), \code{FALSE} for plain EM.}
  \item{verbose}{\code{TRUE} shows the progress of every fit (family,
    \code{G}, \code{q}, start, iteration, log-likelihood) and the number of
    candidates done: through \pkg{progressr} when it is installed (see
    Progress), otherwise on one line of the message stream; \code{FALSE} is
    silent.}
  \item{seed}{\code{NULL} or a number (at most \code{.Machine$integer.max} in size,
    as for \code{\link{set.seed}}). With a number the starting partitions
    are drawn from the random generator seeded with it, so a call is
    reproducible, and the caller's random generator state is put back
    afterwards. With \code{NULL} the starts use (and advance) the caller's
    random numbers.}
  \item{cores}{a shorthand for local workers: with \code{cores > 1} the candidates
    are fitted by that many forked processes (\code{\link[parallel]{mclapply}};
    not on Windows, where they run one after another), whatever
    \code{future::plan()} says. With \code{cores = 1} (the default) the
    candidates are fitted under the current \code{\link[future]{plan}} (see
    Parallel fitting). The result is identical in every case.}
  \item{gaussian}{\code{TRUE} adds reference rows to the selection table:
    full-covariance Gaussian mixtures (model \code{"VVV"} of the \pkg{mclust}
    package, from its hierarchical start) for every \code{G}, on the same
    deviance scale (mclust's own BIC has the opposite sign). They show whether
    skewness and heavy tails pay for their parameters; they are never selected
    (column \code{reference}; status \code{"fitted"}, or \code{"failed"} with
    the reason).
    Needs \pkg{mclust}; without it a message says so and no rows are added. Not
    fitted when labels are given.}
  \item{threads}{the number of threads (1 to 1024) on which each fit of the
    \code{"GH"}, \code{"FA"}, \code{"MS"}, \code{"MSr"} and \code{"blended"}
    families runs its per-observation work (densities, Bessel triples, latent
    moments, rotated coordinates, quadratic forms, the E-step normalisation and the
    weighted sums). Sums over
    observations keep their order, so the result is the same bit for bit for
    every number of threads. Each worker of \code{cores} or of the future plan
    runs its fits on this many threads; no OpenMP setting of the session is
    changed.}
  \item{scale}{\code{TRUE} (the default) fits the data centred by their column
    means and divided by one power of two \eqn{s} (see Units) and reports the
    model in the data's units; \code{FALSE} fits the data as given.}
}
\details{
\strong{Candidates.} A candidate model is one family with one \code{G} (and for
\code{"FA"} one \code{q}). Each candidate is fitted from every start (when
there are more than \code{nkeep} starts, from the \code{nkeep} best after a
short run of 10 iterations); the start with the largest final log-likelihood
is kept and named in the selection table. The log-likelihood is the
mixture log-likelihood of all observations, labelled or not.

\strong{Starting values.} Starts are partitions of the observations into
\code{G} groups, drawn once for each \code{G} and shared by all families and
\code{q}:
\itemize{
  \item \code{"kmeans"}: \code{stats::kmeans(x, G, nstart = nstart)} on the
    data centred and divided by \eqn{s} (see Units; also with
    \code{scale = FALSE}, as a partition does not depend on the units; the
    columns are not standardised one by one);
  \item \code{"hclust"}: Ward's hierarchical clustering,
    \code{stats::hclust(dist(x), method = "ward.D2")} cut into \code{G} groups;
  \item \code{"random"}: \code{nstart} uniform random partitions in which every
    group has at least one observation.
}
With more than 10 000 observations both run on a uniform random subsample of
10 000 observations (drawn under the same seeds as the rest), and every
observation joins the group whose centre (its k-means centre, or its mean over
the subsample) is nearest in Euclidean distance; the Ward start then needs
memory for the pairwise distances of the subsample only, and neither start
costs more than a pass over the data per group.
The partitions of one \code{G} depend only on \code{seed} and \code{G}, not on the
other values of \code{G} fitted in the same call. With \code{labels}, the groups
of each partition are first renumbered to agree best with the known labels
(greedy matching on their cross table) and then every labelled observation is
put in the group of its label. From a partition, each family computes its
parameters by moments of the groups (see Starting values by family). A
parameter list given as \code{start} must have the family's layout (as returned
by \code{coef()} of a fit of the same family, \code{G} and \code{q}): its entries
are checked against the names and shapes of the family's own start values for the
data before any fit (all entries finite, proportions non-negative and summing to
1), and then used as they are.

\strong{Units.} With \code{scale = TRUE} every built-in family is fitted to
\eqn{y = (x - c)/s}, where \eqn{c} holds the column means and
\eqn{s = 2^k} with \eqn{k} the whole number nearest to
\eqn{\log_2 \sqrt{\bar v}}, \eqn{\bar v} the mean of the column variances
(divisor \eqn{n}). The fitted data then have a mean column variance between 1/2
and 2 whatever the units of \code{x}, and dividing by a power of two is exact.
The parameters are mapped back to the data's units (\eqn{x = s y + c}): a
location \eqn{\mu \to s\mu + c} (for the multiple-scaled and blended
families, whose location lives in rotated coordinates, \eqn{s\mu + \Gamma c}),
skewness \eqn{\alpha \to s\alpha}, loadings \eqn{L \to sL}, scale
matrices, error variances and per-dimension scales times \eqn{s^2};
orientations \eqn{\Gamma}, \eqn{(\omega, \lambda)} and blending weights
do not change. The log-likelihood and its trace are those of the data's units,
the fitted ones less \eqn{np\log s}, and so are the criteria; the posterior
probabilities do not depend on the units. A change of units
\eqn{x \to ax + b} therefore gives the same classification and a
log-likelihood lower by \eqn{np\log a}. \code{predict()} and
\code{dkorvat()} take new data to the fitted units in the same way. A
family object without a \code{rescale} entry is fitted on the data as given.
The floors of the fit (\eqn{10^{-5}} on the GH scale diagonal, the FA error
variances and the MS and blended per-dimension scales) apply in the fitted
units: a variable whose spread is below about \eqn{0.003\,s} cannot be
resolved, so put variables of very different spreads on comparable scales
first.

\strong{Parallel fitting.} The candidates (one per family, \code{G} and
\code{q}, each with all its starts) are independent fits. With \code{cores = 1}
they run under the plan set by \code{future::plan()}: one after another under
\code{plan(sequential)} (the default), otherwise through
\code{future.apply::future_lapply} on the plan's workers, for instance
\code{plan(multisession, workers = 4)} on this machine,
\code{plan(cluster, workers = c("host1", "host2"))} on other hosts (each needs
this package installed) or a batch scheduler through a future backend. The
starting partitions are drawn in the calling process and no fit draws a random
number, so every plan gives the same result bit for bit. The data travel to
each worker once; a worker that cannot run its share (no package, a lost
connection) makes its candidates fail with the reason \code{"worker error: ..."}.

\strong{Fitting and stopping.} Each fit runs the family's native EM in short
chunks, each continued from the parameters the last one returned; a fit
continued this way follows one long run of the family's iteration exactly
(including the alternation of the orientation updates of the multiple-scaled
and blended families). With \eqn{\ell_t}{l_t} the log-likelihood after
iteration \eqn{t}, a fit stops when
\itemize{
  \item over a window (10 iterations of plain EM, 90 accelerated steps) the
    log-likelihood changed by less than \code{tol} \eqn{|\ell|}{|l|} per
    iteration, or
  \item three successive values project, with the rate \eqn{a = (\ell_2 -
    \ell_1)/(\ell_1 - \ell_0)}{a = (l2 - l1)/(l1 - l0)} in \eqn{[0, 1)}, a limit
    less than \code{tol} \eqn{|\ell|}{|l|} above the middle one,
    \eqn{(\ell_2 - \ell_1)/(1 - a) <} \code{tol} \eqn{|\ell_2|}{|l2|}, at
    three successive checks.
}
Its \code{status} is then \code{"converged"}, unless some parameter still moves
by more than \eqn{10\sqrt{tol}}{10 sqrt(tol)} of its size (at least 1) per EM
iteration, measured in the coordinates below: then it is \code{"stalled"} and
the selection table's \code{reason} names the component and the parameter. Near
a regular maximum the log-likelihood changes with the square of a parameter's
displacement, so a parameter moving that fast while the log-likelihood hardly
changes lies on a ridge of nearly equal likelihood (for example a GIG index and
concentration drifting together, or a scale matrix shrinking); there the
estimate is fixed by the stopping rule rather than by a maximum. A fit that
reaches \code{max_iter} is \code{"iteration limit"}, and one whose EM step breaks
down is \code{"failed"}. \code{converged} is \code{TRUE} only for
\code{"converged"}; one warning per call counts the candidates that did not
converge.

With \code{accelerate = TRUE} the EM map \eqn{F} (one iteration; two for the
families whose iteration alternates) is extrapolated. Each run of extrapolated
steps starts with a squared extrapolation cycle: from \eqn{\theta_0},
\eqn{\theta_1 = F(\theta_0)}, \eqn{\theta_2 = F(\theta_1)}, \eqn{r = \theta_1 -
\theta_0}, \eqn{v = \theta_2 - 2\theta_1 + \theta_0}, \eqn{a = -|r|/|v|} bounded to
\eqn{[-a_{max}, -1]}{[-amax, -1]} and the extrapolated \eqn{\theta' = \theta_0 -
2ar + a^2v}, followed by one stabilising EM step \eqn{F(\theta')}, kept only when
its log-likelihood is at least that of the plain step \eqn{\theta_2}; otherwise
the step half way back to \eqn{a = -1} is tried once, and then the plain step is
taken (\eqn{a_{max}}{amax} starts at 1, grows fourfold after a kept step at the
bound and shrinks fourfold after a refused one). The points met and their EM
residuals \eqn{f_j = F(x_j) - x_j} then drive Anderson mixing: the next point is
\eqn{x' = x_k + f_k - (\Delta X + \Delta F)g}{x' = x_k + f_k - (dX + dF) g}, with
\eqn{\Delta X}{dX} and \eqn{\Delta F}{dF} the differences of the last (at most 8)
points and residuals and \eqn{g} the least-squares solution of \eqn{\Delta F g
\approx f_k}{dF g = f_k}; \eqn{F(x')} is kept only when its log-likelihood
exceeds that of the fit so far by at least half the gain of the plain EM step
that started the run of steps, otherwise the fit stays where it is. After two
refusals in a row, or 40 points, a new cycle starts. Should a plain EM step break
down at a point an extrapolation led to, the fit goes back one kept step and
continues with plain EM; should plain EM break down on the way from there, it
goes back one kept step more, over at most the last 8. The parameter vectors are taken in unconstrained
coordinates, so that every extrapolated point is a valid model: log-Cholesky
factors of scale matrices, logarithms of concentrations, scales and error
variances, log-ratios of the proportions and of the blending weights,
orientations through the Cayley transform of a skew-symmetric matrix about the
orientation where the run of steps started, and the other entries as they are
(the factor-analyser scale matrix follows from its loadings and error
variances). The log-likelihood never falls from one kept step to the next when
the family's own EM step does not fall.

Pressing Ctrl-C (a user interrupt) during a fit ends the native iteration at the
next check, between iterations, and \code{korvat()} signals a condition of
class \code{"interrupt"} that \code{tryCatch(..., interrupt = )} can take.

\strong{Progress.} With \code{verbose = TRUE} and \pkg{progressr} installed, the
fits run under \code{progressr::with_progress()}: with the handlers chosen by
\code{progressr::handlers()}, or, when none were chosen, one line on the message
stream, \code{[k/n]} (candidates done of all) followed by the running fit's
family, \code{G}, \code{q}, start, iteration and log-likelihood, redrawn at most
every half second and cleared at the end. Each candidate is one step of the
progressor; the text of the running fit is its message. Under a future plan
(\code{cores = 1}) the updates come from the workers and \pkg{progressr} relays
them; forked workers (\code{cores > 1}) show no progress. Without
\pkg{progressr} the text is one redrawn line on the message stream. Nothing is
printed from native code, and \code{verbose = FALSE} shows and signals nothing.

\strong{Criteria.} With \eqn{\ell}{l} the log-likelihood, \eqn{k} the number of
free parameters and \eqn{n} the number of observations:
\deqn{BIC = -2\ell + k\log n, \qquad AIC = -2\ell + 2k,}{BIC = -2 l + k log(n),  AIC = -2 l + 2 k,}
\deqn{ICL = BIC - 2\sum_i \log z_{i c(i)},}{ICL = BIC - 2 sum_i log z[i, c(i)],}
where \eqn{c(i)} is the component of largest posterior probability of
observation \eqn{i}. Smaller is better for all three; \code{BIC} and \code{AIC}
agree with \code{stats::BIC()} and \code{stats::AIC()} of \code{logLik(fit)}.
The numbers of free parameters \eqn{k} are listed below for each family.
The criterion selects among the converged and stalled candidates; a candidate
at the iteration limit is no maximum (its likelihood is often still climbing
towards a collapse) and is selected only when no candidate stopped by the rule.

\strong{Failed and degenerate candidates.} A start or a candidate that breaks
down does not stop the call, and is never selected. A candidate has status
\code{"failed"} when none of its starts gives a usable fit; the reason is
recorded in the selection table: an error while computing the start values,
unusable start values (wrong sizes, non-finite entries), a numerical failure
(the EM driver stopped because a parameter or the log-likelihood was not
finite: the reason names the iteration and the likely cause, for instance
\code{"numerical failure at iteration 37: component 2 has a singular scale
matrix"}; a failure at the first iteration is called a degenerate start), a
native allocation failure (\code{"out of memory"}), or non-finite posterior
probabilities. A candidate has status \code{"degenerate"} when it has more
free parameters than observations, or when a component of its best fit has
collapsed: a mixing proportion below \eqn{1/n}, a scale matrix whose smallest
eigenvalue is at most \eqn{10^{-10}} times its largest, or a floored scale
(GH scale diagonal, FA error variance, MS or blended per-dimension scale) at
the floor of \eqn{10^{-5}} in the fitted units while the component's
variance along it is below \eqn{10^{-4}}: the variance of
\eqn{Cov[X] = E[W]\Sigma + Var[W]\alpha\alpha'} along the variable (GH) or the
rotated coordinate (MS, blended) the scale belongs to, and for FA the smallest
variance of \eqn{Cov[X]} over all directions. A scale at the floor whose
component keeps its spread through a large \eqn{E[W]} (near the
variance-gamma limit) or through its skewness is not a collapse, and neither
is an FA error variance at the floor (a Heywood case: the variable is
explained by the factors alone, \eqn{\Lambda\Lambda' + \Psi} stays
regular) unless \eqn{Cov[X]} itself becomes singular. A component has also
collapsed when a mixing variable's concentration has gone to 0
(\eqn{\omega \le 10^{-8}}) with an index \eqn{\lambda \le d/2} (\eqn{d = 1}
for a rotated coordinate of MS and blended, \eqn{d = p} for the GH law of GH,
FA and the blended GH part): its density is then unbounded at its location. A
collapsed fit's likelihood
grows without bound and says nothing about the data; its row keeps its
log-likelihood and criteria for inspection. A fit one of whose components has
stayed collapsed (by the tests above that need no posterior probabilities)
over 200 iterations, looked at every 100, is ended there. Among the starts of
one candidate a converged fit is preferred to one that is not (stalled or at the
iteration limit: not a maximum, and often a climb towards such a collapse),
which is preferred to a degenerate one, and then the larger log-likelihood;
when no kept start (see \code{nkeep}) has given a converged fit, the other
starts are run on, best first, until one does; after them, when \code{start} is left at its default and the model
has no more free parameters than observations, starts of other methods (see
Starting values): Ward's clustering of at most 2000
of the observations (the others joined to the nearest centre) and two random
partitions, drawn from a stream of their own for the seed and \code{G}. The
selection table's \code{starts} counts the starts tried. A warning says how
many candidates failed or are degenerate; when none is usable an error of
class \code{"korvat_no_model"} lists the reasons (with a hint when the data
explain them: constant or linearly dependent columns, fewer observations than
variables, spreads a single scale cannot bring together), and carries the
selection table as its element \code{selection}. \code{nstart} is at most
1000.

\strong{Starting values by family.} In every family the mixing proportions
start as the group proportions, \eqn{m_g} and \eqn{S_g} are the mean and the
covariance (divided by the group size) of group \eqn{g}, a covariance that is
not positive definite gets \eqn{10^{-3}} times the mean variance of the data
added to its diagonal, the skewness starts at 0, and every concentration
\eqn{\omega} at 1.
\describe{
  \item{\code{"GH"}}{location \eqn{m_g}, scale \eqn{S_g}, index
    \eqn{\lambda = -0.5} (a normal inverse Gaussian start). Free parameters:
    \eqn{G - 1 + G(2p + p(p+1)/2 + 2)}. Component entries \code{mu},
    \code{alpha}, \code{sigma}, \code{omega}, \code{lambda}.}
  \item{\code{"MS"}, \code{"MSr"}}{orientation \eqn{\Gamma_g} from the
    eigenvectors of \eqn{S_g} (rows, largest eigenvalue first, signs making the
    diagonal non-negative), location \eqn{\Gamma_g m_g} in rotated coordinates,
    per-dimension indices \eqn{\lambda_j = -0.5} (MS) or \eqn{1} (MSr, the
    family's lower bound), scales \eqn{\phi_j} chosen so that each rotated
    coordinate starts with the eigenvalue of \eqn{S_g} as its variance. Free
    parameters: \eqn{G - 1 + G(5p + p(p-1)/2)}. Component entries \code{mu},
    \code{alpha}, \code{phi}, \code{gamma}, \code{omega}, \code{lambda}
    (the last two of length \eqn{p}).}
  \item{\code{"FA"}}{as GH, with loadings \eqn{L_g = V_q
    \mathrm{diag}(\max(d_k - s^2, 0)^{1/2})} from the \eqn{q} leading
    eigenpairs \eqn{(d_k, V_q)} of \eqn{S_g} (\eqn{s^2} the mean of the other
    eigenvalues), error variances \eqn{\psi_g} the diagonal of \eqn{S_g - L_g
    L_g'} (kept at or above \eqn{10^{-3}} times the variable's variance and above \eqn{10^{-8}}) and
    scale \eqn{L_g L_g' + \mathrm{diag}(\psi_g)}. Free parameters:
    \eqn{G - 1 + G(3p + 2 + pq - q(q-1)/2)} (loadings up to rotation).
    Component entries \code{mu}, \code{alpha}, \code{sigma}, \code{omega},
    \code{lambda}, \code{loadings}, \code{psi}.}
  \item{\code{"blended"}}{the MS start with \eqn{\lambda_j = -0.5}, plus the
    GH part's \eqn{\omega_{gh} = 1}, \eqn{\lambda_{gh} = -0.5} and blending
    weights \eqn{(0.5, 0.5)}. Free parameters: \eqn{G - 1 + G(5p + p(p-1)/2 +
    3)}. Component entries: the MS entries and \code{omega_gh},
    \code{lambda_gh}, \code{blend}.}
}

\strong{Family objects.} Each family is an internal list with the functions
\code{start(x, z, q)} (parameters from an \eqn{n \times G} 0/1 membership
matrix), \code{fit(x, params, labels, power, max_iter, tol)} (the native EM
driver), \code{npar(p, G, q)} and \code{posterior(x, params)}, and a
\code{name}. A list of that shape can be passed as \code{family} to fit a model
of one's own through the same selection machinery. Optional entries:
\code{rescale(params, center, s)} (the parameters of \eqn{x = s y + c} from
those of \eqn{y}; with it the family is fitted in the fitted units),
\code{scales(params)} (per component a list of \code{eigen}, the eigenvalues
of the scale matrix, \code{floored}, the floored scales, and optionally
\code{variance}, the component's variance along each floored scale, and
\code{spiked}, what of the component has an unbounded density, for the
degeneracy test) and \code{logdensity(x, params)}.
}
\value{
An object of class \code{"korvat"}, a list with
  \item{call}{the matched call.}
  \item{family, G, q}{the selected model (\code{q} is \code{NA} for families
    without factors).}
  \item{n, p}{the numbers of observations and variables.}
  \item{parameters}{the fitted parameters: \code{pi} and \code{comp}, a list of
    \code{G} named lists, one per component, with the family's entries (see
    Starting values by family), named by variable (by rotated axis
    \code{Y1..Yp} for the multiple-scaled and blended families, whose
    \code{gamma} maps the data to these axes, \eqn{y = \Gamma x}); and, in the
    data's coordinates, \code{mean} and \code{cov} (\eqn{E[X]} and
    \eqn{Cov[X]} of each component, \eqn{p \times G} and \eqn{p \times p
    \times G}), \code{location} and \code{skewness} (\eqn{\mu} and
    \eqn{\alpha}, rotated back by \eqn{\Gamma'} where the family rotates).
    Components are named \code{C1..CG}, or by the levels of factor labels.}
  \item{pi}{the mixing proportions.}
  \item{z}{the \eqn{n \times G} matrix of posterior membership probabilities;
    labelled observations have the one-hot row of their label.}
  \item{classification}{the component of largest posterior probability (a
    factor with the label levels when the labels were a factor).}
  \item{uncertainty}{one minus the largest posterior probability.}
  \item{loglik, trace, trace_iterations}{the final log-likelihood, the
    log-likelihood after each plain EM iteration or accelerated step, and the
    number of EM iterations run at each entry of \code{trace}.}
  \item{iterations}{the number of EM iterations.}
  \item{status}{\code{"converged"}, \code{"stalled"} or \code{"iteration
    limit"} (see Fitting and stopping).}
  \item{converged}{\code{TRUE} when \code{status} is \code{"converged"}.}
  \item{npar}{the number of free parameters.}
  \item{BIC, ICL, AIC}{the criteria (smaller is better).}
  \item{criterion}{the criterion used for the selection.}
  \item{start}{the start that gave the selected fit (for example
    \code{"kmeans"}, \code{"random 2"}, \code{"user 1"}).}
  \item{selection}{a data frame with one row per candidate: \code{family},
    \code{G}, \code{q}, \code{npar}, \code{loglik}, \code{BIC}, \code{ICL},
    \code{AIC}, \code{iterations}, \code{converged}, \code{start} (the best
    start), \code{starts} and \code{failed_starts} (numbers of starts tried and
    failed), \code{status} (\code{"converged"}, \code{"stalled"} or
    \code{"iteration limit"} for a usable fit, \code{"failed"} or
    \code{"degenerate"}), \code{reason} (why it failed or is degenerate, or
    which parameter still moves in a stalled fit) and \code{selected}; with \code{gaussian = TRUE} also
    \code{reference} (\code{TRUE} for the Gaussian rows).}
  \item{labels}{the labels as integers (0 = unknown), or \code{NULL}.}
  \item{label_levels}{the levels of factor labels, or \code{NULL}.}
  \item{power}{the weight exponent.}
  \item{data}{the data as a numeric matrix.}
  \item{family_object}{\code{NULL} for the built-in families (they are found
    by name); a family object passed as \code{family} travels here.}
  \item{units}{the fitted units, \code{list(center, scale)} (\eqn{c} and
    \eqn{s}; zero and 1 with \code{scale = FALSE}).}
  \item{fitted_parameters}{the parameters in the fitted units, in the family's
    native layout.}
}
\seealso{
\code{\link{summary.korvat}}, \code{\link{plot.korvat}},
\code{\link{predict.korvat}}, \code{\link{dkorvat}},
\code{\link{simulate.korvat}}, \code{\link{logLik.korvat}}, \code{\link{ari}};
the vignette \code{vignette("korvat", package = "Korvat")}.
}
\examples{
x <- iris[, 1:4]
fit <- korvat(x, G = 2:3, max_iter = 30, seed = 1)
fit
fit$selection[, c("G", "loglik", "BIC", "status")]
table(fit$classification, iris$Species)
ari(fit$classification, iris$Species)

# semi-supervised: five labelled flowers of each species
lab <- integer(150)
lab[c(1:5, 51:55, 101:105)] <- rep(1:3, each = 5)
semi <- korvat(x, G = 3, labels = lab, max_iter = 30, seed = 1)
table(semi$classification, iris$Species)
}
\keyword{cluster}
\keyword{multivariate}
