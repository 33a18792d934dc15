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
  Fits the mixture for each of several numbers of clusters and chooses one:
  by the lowest value of the fit's score, BIC or ICL, by cross-validation
  (the log-likelihood of held-out rows, each with its own measurement
  variances) or by parametric bootstrap likelihood-ratio tests of k
  against the next k.
  Fits that are degenerate (clusters shrunk onto single rows, or emptied)
  are marked and not chosen.
}
\usage{
rivulet_select(x, var = 0, k, criterion = c("score", "BIC", "ICL", "cv", "lrt"),
               folds = 10L, B = 99L, alpha = 0.05, \dots, model = "VII")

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
    a \code{k} x model table, and \code{plot} draws one line per model.
    \code{"cv"} and \code{"lrt"} compare the numbers of clusters of one model.}
  \item{criterion}{the criterion that chooses \code{k}: \code{"score"}
    (the default), \code{"BIC"} or \code{"ICL"} (lower is better),
    \code{"cv"} (cross-validation, with the one-standard-error rule) or
    \code{"lrt"} (bootstrap likelihood-ratio tests); see Details.  For the
    \code{plot} method, the criterion drawn (by default the one that
    chose; \code{"cv"} and \code{"lrt"} when the selection has them).}
  \item{folds}{for \code{criterion = "cv"}: the number of folds, between 2
    and \code{nrow(x)}.}
  \item{B}{for \code{criterion = "lrt"}: the number of simulated data sets
    of every test, at least \code{1 / alpha - 1} (the smallest p-value is
    \code{1 / (B + 1)}).}
  \item{alpha}{for \code{criterion = "lrt"}: the level of every test.}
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

  \strong{Cross-validation} (\code{criterion = "cv"}).  The rows are
  split at random into \code{folds} folds of nearly equal size (the same
  folds for every \code{k}; the split is reproduced by \code{set.seed}).
  For every \code{k} and fold the other rows are fitted by
  \code{\link{rivulet}} from their own starts (not from the fit of all
  rows, which has seen the held-out rows; on real data such starts made
  the largest \code{k} look better on held-out rows and the choice move
  with the split), and the held-out rows are scored by their log density
  under that fit, given their own measurement variances
  (\code{\link[=predict.rivulet]{predict}}).  With \eqn{m_f}{m[f]} the
  mean held-out log density per row in fold \eqn{f}, the table gives
  \code{cv} \eqn{= -2 n \bar m}{= -2 * n * mean(m)} (lower is better) and
  its standard error \code{cv_se} \eqn{= 2 n\, \mathrm{sd}(m_f) /
  \sqrt{V}}{= 2 * n * sd(m) / sqrt(folds)}.  The chosen \code{k} is the
  smallest whose \code{cv} is within one standard error of the lowest (the
  one-standard-error rule): held-out rows do not reward clusters that
  follow the noise of the fitted rows, and among values that the folds
  cannot tell apart the simpler fit is taken.  The information criteria
  count parameters as if every row carried the same information; with
  known measurement variances it does not, and on real data they tend to
  keep preferring larger \code{k}.  \code{plot(sel)} draws \code{cv} with
  error bars of one standard error and the line below which the rule
  chooses.  The folds cost \code{folds} fits per \code{k}.

  \strong{Bootstrap likelihood-ratio tests} (\code{criterion = "lrt"}).
  From the smallest \code{k}, each \code{k} is tested against the next
  \code{k} tried by \code{\link{rivulet_lrt}}: \code{B} data sets are
  simulated from the fit with \code{k} clusters (every row with its own
  measurement variances, see \code{\link{simulate.rivulet}}), each fitted
  with both numbers of clusters as the data were, and the p-value is the
  share of simulated likelihood ratios at least as large as the observed one
  (counting the observed one).  The chosen \code{k} is the first whose
  step has a p-value above \code{alpha} (the largest when every step is
  significant); a step towards a degenerate fit is not tested, and the
  smaller \code{k} is chosen.  Steps after the choice are not run (their
  \code{lrt_p} is \code{NA}).  Every test costs \code{2 B} fits.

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
  The fits of the folds and of the simulated data sets run on the plan
  too, each with its own stream, in chunks of several fits per worker.
  Under a plan other than \code{sequential} the cores
  (\code{parallel::detectCores()}) are shared among the workers that run
  at once: every fit runs on that share of threads (at least 1, at most
  8), unless the option \code{rivulet.threads} is set, which then gives
  the threads of every fit (set it for workers on other machines); the
  results do not depend on the number of threads.  The larger \code{k}
  are started first, so that the workers end together.  Each future
  costs some tenths of a second to start and carries its own copy of the
  data, so on small data (a few thousand rows) the sequential plan is the
  faster one: at 500 rows and \code{k = 1:10}, 0.3 s in the session
  against 2.4 s on multisession workers.  Workers pay off once one fit
  takes seconds, from about \eqn{10^5} rows.

  \strong{Failed fits.}  A fit that fails (an error of \code{\link{rivulet}},
  or a worker or scheduler job lost under it, which future reports as a
  \code{FutureError}) costs its own \code{k} only: every \code{k} is a
  future of its own, and the choice is made among the fits that finished,
  with a warning that lists the failures with their messages; the result's
  \code{failed} and the print method list them too.  When every fit fails,
  the error gives all their messages.  (A multisession worker that died
  is not replaced by \pkg{future}: the fits that were to run on it fail
  as well, and are listed with the message of the lost worker.)

  \strong{Early stop.}  A fit whose every start is degenerate after a few
  passes (10, the screening passes of \code{\link{rivulet}}) is stopped
  there: its clusters fit single rows or none, and further passes up to
  \code{maxit} would not make it eligible.  The table's column
  \code{stopped} and the print method name such fits, and the fit's
  \code{degeneracy$stopped} says after how many passes it stopped; no
  warning about convergence is given for them.  (A fit that goes on after
  the look continues from where it was, which may change its last bits
  against a fit of \code{\link{rivulet}} run in one go.)

  With \code{criterion = "score"}, \code{"BIC"} or \code{"ICL"} the fits
  run in two rounds, so that an over-fitted \code{k}, whose split clusters
  make its passes crawl, need not run to convergence.  In the first round
  a fit that has not converged after 10 passes on all rows is paused.  The
  best criterion among the fits that converged (and are not degenerate) is
  then the target.  For every paused fit an optimistic bound on the
  criterion it could reach by \code{maxit} passes is made from the
  criterion's course so far (the score and BIC after every pass, ICL at
  the looks): the criterion is taken to go on changing by no more than its
  last change per three passes (per 10 for ICL) until \code{maxit}, and,
  once that change shrinks, by no more than ten times the rest of the
  geometric series of shrinking changes.  A fit whose bound is above the
  target is stopped where it is; the others go on from their last pass,
  with the same look every 10 passes.  Such fits are marked in
  \code{stopped}, their \code{stopped} entry says why, the print method
  names them, their values in the table are those at the stop, and they
  are never chosen.  The rounds depend on the fits alone, so the results
  are the same on any plan of workers.  On the benchmark's sets
  (\code{bench/select.R}) and the bundled data the chosen \code{k} was
  the same as with every fit run to convergence, which the option
  \code{rivulet.early_stop = FALSE} gives.

  \strong{Progress.}  With \code{verbose = TRUE} (the default of
  \code{\link{rivulet}}) a progress message is given for every fit; from
  parallel workers they arrive when the fit ends.  With the package
  \pkg{progressr} installed, every fit (and fold, simulated or resampled
  data set) also signals its end as it happens, from workers as well; turn
  it on with \code{progressr::handlers(global = TRUE)} or wrap the call in
  \code{progressr::with_progress()}.  Warnings of the fits are given on the
  call of \code{rivulet_select}.
}
\value{
  An object of class \code{"rivulet_select"}, a list with
  \item{fits}{the fits, one per value of \code{k}, named by it.}
  \item{table}{a data frame with one row per value of \code{k}: the score,
    BIC, ICL, the log-likelihood, the number of parameters, the number of
    passes, whether the fit converged and whether it is degenerate; when a
    fit stopped early (as degenerate, or by its bound), \code{stopped}; with \code{criterion = "cv"},
    \code{cv} and \code{cv_se}; with \code{criterion = "lrt"},
    \code{lrt_p}, the p-value of \code{k} against the next \code{k}.}
  \item{criterion}{the criterion that chose.}
  \item{k}{the chosen number of clusters.}
  \item{model}{the chosen model (when \code{model} was given).}
  \item{best}{the fit for the chosen \code{k}, a \code{"rivulet"} object.}
  \item{call}{the matched call.}
  \item{failed}{only when some fits failed: a data frame of their
    \code{k} (and \code{model}, when \code{model} was given) and the
    \code{message} of their error; \code{fits} and \code{table} hold the
    others.}
  \item{cv}{with \code{criterion = "cv"}: a list with the table of
    \code{cv} and \code{cv_se}, \code{heldout} (the held-out
    log-likelihood of every fold, folds by \code{k}), \code{from_full}
    (whether each fold's fit kept the start from the fit of all rows) and
    \code{fold} (the fold of every row).}
  \item{lrt}{with \code{criterion = "lrt"}: a list with the p-values, the
    tests run (\code{steps}: statistic, simulated statistics, p-value and
    number of failed fits of each), \code{B} and \code{alpha}.}
  The methods \code{summary}, \code{predict}, \code{logLik} (and so
  \code{\link{BIC}} and \code{\link{AIC}}), \code{fitted} and \code{nobs}
  apply to the chosen fit \code{best}.
}
\seealso{\code{\link{rivulet}}, \code{\link{rivulet_lrt}},
  \code{\link{rivulet_bootstrap}}}
\examples{
set.seed(3)
sel <- rivulet_select(noisy_profiles$x, noisy_profiles$var, k = 2:5,
                      nstart = 1, verbose = FALSE)
sel
plot(sel)
BIC(sel)
head(predict(sel)$membership)
sel$best

## Cross-validation: the smallest k within one standard error of the best
set.seed(3)
cv <- rivulet_select(noisy_profiles$x, noisy_profiles$var, k = 2:5,
                     criterion = "cv", folds = 3, nstart = 1, verbose = FALSE)
cv
plot(cv)

## The same choice with the fits on two parallel workers
\dontrun{
future::plan(future::multisession, workers = 2)
sel2 <- rivulet_select(noisy_profiles$x, noisy_profiles$var, k = 2:5,
                       verbose = FALSE)
future::plan(future::sequential)
}
}
\keyword{cluster}
