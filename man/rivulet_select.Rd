\name{rivulet_select}
\alias{rivulet_select}
\alias{print.rivulet_select}
\alias{plot.rivulet_select}
\title{Choose the Number of Clusters}
\description{
  Fits the mixture for each of several numbers of clusters and chooses the
  one with the lowest score.
}
\usage{
rivulet_select(x, var = 0, k = 1:8, \dots)

\method{print}{rivulet_select}(x, digits = max(3L, getOption("digits") - 3L), \dots)
\method{plot}{rivulet_select}(x, xlab = "number of clusters k",
     ylab = "score (lower is better)", main = NULL, \dots)
}
\arguments{
  \item{x}{the data, as for \code{\link{rivulet}}; for the methods, a result
    of \code{rivulet_select}.}
  \item{var}{the measurement variances, as for \code{\link{rivulet}}.}
  \item{k}{the numbers of clusters to try: whole numbers between 1 and
    \code{nrow(x)}.  The default \code{1:8} (up to \code{nrow(x)} for
    fewer rows) covers the numbers of groups usually looked for in
    profiles and keeps the time to a few fits; when the chosen \code{k} is
    the largest tried, the print method says so, and a wider range is
    worth a try.}
  \item{\dots}{for \code{rivulet_select}, further named arguments to
    \code{\link{rivulet}} (not \code{centers} or \code{sigma2}, which
    depend on \code{k}), checked before the first fit; for the methods, further arguments to
    \code{\link{print}} or \code{\link{plot}}.}
  \item{digits}{the number of significant digits to print.}
  \item{xlab, ylab, main}{axis labels and title.}
}
\details{
  The score of a fit (see \code{\link{rivulet}}) is a Bayesian information
  criterion that also penalises poorly separated clusters; lower is better.
  With \code{verbose = TRUE} (the default of \code{\link{rivulet}}) a
  progress line is printed for every fit.
}
\value{
  An object of class \code{"rivulet_select"}, a list with
  \item{fits}{the fits, one per value of \code{k}, named by it.}
  \item{table}{a data frame with one row per value of \code{k}: the score,
    the log-likelihood, the number of parameters, the number of passes and
    whether the fit converged.}
  \item{k}{the chosen number of clusters, that of the lowest score.}
  \item{best}{the fit for the chosen \code{k}.}
  \item{call}{the matched call.}
  The \code{plot} method draws the score against \code{k} and marks the
  chosen value.
}
\seealso{\code{\link{rivulet}}}
\examples{
set.seed(3)
sel <- rivulet_select(noisy_profiles$x, noisy_profiles$var, k = 2:5,
                      nstart = 1, verbose = FALSE)
sel
plot(sel)
sel$best
}
\keyword{cluster}
