\name{rivulet-package}
\alias{rivulet-package}
\docType{package}
\title{Clustering with Known Measurement Variances}
\description{
  Clusters the rows of a data matrix (genes in rows and conditions in
  columns, say) with a Gaussian mixture model in which every data element
  carries its own known measurement variance, as when each value is the mean
  of replicate measurements whose variance has been estimated.  In cluster
  \eqn{j} the value in column \eqn{k} of row \eqn{i} is normal with mean
  \eqn{\mu_{jk}}{mu[j, k]} and variance
  \eqn{\sigma^2_j + v_{ik}}{sigma2[j] + var[i, k]}: the cluster's own spread
  plus the measurement variance of the element.  Noisy measurements thus
  weigh less in the centres and in the memberships, and noisy rows do not
  form clusters of their own.
}
\details{
  The main functions are
  \describe{
    \item{\code{\link{rivulet}}}{fits the mixture for a given number of
      clusters; its result has \code{print}, \code{summary}, \code{fitted},
      \code{logLik}, \code{\link[=predict.rivulet]{predict}} and
      \code{\link[=plot.rivulet]{plot}} methods.}
    \item{\code{\link{rivulet_select}}}{fits over a range of cluster numbers
      and chooses one by the score.}
    \item{\code{\link{kestrel}}}{minimises a smooth function subject to
      bounds and linear and nonlinear equality and inequality constraints.}
  }
  \code{\link{noisy_profiles}} is a small simulated example.

  The variance parameters are fitted in every pass of the
  expectation-maximisation loop by \code{\link{kestrel}}, the package's
  sequential quadratic programming solver for nonlinear programs with bounds
  and general constraints, which R users can also call directly.
}
\section{Threads}{
  The compiled fitting engine cuts the rows into blocks of a fixed size and
  can work on several blocks at once (OpenMP); the blocks' sums are added in
  a fixed order, so the results are the same for any number of threads.
  Small fits (rows x clusters x columns below 200000) run on one thread.
  The number of threads is taken from \code{options(rivulet.threads = )},
  else from the environment variable \env{RIVULET_NUM_THREADS}, else half of
  the logical cores, at most 8 and at most \code{getOption("mc.cores")} when
  that is set (as parallel workers, those of the \pkg{future} framework
  among them, set it to 1); it never exceeds \env{OMP_THREAD_LIMIT} or
  \env{OMP_NUM_THREADS} when they are set, and is at most 2 under
  \command{R CMD check}'s core limit.  Before a threaded fit the threads
  are tried (made and joined as the OpenMP runtime makes them, with its
  stack size, \env{OMP_STACKSIZE}): when the system cannot give them all,
  under a memory or process limit, the fit runs on those it can have, with
  a warning, instead of the runtime ending the R session.  A fit can be
  interrupted at any time: the engine checks for an interrupt between
  groups of row blocks.
}
\section{The low-level routine}{
  The compiled clustering routine with its fixed seven-argument interface
  is also available as
  \code{.Call("rivulet_c", x, var, k, centres, sigma2, tol, del0,
  PACKAGE = "rivulet")}; it prints its own progress, uses the stopping rule
  \code{rule = "objective"} of \code{\link{rivulet}}, and ends its loop,
  with a warning, after 100000 passes (far more than any ordinary fit
  needs); results that are not finite come with a warning.
}
\seealso{\code{\link{rivulet}}, \code{\link{rivulet_select}}, \code{\link{kestrel}}}
\examples{
set.seed(1)
fit <- rivulet(noisy_profiles$x, noisy_profiles$var, k = 4, nstart = 1,
               verbose = FALSE)
summary(fit)
}
\keyword{package}
