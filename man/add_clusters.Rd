\name{add_clusters}
\alias{add_clusters}
\title{Write a Fit Back onto Its SummarizedExperiment or ExpressionSet}
\description{
  Puts the clusters of a fit onto the container that held its data, so
  that the object carries them onward: the row data get the cluster, the
  uncertainty and the memberships of every feature, and the cluster
  parameters go into the object's metadata.
}
\usage{
add_clusters(object, fit)
}
\arguments{
  \item{object}{a \code{SummarizedExperiment} or an \code{ExpressionSet}
    with the rows of the fit (the same number, and the same names in the
    same order when both have names).}
  \item{fit}{a fit returned by \code{\link{rivulet}}, or a selection by
    \code{\link{rivulet_select}} (its chosen fit is used).}
}
\value{
  \code{object}, whose \code{rowData} (\code{fData} of an
  \code{ExpressionSet}) has the columns \code{cluster} (a factor),
  \code{uncertainty} and \code{membership.1}, \dots,
  \code{membership.k}, and whose \code{metadata()$rivulet}
  (\code{notes()$rivulet} of an \code{ExpressionSet}) holds the centres,
  the variance parameters, the mixing weights, the log-likelihood and the
  call.  Columns of these names already there (from an earlier fit, say)
  are replaced, with a message naming them.
}
\seealso{\code{\link{rivulet}}, which reads the containers, and
  \code{\link{as.data.frame.rivulet}}.}
\examples{
if (requireNamespace("SummarizedExperiment", quietly = TRUE)) {
  d <- noisy_profiles
  se <- SummarizedExperiment::SummarizedExperiment(
    assays = list(expr = d$x, var = d$var))
  set.seed(1)
  fit <- rivulet(se, var_assay = "var", k = 4, nstart = 1, verbose = FALSE)
  se <- add_clusters(se, fit)
  head(SummarizedExperiment::rowData(se))
  table(SummarizedExperiment::rowData(se)$cluster, d$truth)
}
}
\keyword{cluster}
