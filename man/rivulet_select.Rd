\name{rivulet_select}
\alias{rivulet_select}
\alias{print.rivulet_select}
\alias{plot.rivulet_select}
\alias{summary.rivulet_select}
\alias{predict.rivulet_select}
\alias{logLik.rivulet_select}
\alias{fitted.rivulet_select}
\alias{nobs.rivulet_select}
\title{Choose the Number of Clusters}
\description{
  Fits the mixture for each of several numbers of clusters and chooses the
  one with the lowest value of a criterion: the fit's score, BIC or ICL.
  Fits that are degenerate (clusters shrunk onto single rows, or emptied)
  are marked and not chosen.
}
\usage{
rivulet_select(x, var = 0, k, criterion = c("score", "BIC", "ICL"), \dots,
               model = "VII")

\method{print}{rivulet_select}(x, digits = max(3L, getOption("digits") - 3L), \dots)
\method{plot}{rivulet_select}(x, what = c("criterion", "profiles"), criterion = NULL,
     xlab = "number of clusters k", ylab = NULL, main = NULL, \dots)
\method{summary}{rivulet_select}(object, \dots)
\method{predict}{rivulet_select}(object, \dots)
\method{logLik}{rivulet_select}(object, \dots)
\method{fitted}{rivulet_select}(object, \dots)
\method{nobs}{rivulet_select}(object, \dots)
}
\arguments{
  \item{x}{the data, as for \code{\link{rivulet}} (a SummarizedExperiment
    or an ExpressionSet with \code{assay}, \code{var_assay} or
    \code{se_assay} among the further arguments is read once, before the
    fits); for the methods, a result of \code{rivulet_select}.}
  \item{var}{the measurement variances, as for \code{\link{rivulet}}.}
  \item{k}{the numbers of clusters to try: whole numbers between 1 and
    \code{nrow(x)}.  The default is \code{1:8}, stopped at the number of
    distinct rows of \code{x} for data with fewer; it covers the numbers of
    groups usually looked for in profiles and keeps the time to a few fits.
    When the chosen \code{k} is the largest tried, the print method says
    so, and a wider range is worth a try.}
  \item{model}{the models to compare (see \code{\link{rivulet}}): every
    \code{k} is fitted with each.  With several models the criterion is
    \code{"BIC"} unless one is given (the scores of the models that run
    the variance step and of the full models are not on one scale), the
    table gains a column \code{model}, \code{print} shows the criterion as
    a \code{k} x model table, and \code{plot} draws one line per model.}
  \item{criterion}{the criterion that chooses \code{k} (lower is better):
    \code{"score"} (the default), \code{"BIC"} or \code{"ICL"}; see
    Details.  For the \code{plot} method, the criterion drawn (by default
    the one that chose).}
  \item{\dots}{for \code{rivulet_select}, further named arguments to
    \code{\link{rivulet}} (not \code{centers} or \code{sigma2}, nor a
    partition or membership matrix as \code{start}, which depend on
    \code{k}; a tree from \code{\link[stats]{hclust}} may be given),
    checked before the first fit; for the methods, further arguments to
    \code{\link{print}}, \code{\link{plot}} (for \code{what = "profiles"}
    those of \code{\link{plot.rivulet}}) or the methods of the chosen fit,
    such as \code{newdata} and \code{newvar} of
    \code{\link{predict.rivulet}}.}
  \item{digits}{the number of significant digits to print.}
  \item{what}{what the \code{plot} method draws: \code{"criterion"}, the
    criterion against \code{k} with the chosen \code{k} marked (degenerate
    fits drawn as crosses), or \code{"profiles"}, the cluster profiles of
    the chosen fit.}
  \item{xlab, ylab, main}{axis labels and title.}
  \item{object}{a result of \code{rivulet_select}.}
}
\details{
  \strong{Criteria.}  All three are on the scale \dQuote{lower is better},
  with \eqn{n} the number of rows, \eqn{p} the number of columns and
  \eqn{d = k (p + 2) - 1}{d = k * (p + 2) - 1} the number of free
  parameters (centres, variance parameters, mixing weights):
  \describe{
    \item{BIC}{\eqn{-2 \ell + d \log n}{-2 * loglik + d * log(n)}, with
      \eqn{\ell}{loglik} the log-likelihood of the fit; it is
      \code{\link{BIC}} of the fit.}
    \item{ICL}{BIC plus \eqn{2 \sum_i -\log z_{i c(i)}}{2 * sum_i
      -log(z[i, c(i)])}, twice the entropy of the hard classification, with
      \eqn{z} the memberships of the fit and \eqn{c(i)} the cluster of row
      \eqn{i}: it penalises clusters that overlap.}
    \item{score}{the score of the fit (see \code{\link{rivulet}}),
      \eqn{2 Q + d \log n}{2 * Q + d * log(n)} with \eqn{Q} the minimised
      objective of the last pass.  It is exactly
      \deqn{BIC - 2 \sum_{i,j} z_{ij} \log z^*_{ij},}{BIC - 2 * sum(z * log(z*)),}
      where \eqn{z} are the memberships of the fit (those of the last pass,
      from which its parameters were computed) and \eqn{z^*}{z*} the
      memberships at the final parameters (those that
      \code{\link[=predict.rivulet]{predict}} gives).  The sum is the
      entropy of \eqn{z} plus its Kullback-Leibler divergence from
      \eqn{z^*}{z*}, which is never negative and vanishes as the fit
      converges: the score is never below BIC plus twice the (soft)
      entropy of the memberships, \eqn{-2 \sum z \log z}{-2 * sum(z *
      log(z))}, and equal to it once the memberships have settled.  Like
      ICL it penalises poorly separated clusters, with the memberships in
      place of the hard classification.}
  }

  \strong{Degenerate fits.}  With small measurement variances the
  likelihood grows without bound as a cluster shrinks onto one row, and a
  criterion may then prefer fits with many such clusters.  A fit is marked
  as degenerate when a cluster's variance parameter lies on its lower bound
  (see \code{\link{rivulet}}), or below twice it, while the measurement variances of its rows
  (their harmonic mean, weighted by the memberships) are below 10 times
  that bound, so that only the bound keeps its variances from 0; or when a
  cluster's memberships sum to less than half a row.  Such fits are not
  chosen while a sound fit is among those tried (when every fit is
  degenerate the choice is among them, with a warning), the table marks
  them, a warning names them, and the print method says why they were left
  out.

  \strong{Starts.}  The starts of every fit are made as in
  \code{\link{rivulet}}; the agglomerative start tree does not depend on
  \code{k} and is made once for all fits.

  \strong{Parallel fits.}  When the package \pkg{future.apply} is
  installed, the fits for the values of \code{k} run through its
  \code{future_lapply}, so that a \code{future::plan()} set by the user
  sends them to parallel workers (\code{plan(multisession)}, a cluster of
  machines); without a plan they run one after the other in the session.
  Every fit draws its random numbers from its own stream (L'Ecuyer-CMRG,
  see \code{\link[parallel]{nextRNGStream}}) derived from one draw of the
  session's generator, so that the results are the same under every plan,
  and without \pkg{future.apply}, and are reproduced by \code{set.seed}.
  Under a plan other than \code{sequential} every fit runs on one thread
  (the fits themselves run in parallel) unless the option
  \code{rivulet.threads} is set; the results do not depend on it.

  With \code{verbose = TRUE} (the default of \code{\link{rivulet}}) a
  progress message is given for every fit.
}
\value{
  An object of class \code{"rivulet_select"}, a list with
  \item{fits}{the fits, one per value of \code{k}, named by it.}
  \item{table}{a data frame with one row per value of \code{k}: the score,
    BIC, ICL, the log-likelihood, the number of parameters, the number of
    passes, whether the fit converged and whether it is degenerate.}
  \item{criterion}{the criterion that chose.}
  \item{k}{the chosen number of clusters.}
  \item{model}{the chosen model (when \code{model} was given).}
  \item{best}{the fit for the chosen \code{k}, a \code{"rivulet"} object.}
  \item{call}{the matched call.}
  The methods \code{summary}, \code{predict}, \code{logLik} (and so
  \code{\link{BIC}} and \code{\link{AIC}}), \code{fitted} and \code{nobs}
  apply to the chosen fit \code{best}.
}
\seealso{\code{\link{rivulet}}}
\examples{
set.seed(3)
sel <- rivulet_select(noisy_profiles$x, noisy_profiles$var, k = 2:5,
                      nstart = 1, verbose = FALSE)
sel
plot(sel)
BIC(sel)
head(predict(sel)$membership)
sel$best

## The same choice with the fits on two parallel workers
\dontrun{
future::plan(future::multisession, workers = 2)
sel2 <- rivulet_select(noisy_profiles$x, noisy_profiles$var, k = 2:5,
                       verbose = FALSE)
future::plan(future::sequential)
}
}
\keyword{cluster}
