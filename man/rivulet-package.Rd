\name{rivulet-package}
\alias{rivulet-package}
\docType{package}
\title{Clustering with Known Measurement Variances}
\description{
  Clusters the rows of a data matrix (genes in rows and conditions in
  columns, say) with a Gaussian mixture model in which every data element
  carries its own known measurement variance, as when each value is the mean
  of replicate measurements whose variance has been estimated.  In cluster
  \eqn{j} the value in column \eqn{k} of row \eqn{i} is normal with mean
  \eqn{\mu_{jk}}{mu[j, k]} and variance
  \eqn{\sigma^2_j + v_{ik}}{sigma2[j] + var[i, k]}: the cluster's own spread
  plus the measurement variance of the element.  Noisy measurements thus
  weigh less in the centres and in the memberships, and noisy rows do not
  form clusters of their own.
}
\details{
  The main functions are
  \describe{
    \item{\code{\link{rivulet}}}{fits the mixture for a given number of
      clusters; its result has \code{print}, \code{summary}, \code{fitted},
      \code{logLik}, \code{\link[=predict.rivulet]{predict}} and
      \code{\link[=plot.rivulet]{plot}} methods.}
    \item{\code{\link{rivulet_select}}}{fits over a range of cluster numbers
      and chooses one by the score.}
    \item{\code{\link{kestrel}}}{minimises a smooth function subject to
      bounds and linear and nonlinear equality and inequality constraints.}
  }
  \code{\link{noisy_profiles}} is a small simulated example.

  The variance parameters are fitted in every pass of the
  expectation-maximisation loop by \code{\link{kestrel}}, the package's
  sequential quadratic programming solver for nonlinear programs with bounds
  and general constraints, which R users can also call directly.
}
\seealso{\code{\link{rivulet}}, \code{\link{rivulet_select}}, \code{\link{kestrel}}}
\examples{
set.seed(1)
fit <- rivulet(noisy_profiles$x, noisy_profiles$var, k = 4, nstart = 1,
               verbose = FALSE)
summary(fit)
}
\keyword{package}
