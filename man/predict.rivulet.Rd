\name{predict.rivulet}
\alias{predict.rivulet}
\title{Memberships and Clusters of New Rows}
\description{
  Computes the membership probabilities and the clusters of new rows under a
  fitted mixture, from its centres, variance parameters and mixing weights,
  taking the rows' own measurement variances into account.
}
\usage{
\method{predict}{rivulet}(object, newdata, newvar = 0, newse = NULL, assay = NULL,
        var_assay = NULL, se_assay = NULL, type = c("list", "density"),
        log = FALSE, \dots)
}
\arguments{
  \item{object}{a fit returned by \code{\link{rivulet}}.}
  \item{newdata}{a numeric matrix or data frame with the columns of the
    fitted data, or one row as a vector.  When both \code{newdata} and the
    fitted data have column names, each name once, the columns are taken by
    name, in any order, and other columns (an identifier, say, which need
    not be numeric) are left out; one identifier column among them (unique
    character or factor values) names the rows of a frame without row
    names.  Any other data frame is read as by \code{\link{rivulet}}: every
    column is data, but for one identifier column.  Otherwise \code{newdata} must have the
    columns of the fitted data in their order; when the names on either side
    are not unique they cannot tell the columns apart, so the columns are
    taken by position and must carry the fitted names in the fitted order.
    \code{NA} marks a missing element.  A \code{SummarizedExperiment} or an
    \code{ExpressionSet} is read as by \code{\link{rivulet}}, its rows as
    the new rows.  When left out, the fitted data are used,
    with their measurement variances.}
  \item{newvar}{the measurement variances of \code{newdata}: a matrix (or
    data frame) of the shape of \code{newdata}, one number used for
    every element, or a vector per column or per row as for \code{var} in
    \code{\link{rivulet}}; for one row given as a vector, a vector.
    \code{Inf} marks a missing element.  When the
    columns of \code{newdata} are taken by name, so are those of
    \code{newvar} if it has names; otherwise its columns are those of
    \code{newdata}.  The default 0 treats the new rows as measured without
    error; for a fit made with measurement variances that is seldom meant,
    and leaving both \code{newvar} and \code{newse} out with new data gives
    a warning (give \code{newvar = 0} to say that the rows are exact).}
  \item{newse}{standard errors of \code{newdata} in place of
    \code{newvar}, in any of its shapes; they are squared.  Give
    \code{newvar} or \code{newse}, not both.}
  \item{assay, var_assay, se_assay}{for \code{newdata} held in a
    \code{SummarizedExperiment} or an \code{ExpressionSet}: the assays of
    the data, their variances and their standard errors, as in
    \code{\link{rivulet}}.}
  \item{type}{\code{"list"} (the default) for the list described under
    Value, \code{"density"} for the mixture density of every row alone
    (its log with \code{log = TRUE}), as for screening outliers; see also
    \code{logLik(fit, per_row = TRUE)} and \code{plot(fit, type =
    "density")}.}
  \item{log}{for \code{type = "density"}: \code{TRUE} for the log
    density, which does not underflow for rows of many columns.}
  \item{\dots}{for data or variances held on disk (a \code{DelayedArray},
    an \code{HDF5Array} or such assays of a \code{SummarizedExperiment}),
    \code{blocks}: a list of \code{rows} (rows per block read; by default
    those of a block-wise fit's own blocks, else 65536) and
    \code{membership} (an HDF5 file, or \code{list(file = , name = )}, that
    receives the memberships instead of memory), as for
    \code{\link{rivulet}}.  Such data are predicted block by block, the
    log-likelihood added in block order; \code{type = "density"} gives the
    rows' densities, one number per row, made block by block too.}
}
\details{
  The membership of row \eqn{i} in cluster \eqn{j} is proportional to
  \eqn{w_j \prod_k \phi(x_{ik}; \mu_{jk}, \sigma^2_j + v_{ik})}{w[j] * prod_k
  dnorm(x[i, k], mu[j, k], sqrt(sigma2[j] + var[i, k]))}.  The products are
  formed on the log scale and the largest log term of each row is
  subtracted before the exponential, so rows far from every centre still get
  proper memberships.  Rows whose squared distances to every centre overflow
  (values far beyond the scale of the fitted data) raise an error.

  The memberships are computed by the fitting engine's own membership step
  (on the fit's scale, see \code{scale} in \code{\link{rivulet}}), so
  that for the fitted rows they are the fit's memberships, clusters and
  log-likelihood, to the last bit, after any number of passes.

  Missing elements (\code{NA} in \code{newdata}, \code{Inf} in
  \code{newvar}) drop out of the products; a row without any observed
  element gets the mixing weights as memberships and adds nothing to the
  log-likelihood.
}
\value{
  A list with
  \item{cluster}{the cluster of largest membership of each row (the first
    of equal ones).}
  \item{membership}{the matrix of membership probabilities, one row per row
    of \code{newdata} and one column per cluster.}
  \item{uncertainty}{1 minus the largest membership of each row.}
  \item{loglik}{the log-likelihood of \code{newdata} under the fit.}
  \item{logdens}{the log density of every row of \code{newdata} under
    the fit, given its own measurement variances (its terms sum to
    \code{loglik}).}
  With \code{type = "density"}, the vector of densities (or log densities)
  of the rows, named by them.
}
\seealso{\code{\link{rivulet}}}
\examples{
set.seed(2)
train <- seq(1, 300, by = 2)
fit <- rivulet(noisy_profiles$x[train, ], noisy_profiles$var[train, ], k = 4,
               nstart = 1, verbose = FALSE)
test <- -train
pred <- predict(fit, noisy_profiles$x[test, ], noisy_profiles$var[test, ])
table(pred$cluster, noisy_profiles$truth[test])
round(head(pred$membership), 3)
}
\keyword{cluster}
