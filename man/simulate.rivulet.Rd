\name{simulate.rivulet}
\alias{simulate.rivulet}
\title{Simulate Data from a Fit}
\description{
  Draws data sets of the fitted size from the mixture of a fit, every row
  with its own measurement variances.
}
\usage{
\method{simulate}{rivulet}(object, nsim = 1, seed = NULL, var = object$var, \dots)
}
\arguments{
  \item{object}{a fit returned by \code{\link{rivulet}}.}
  \item{nsim}{the number of data sets.}
  \item{seed}{\code{NULL}, or a seed for \code{\link{set.seed}}; the
    session's generator is then left as it was.}
  \item{var}{the measurement variances of the rows, in any form that
    \code{\link{rivulet}} takes for the fitted rows; by default those of
    the fit.  \code{Inf} marks a missing element.}
  \item{\dots}{not used.}
}
\details{
  The cluster \eqn{j} of every row is drawn from the mixing weights, and the
  row from the normal distribution with mean \code{centers[j, ]} and
  covariance \eqn{\sigma^2_j I + \mathrm{diag}(v_i)}{sigma2[j] * I +
  diag(var[i, ])} (with a covariance matrix per cluster in the fit, its
  \code{covariance[, , j]} in place of \eqn{\sigma^2_j I}{sigma2[j] * I}).
  Elements with infinite variance are \code{NA}.
}
\value{
  For \code{nsim = 1} a matrix of the fitted shape with the drawn clusters
  as attribute \code{"cluster"}; otherwise a list of such matrices.  The
  attribute \code{"seed"} holds the generator's state before the draws (or
  the seed given), as for \code{\link[stats]{simulate}}.
}
\seealso{\code{\link{rivulet_lrt}}}
\examples{
fit <- rivulet(noisy_profiles$x, noisy_profiles$var, k = 4, nstart = 1,
               verbose = FALSE)
y <- simulate(fit, seed = 1)
table(attr(y, "cluster"))
}
\keyword{cluster}
