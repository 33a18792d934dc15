\name{rivulet_lrt}
\alias{rivulet_lrt}
\title{Bootstrap Likelihood-Ratio Test of the Number of Clusters}
\description{
  Tests a fit with \eqn{k_0} clusters against one with more, \eqn{k_1},
  by the parametric bootstrap: data sets simulated from the fit with
  \eqn{k_0} clusters, every row with its own measurement variances, are
  fitted with both numbers of clusters, and the observed likelihood ratio
  is compared with the simulated ones.
}
\usage{
rivulet_lrt(fit0, fit1, B = 99L, \dots)
}
\arguments{
  \item{fit0, fit1}{fits of \code{\link{rivulet}} to the same data and
    variances, \code{fit1} with more clusters.}
  \item{B}{the number of simulated data sets.}
  \item{\dots}{further named arguments of \code{\link{rivulet}} for the
    fits of the simulated data (such as \code{nstart}, \code{init},
    \code{tol}); not the data, the variances, \code{k}, start values or
    \code{verbose}.}
}
\details{
  The statistic is \eqn{LR = 2 (\ell_1 - \ell_0)}{LR = 2 * (loglik1 -
  loglik0)}.  Each simulated data set has the rows of the data, each drawn
  from the mixture of \code{fit0} with the row's own measurement variances
  (its missing elements missing again; see \code{\link{simulate.rivulet}}),
  and is fitted by \code{\link{rivulet}} with its default starts (or those
  of \code{\dots}) with \eqn{k_0} and with \eqn{k_1} clusters.  The
  p-value is \eqn{(1 + \#\{LR_b \ge LR\}) / (1 + B)}{(1 + #{LR_b >= LR}) /
  (1 + B)} over the simulated sets whose fits succeeded, so it is never
  below \eqn{1 / (B + 1)}.  The usual asymptotic chi-squared distribution of
  the likelihood ratio does not hold for the number of mixture components;
  the bootstrap gives the distribution under the smaller fit instead.

  The simulated sets run through \pkg{future.apply} when it is installed,
  on the user's \code{future::plan()}, each with its own random number
  stream, as the fits of \code{\link{rivulet_select}} (which uses this test
  for \code{criterion = "lrt"}); the results are reproduced by
  \code{set.seed} under every plan.
}
\value{
  An object of class \code{"htest"} with the statistic \code{LR}, the
  number of simulated sets used (\code{parameter}), the \code{p.value},
  and also \code{replicates} (the simulated statistics, \code{NA} where a
  fit failed) and \code{failed} (their number).
}
\seealso{\code{\link{rivulet_select}}, \code{\link{simulate.rivulet}}}
\examples{
d <- noisy_profiles
set.seed(1)
f3 <- rivulet(d$x, d$var, k = 3, nstart = 1, verbose = FALSE)
f4 <- rivulet(d$x, d$var, k = 4, nstart = 1, verbose = FALSE)
rivulet_lrt(f3, f4, B = 19, nstart = 1)
}
\keyword{cluster}
\keyword{htest}
