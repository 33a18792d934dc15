\name{plot.rivulet}
\alias{plot.rivulet}
\title{Plot the Cluster Profiles of a Fit}
\description{
  Draws one panel per cluster with the profiles of its rows across the
  columns, each row as a faint line and the cluster centre as a bold one.
}
\usage{
\method{plot}{rivulet}(x, data = x$data, which = seq_len(nrow(x$centers)),
     col = "firebrick", rowcol = grDevices::adjustcolor("grey25", 0.25),
     ylim = NULL, xlab = "", ylab = "value", main = NULL, \dots)
}
\arguments{
  \item{x}{a fit returned by \code{\link{rivulet}}.}
  \item{data}{the fitted data; by default those kept in the fit.}
  \item{which}{the clusters to draw.}
  \item{col}{the colour of the centre lines.}
  \item{rowcol}{the colour of the row lines; semi-transparent by default, so
    that dense bundles of rows show darker.}
  \item{ylim}{the range of the vertical axis, the same in every panel; by
    default that of the data and the centres.}
  \item{xlab, ylab}{axis labels of every panel.}
  \item{main}{an overall title above the panels.}
  \item{\dots}{further graphical parameters for \code{\link{plot}} of each
    panel.}
}
\details{
  Rows are drawn in the cluster of their largest membership.  The panels
  are laid out by \code{\link[grDevices]{n2mfrow}}, and the column names of
  the data label the horizontal axis.  Data of one column are drawn as
  points, with the centre as a bold bar.  The graphical parameters are
  restored on exit.
}
\value{\code{x}, invisibly.}
\seealso{\code{\link{rivulet}}}
\examples{
set.seed(1)
fit <- rivulet(noisy_profiles$x, noisy_profiles$var, k = 4, nstart = 1,
               verbose = FALSE)
plot(fit, main = "Example profiles", xlab = "time point",
     ylab = "log ratio")
}
\keyword{hplot}
