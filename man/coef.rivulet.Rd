\name{coef.rivulet}
\alias{coef.rivulet}
\alias{residuals.rivulet}
\alias{as.data.frame.rivulet}
\alias{tidy.rivulet}
\alias{glance.rivulet}
\alias{augment.rivulet}
\alias{tidy.rivulet_select}
\alias{glance.rivulet_select}
\alias{augment.rivulet_select}
\title{The Parts of a Fit as Matrices and Data Frames}
\description{
  The cluster parameters, residuals and per-row classification of a fit
  returned by \code{\link{rivulet}}, and the \code{tidy}, \code{glance} and
  \code{augment} methods of the \pkg{generics} package (which \pkg{broom}
  uses), available when \pkg{generics} is installed.
}
\usage{
\method{coef}{rivulet}(object, what = c("all", "centers", "sigma2",
     "mixweight", "covariance"), \dots)
\method{residuals}{rivulet}(object, type = c("response", "standardized"), \dots)
\method{as.data.frame}{rivulet}(x, row.names = NULL, optional = FALSE, \dots)

\method{tidy}{rivulet}(x, \dots)
\method{glance}{rivulet}(x, \dots)
\method{augment}{rivulet}(x, data = NULL, newdata = NULL, \dots)
\method{tidy}{rivulet_select}(x, \dots)
\method{glance}{rivulet_select}(x, \dots)
\method{augment}{rivulet_select}(x, \dots)
}
\arguments{
  \item{object, x}{a fit returned by \code{\link{rivulet}} (or, for the
    \code{rivulet_select} methods, a selection by
    \code{\link{rivulet_select}}).}
  \item{what}{\code{coef}: \code{"all"} (the default), one row per cluster
    with its mixing weight, variance parameter and centre; or one of the
    parts alone: the centres, the variance parameters, the mixing weights,
    or the covariance matrices of the clusters (an array \code{p} x
    \code{p} x \code{k}; \code{sigma2} times the identity for this model).}
  \item{type}{\code{residuals}: \code{"response"}, the data less the
    centre of each row's cluster; \code{"standardized"}, divided by the
    standard deviation of each element in its cluster,
    \eqn{\sqrt{\sigma^2_j + v_{ik}}}{sqrt(sigma2[j] + var[i, k])}.}
  \item{row.names}{row names of the data frame; by default those of the
    data.}
  \item{optional}{not used.}
  \item{data}{\code{augment}: the data to add the columns to, one row per
    fitted row (by default the fitted data).}
  \item{newdata}{\code{augment}: new rows, classified by
    \code{\link{predict.rivulet}}, to which further arguments
    (\code{newvar}, \code{newse}) are passed.}
  \item{\dots}{further arguments (passed to \code{predict} by
    \code{augment} with \code{newdata}).}
}
\value{
  \code{coef}: a matrix with one row per cluster and the columns
  \code{mixweight}, \code{sigma2} and the centre's columns (a fit with
  full covariance matrices gives their diagonals, columns
  \code{var.<column>}, in place of \code{sigma2}); or the part asked for.

  \code{residuals}: a matrix of the shape of the data, \code{NA} at the
  missing elements.

  \code{as.data.frame}: one row per data row, with the columns
  \code{cluster} (a factor), \code{uncertainty} and \code{membership.1},
  \dots, \code{membership.k}.

  \code{tidy}: one row per cluster and data column: \code{cluster},
  \code{column}, \code{center}, \code{variance} (of the cluster in that
  column), \code{mixweight} and \code{size} (the rows assigned).  For a
  selection, its table, with a column \code{chosen}.

  \code{glance}: one row: \code{logLik}, \code{AIC}, \code{BIC},
  \code{ICL}, \code{score}, \code{k}, \code{df}, \code{n}, \code{passes},
  \code{converged} and \code{degenerate} (for a selection, of the chosen
  fit, after its \code{criterion}).

  \code{augment}: the data as a data frame with the columns
  \code{.cluster}, \code{.uncertainty} and \code{.membership.1}, \dots,
  \code{.membership.k}.
}
\seealso{\code{\link{rivulet}}, \code{\link{add_clusters}} to write the
  clusters onto a \code{SummarizedExperiment}.}
\examples{
set.seed(1)
fit <- rivulet(noisy_profiles$x, noisy_profiles$var, k = 4, nstart = 1,
               verbose = FALSE)
coef(fit)
head(residuals(fit, "standardized"))
head(as.data.frame(fit))
if (requireNamespace("generics", quietly = TRUE)) {
  head(generics::tidy(fit))
  generics::glance(fit)
  head(generics::augment(fit))
}
}
\keyword{cluster}
