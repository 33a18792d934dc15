\name{noisy_profiles}
\alias{noisy_profiles}
\docType{data}
\title{Simulated Expression Profiles with Known Measurement Variances}
\description{
  Expression profiles of 300 simulated genes over 8 time points, in four
  groups of co-regulated genes, with the measurement variance of every
  element and the true group of every gene.
}
\usage{noisy_profiles}
\format{
  A list of three components:
  \describe{
    \item{\code{x}}{a 300 x 8 numeric matrix of log ratios; rows are genes
      (\code{gene001} to \code{gene300}), columns the time points
      \code{h0}, \code{h1}, \code{h2}, \code{h4}, \code{h6}, \code{h8},
      \code{h12} and \code{h24} (hours).}
    \item{\code{var}}{a 300 x 8 numeric matrix of the same shape: the known
      measurement variance of every element of \code{x}.}
    \item{\code{truth}}{a factor of length 300, named by gene: the group
      that generated each gene, one of \code{flat} (110 genes),
      \code{induced} (80), \code{repressed} (60) and \code{transient}
      (50).}
  }
}
\details{
  Each gene's profile is its group's centre plus normal within-group
  variation (variance 0.02 to 0.05 depending on the group) plus normal
  measurement error of the element's variance.  The measurement variances
  are strongly heteroscedastic: every gene has its own noise level, with the
  logarithm of its typical variance uniform over three orders of magnitude
  (from about 0.003 to 3, as between highly and lowly expressed genes), and
  every element varies around that level.  A fit that uses the measurement
  variances recovers the groups well; one that ignores them (\code{var = 0})
  gathers the noisiest genes of all groups into a cluster of their own.

  The script \file{data-raw/noisy_profiles.R} in the package sources makes
  the data.
}
\source{Simulated.}
\examples{
str(noisy_profiles)
summary(as.vector(noisy_profiles$var))
table(noisy_profiles$truth)
}
\keyword{datasets}
