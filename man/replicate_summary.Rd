\name{replicate_summary}
\alias{replicate_summary}
\alias{print.rivulet_replicates}
\title{Group Means of Replicate Samples and the Variances of the Means}
\description{
  From replicate samples (columns) of every row (a gene, say) and a grouping
  of the samples into conditions, computes each row's mean in each condition
  and the variance of that mean: the input \code{\link{rivulet}} expects as
  its data and known measurement variances.  The within-condition variances
  can be moderated (shrunk towards a common value by an empirical-Bayes
  step, with the package \pkg{limma}), which makes them far more reliable
  when there are only a few replicates.
}
\usage{
replicate_summary(x, groups, assay = NULL, pool = TRUE, moderate = TRUE,
                  robust = FALSE, center = FALSE)

\method{print}{rivulet_replicates}(x, \dots)
}
\arguments{
  \item{x}{the samples: a numeric matrix (or a data frame of numeric
    columns) with one row per feature and one column per sample, an
    \code{ExpressionSet} (package \pkg{Biobase}) or a
    \code{SummarizedExperiment} (package \pkg{SummarizedExperiment}).
    Missing values (\code{NA}) are allowed; infinite values are not.  The
    values should be on a log scale (log intensities, log-CPM): raw counts
    (non-negative whole numbers reaching 1000 or more) give a warning, as
    the variance of a count depends on its level.  For \code{print}, the
    result.}
  \item{groups}{the condition of every sample: a vector or factor with one
    element per column of \code{x}.  With a container, also the name of a
    column of its sample table (\code{pData} or \code{colData}).  The groups
    are the levels of a factor, in their order, without the levels that no
    sample has; the values of a character vector in the order in which they
    first appear; the sorted values of any other vector.  Samples whose
    group is \code{NA} are left out.}
  \item{assay}{with a container, the name of the assay to use; by default
    \code{"exprs"} of an \code{ExpressionSet} and the first assay of a
    \code{SummarizedExperiment} (whose assays may also be given by
    number).}
  \item{pool}{\code{TRUE} (the default) for one within-group variance per
    row, pooled over all the groups; \code{FALSE} for a variance per row and
    group.}
  \item{moderate}{\code{TRUE} (the default) for variances moderated with
    \code{limma::squeezeVar}; \code{FALSE} for the raw sample variances.
    Moderation needs \pkg{limma}; without it, give \code{moderate = FALSE}.}
  \item{center}{\code{TRUE} to centre each row's means on their mean over
    the row's observed groups and return the exact error covariance of the
    centred means (\code{covariance}), for the full models of
    \code{\link{rivulet}} (\code{model = "EEE"} or \code{"VVV"}).}
  \item{robust}{handed to \code{limma::squeezeVar}: \code{TRUE} makes the
    moderation robust against rows with outlying variances (limma then needs the package
    \pkg{statmod}).}
  \item{\dots}{not used.}
}
\details{
  For row \eqn{i} and group \eqn{g} with \eqn{n_{ig}}{n[i, g]} observed
  samples, the mean is their average and its variance is
  \eqn{s^2 / n_{ig}}{s2 / n[i, g]}, where \eqn{s^2}{s2} is the within-group
  variance estimate of the row: with \code{pool = TRUE} the sum of squared
  deviations from the group means over all groups divided by the residual
  degrees of freedom \eqn{\sum_g (n_{ig} - 1)}{sum(n[i, g] - 1)}; with
  \code{pool = FALSE} each group's own sample variance.

  \strong{Why moderation, and why pooled by default.}  With three to five
  replicates a raw sample variance has two to four degrees of freedom: some
  rows get variances far below their true value, their means then count as
  nearly exact and pull their clusters.  \code{limma::squeezeVar} fits a
  scaled inverse chi-squared prior to the variances of all rows and replaces
  each by its posterior mean, a weighted average of the row's own variance
  (weight: its degrees of freedom) and the prior value (weight: the prior
  degrees of freedom); so a moderated variance always lies between the raw
  one and the prior value.  Pooling over the groups adds the degrees of
  freedom of all groups, which is the assumption of limma's linear model
  (one residual variance per row) and gives the moderated variances equal to
  those of \code{limma::lmFit} with a group-means design followed by
  \code{limma::eBayes}.  Use \code{pool = FALSE} when the groups are
  measured with clearly different precision (different platforms or
  protocols, say); each group is then moderated on its own, with its own
  prior.

  \strong{Special cases.}  A group of one sample contributes a mean but no
  degrees of freedom: with \code{pool = TRUE} its mean gets the pooled
  variance, with \code{pool = FALSE} it is an error.  A group with no
  observed value in a row has mean \code{NA} and variance \code{Inf}, which
  \code{\link{rivulet}} treats as a missing element.  A mean whose row has
  no within-group degrees of freedom (only unreplicated observed samples)
  gets its variance from the prior value when moderated, and variance \code{Inf}, with a
  warning, when not.  A row that is constant within its groups has raw
  variance 0, so its means would count as measured exactly: raw variances
  warn about such rows, moderated ones give them a positive variance.

  \strong{Scale.}  Data far from unit scale (largest magnitude beyond
  \eqn{2^{\pm 64}}{2^(+-64)}) are summarised on a copy divided by a power of
  2, exactly, and the results multiplied back, so that no square
  overflows or underflows on the way; data whose variances would leave the
  range of double precision numbers (beyond about
  \eqn{10^{\pm 150}}{10^(+-150)}) are refused with an error.
}
\value{
  A list of class \code{"rivulet_replicates"}, which \code{\link{rivulet}}
  takes as its data (the means with their variances), with components
  \item{x}{the rows x groups matrix of the group means (with
    \code{center = TRUE} centred on each row's mean over its observed
    groups).}
  \item{covariance}{with \code{center = TRUE}: the rows x groups x groups
    array of the error covariance of each row's centred means, \eqn{C D
    C'}{C D C'} with \eqn{D} the diagonal of the row's \code{var} and
    \eqn{C = I - 11'/m}{C = I - 11'/m} the centring over its \eqn{m}
    observed groups (a group without a mean has variance \code{Inf}).
    \code{rivulet()} given the summary takes it as the error covariance of
    the full models (\code{"EEE"}, \code{"VVV"}) and its diagonal as the
    variances of the others.  The centred means lie in the plane of
    vectors whose elements add to 0, where this covariance is singular: a
    full model fitted to them follows the plane and ends degenerate (a
    covariance eigenvalue on its floor).  Fit the full models to the
    coordinates of the means in that plane, \eqn{Q'x}{Q' x} with error
    covariance \eqn{Q' S Q}{Q' S Q} for an orthonormal basis \eqn{Q} of
    the plane, as the vignette does.}
  \item{var}{the matrix of the same shape of the variances of the means.}
  \item{n}{the integer matrix of the numbers of observed samples behind each
    mean.}
  \item{size}{the number of samples of each group.}
  \item{df}{the residual degrees of freedom: one per row with
    \code{pool = TRUE}, a matrix with one per row and group otherwise.}
  \item{s2}{the raw within-group variances (same shape as \code{df});
    \code{NA} where \code{df} is 0.}
  \item{s2_post}{the moderated variances, or \code{NULL} when
    \code{moderate = FALSE}.}
  \item{prior}{the prior of the moderation, \code{list(var, df)} (one value
    per group with \code{pool = FALSE}), or \code{NULL}.}
  \item{pool, moderate}{the arguments.}
}
\references{
  Smyth, G. K. (2004). Linear models and empirical Bayes methods for
  assessing differential expression in microarray experiments.
  \emph{Statistical Applications in Genetics and Molecular Biology}
  \bold{3}, Article 3.
}
\seealso{\code{\link{rivulet}}, which takes \code{x} and \code{var} of the
  result; \code{limma::squeezeVar}.}
\examples{
# Three replicates in each of four conditions for 200 genes.
set.seed(1)
groups <- rep(c("h0", "h2", "h6", "h24"), each = 3)
profile <- matrix(rnorm(200 * 4, sd = 1), 200, 4)
noise <- sqrt(rgamma(200, shape = 2, rate = 8))    # each gene its own noise level
samples <- profile[, rep(1:4, each = 3)] + matrix(rnorm(200 * 12) * noise, 200, 12)

raw <- replicate_summary(samples, groups, moderate = FALSE)
str(raw$x)
summary(as.vector(raw$var))

if (requireNamespace("limma", quietly = TRUE)) {
  mod <- replicate_summary(samples, groups)
  summary(as.vector(mod$var))      # fewer near-zero variances
  mod
  fit <- rivulet(mod, k = 3, nstart = 2, verbose = FALSE)
  table(fit$cluster)
}
}
\keyword{multivariate}
