\name{plot.rivulet}
\alias{plot.rivulet}
\title{Plot a Fit: Cluster Profiles, Classification, Memberships, Data}
\description{
  Three views of a fit returned by \code{\link{rivulet}}: the profiles of
  the rows of every cluster, drawn by their precision, so that the noisy
  rows the model discounts look discounted; the classification of the rows
  in two columns or in the first two principal components, with the
  uncertainty of each row shown by the size of its point; and the
  memberships as a heatmap ordered by cluster; the data themselves as
  a heatmap, rows ordered by cluster and membership; and the log density of every
  row against its mean measurement variance.  The centres with their
  bootstrap intervals are drawn by \code{plot(rivulet_bootstrap(fit))}
  (see \code{\link{rivulet_bootstrap}}).
}
\usage{
\method{plot}{rivulet}(x, type = c("profiles", "classification", "membership",
     "heatmap", "density"),
     data = x$data, which = NULL, dims = NULL, col = NULL, rowcol = NULL,
     precision = TRUE, ylim = NULL, xlab = NULL, ylab = NULL, main = NULL,
     \dots)
}
\arguments{
  \item{x}{a fit returned by \code{\link{rivulet}}.}
  \item{type}{the plot: \code{"profiles"} (the default),
    \code{"classification"}, \code{"membership"}, \code{"heatmap"} or \code{"density"}
    (the log density of every row against the mean of its measurement
    variances, for screening outliers; it returns the log densities
    invisibly).  Noisy rows have flat, low densities; the rows drawn filled
    are those far from their own cluster given their variances: their
    squared standardised distance \eqn{\sum_c (x_{ic} - \mu_{jc})^2 /
    (\sigma^2_j + v_{ic})}{sum((x[i, ] - mu[j, ])^2 / (sigma2[j] + var[i, ]))}
    over the observed elements lies beyond the upper 0.1 \% point of the
    chi-squared distribution with as many degrees of freedom.}
  \item{data}{profiles, classification and heatmap: the fitted data; by default
    those kept in the fit.}
  \item{which}{profiles: the clusters to draw; by default all.}
  \item{dims}{classification: \code{NULL} (the default) for the first two
    principal components of the data, or two column numbers or names.}
  \item{col}{profiles: the colour of the centre lines (by default
    \code{"firebrick"}).  Classification: one colour per cluster (by default
    the Okabe-Ito colours up to 8 clusters, with the yellow last, an HCL
    palette beyond).
    Membership: the colours of the memberships from 0 to 1 (by default
    \code{hcl.colors(64, "Blues 3", rev = TRUE)}, white to dark blue).
    Heatmap: the colours of the values from the lowest to the highest (by
    default \code{hcl.colors(64, "Blue-Red 3")}, centred at 0, for data on
    both sides of 0, and \code{hcl.colors(64, "YlOrRd", rev = TRUE)} for
    others).}
  \item{rowcol}{profiles: the colour of the row lines; by default
    \code{adjustcolor("grey25", 0.35)}, semi-transparent, so that dense
    bundles of rows show darker.}
  \item{precision}{profiles: \code{TRUE} (the default) to draw every row
    with an opacity proportional to its precision in its cluster (see
    Details), \code{FALSE} to draw all rows alike.}
  \item{ylim}{profiles: the range of the vertical axis, the same in every
    panel; by default that of the data and the centres.}
  \item{xlab, ylab, main}{axis labels and title; \code{NULL} for the
    defaults of each plot.  For the profiles the labels are those of every
    panel (by default none and \code{"value"}) and \code{main} is an overall
    title above the panels.}
  \item{\dots}{further graphical parameters, passed to \code{\link{plot}}
    (profiles, each panel; classification) or \code{\link{image}}
    (membership, heatmap).}
}
\details{
  Rows are drawn in the cluster of their largest membership.

  \strong{Profiles.}  One panel per cluster, laid out by
  \code{\link[grDevices]{n2mfrow}}, with the column names of the data along
  the horizontal axis.  Each row is a line whose opacity is that of
  \code{rowcol} times the row's precision in its cluster: the mean over its
  observed elements of \eqn{\sigma^2_j / (\sigma^2_j + v_{ik})}{sigma2[j] /
  (sigma2[j] + var[i, k])}, the share of the cluster's own spread in the
  variance of an element (with a floor, so that no row vanishes).  Rows
  measured without error are drawn at full opacity, rows whose measurement
  noise swamps the cluster's spread faintly, and beneath the others; the
  centre is the bold line.  Missing elements leave gaps in the lines.  Data
  of one column are drawn as points, with the centre as a bold bar.

  \strong{Classification.}  Each row is a point coloured by its cluster;
  its size grows with its uncertainty (1 minus its largest membership, up
  to \eqn{1 - 1/k}{1 - 1/k}), and the most uncertain points are drawn on
  top.  The centres are marked by crosses with their numbers.  The
  principal components are those of the data with every missing element
  replaced by the mean of its column (\code{\link[stats]{prcomp}}, centred,
  not scaled); the axis labels give the share of the variance of each.
  With \code{dims} given, rows missing one of the two columns are left out.

  \strong{Membership.}  One column of cells per row and one band per
  cluster, the rows ordered by their cluster and within it from the most to
  the least certain; vertical lines separate the clusters, whose numbers
  stand beneath them with their sizes, and a key on the right gives the colours.

  \strong{Heatmap.}  The data, one line of cells per row (the first row of
  cluster 1 at the top) and one column per data column, the rows in the
  order of the membership plot; horizontal lines separate the clusters,
  whose numbers stand on the left, and missing elements (\code{NA}, or an
  infinite variance) are grey, named beneath the colour key.  The scale is
  symmetric about 0 for data on both sides of it.

  \strong{Fits of data on disk.}  When the data, the variances or the
  memberships of a fit are held on disk (a block-wise fit of an
  \code{HDF5Array}, say; see \code{\link{rivulet}}), every plot draws
  evenly spaced rows of the fit, at most 5000 (the option
  \code{rivulet.plot_rows}), read from disk in one index, never the whole
  matrix; the titles or axis labels say how many of how many rows are
  drawn, and the profiles' titles give each cluster's size in all rows.
  The principal components of the classification plot are those of the
  rows drawn.  The density plot draws the log densities of those rows
  (\code{logLik(fit, per_row = TRUE)} gives every row's, computed block by
  block).

  Arguments that the chosen plot does not use are refused with an error.
  The graphical parameters are restored on exit.
}
\value{\code{x}, invisibly.}
\seealso{\code{\link{rivulet}}}
\examples{
set.seed(1)
fit <- rivulet(noisy_profiles$x, noisy_profiles$var, k = 4, nstart = 1,
               verbose = FALSE)
plot(fit, main = "Example profiles", xlab = "time point",
     ylab = "log ratio")
plot(fit, "classification")
plot(fit, "classification", dims = c("h2", "h24"))
plot(fit, "membership")
plot(fit, "heatmap")
}
\keyword{hplot}
