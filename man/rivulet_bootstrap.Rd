\name{rivulet_bootstrap}
\alias{rivulet_bootstrap}
\alias{confint.rivulet}
\alias{confint.rivulet_bootstrap}
\alias{summary.rivulet_bootstrap}
\alias{print.rivulet_bootstrap}
\alias{print.summary.rivulet_bootstrap}
\alias{plot.rivulet_bootstrap}
\title{How Sure a Fit Is: Bootstrap Standard Errors and Intervals}
\description{
  Refits the rows resampled with replacement (each with its measurement
  variances) and gives standard errors and percentile intervals of the
  centres, the variance parameters and the mixing weights of a fit.
}
\usage{
rivulet_bootstrap(fit, B = 99L, \dots)

\method{confint}{rivulet}(object, parm, level = 0.95, B = 99L, \dots)
\method{confint}{rivulet_bootstrap}(object, parm, level = 0.95, \dots)
\method{summary}{rivulet_bootstrap}(object, level = 0.95, \dots)
\method{print}{summary.rivulet_bootstrap}(x, digits = max(3L, getOption("digits") - 3L), \dots)
\method{print}{rivulet_bootstrap}(x, \dots)
\method{plot}{rivulet_bootstrap}(x, level = 0.95, which = NULL, col = "firebrick",
     xlab = "", ylab = "centre", main = NULL, \dots)
}
\arguments{
  \item{fit, object}{a fit returned by \code{\link{rivulet}}; for the
    methods, a result of \code{rivulet_bootstrap} (for \code{confint}, also
    a fit, which is then bootstrapped first).}
  \item{B}{the number of resamples.}
  \item{\dots}{for \code{rivulet_bootstrap} and \code{confint} of a fit,
    further named arguments of \code{\link{rivulet}} for the refits (such
    as \code{maxit}); not the data, the variances, \code{k}, start values or
    \code{verbose}.  For the plot method, graphical parameters.}
  \item{parm}{the parameters: \code{"centers"}, \code{"sigma2"},
    \code{"mixweight"} or single ones by their names in
    \code{rownames(confint(object))} (such as \code{"sigma2[2]"}); by
    default all.}
  \item{level}{the confidence level.}
  \item{x}{a result of \code{rivulet_bootstrap} or of its
    \code{summary}.}
  \item{digits}{the number of significant digits to print.}
  \item{which}{the clusters to draw; by default all.}
  \item{col, xlab, ylab, main}{the colour of the centres and their
    intervals, axis labels and the title of every panel.}
}
\details{
  Every resample draws \eqn{n} rows with replacement, with their
  measurement variances, and is fitted by \code{\link{rivulet}} from the
  parameters of \code{fit}, so that it finds the same clusters when the
  data hold them.  Its labels are matched to those of \code{fit}: the rows
  of the data are classified by the resampled fit and cross-tabulated
  against the clusters of \code{fit}, and the assignment of clusters of
  most agreement is taken (the Hungarian method).  The standard errors are
  the standard deviations over the resamples and the intervals their
  percentiles.  The resamples run through \pkg{future.apply} when it is
  installed, on the user's \code{future::plan()}, each with its own random
  number stream (see \code{\link{rivulet_select}}), and are reproduced by
  \code{set.seed} under every plan.

  The plot method draws one panel per cluster: its centre across the
  columns, with the interval of every element as a bar.
}
\value{
  \code{rivulet_bootstrap} returns an object of class
  \code{"rivulet_bootstrap"}: a list with the \code{fit}, \code{B}, the
  resampled \code{centers} (k x p x B), \code{sigma2} and \code{mixweight}
  (k x B) with their labels matched, and the number of resamples whose
  labels were reordered (\code{relabelled}) or whose fits did not converge
  (\code{unconverged}).  \code{confint} returns a matrix with one row per
  parameter and the lower and upper limits; \code{summary} a data frame of
  the estimate, the standard error and the limits of every parameter.
}
\seealso{\code{\link{rivulet}}, \code{\link{rivulet_lrt}}}
\examples{
set.seed(1)
fit <- rivulet(noisy_profiles$x, noisy_profiles$var, k = 4, nstart = 1,
               verbose = FALSE)
b <- rivulet_bootstrap(fit, B = 19)
summary(b)
confint(b, "sigma2")
plot(b)
}
\keyword{cluster}
