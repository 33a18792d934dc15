\name{rivulet_mpi_workers}
\alias{rivulet_mpi_workers}
\alias{rivulet_mpi_serve}
\alias{rivulet_mpi_stop}
\title{Fits on MPI Ranks}
\description{
  A \code{\link{rivulet}} fit on the ranks of an MPI job (started by
  \command{mpirun} or by Slurm's \command{srun}) through \pkg{Rmpi}: rank 0
  runs the fit, the others serve as workers that hold their share of the
  row blocks for the whole fit.
}
\usage{
rivulet_mpi_workers()
rivulet_mpi_serve()
rivulet_mpi_stop(workers)
}
\arguments{
  \item{workers}{the workers from \code{rivulet_mpi_workers()}.}
}
\details{
  Every rank runs the same script.  The ranks other than 0 call
  \code{rivulet_mpi_serve()}, which answers the driver's requests until
  \code{rivulet_mpi_stop()} is called on rank 0.  Rank 0 passes
  \code{rivulet_mpi_workers()} as \code{BPPARAM} to \code{\link{rivulet}}
  (as often as it likes) and calls \code{rivulet_mpi_stop()} at the end.
  The workers read their blocks of data on disk from the file themselves,
  so it must lie where every rank sees it under the same path.  The script
  \code{system.file("slurm", "mpi-fit.R", package = "rivulet")} does all
  this, and \code{fit-mpi.sbatch} beside it runs it on a Slurm allocation.
  A rank that dies ends the MPI job (MPI does not survive the loss of a
  rank), unlike a lost socket worker, which \code{rivulet} reports.
}
\value{
  \code{rivulet_mpi_workers()}: an object of class
  \code{"rivulet_mpi_workers"} (the worker ranks); the others \code{NULL},
  invisibly.
}
\examples{
\dontrun{
## mpirun -np 4 Rscript fit.R, with fit.R:
library(Rmpi)
library(rivulet)
if (mpi.comm.rank(0) > 0) {
  rivulet_mpi_serve()
  mpi.quit()
}
w <- rivulet_mpi_workers()
X <- HDF5Array::HDF5Array("data.h5", "x")
V <- HDF5Array::HDF5Array("data.h5", "var")
fit <- rivulet(X, V, k = 5, BPPARAM = w)
rivulet_mpi_stop(w)
mpi.quit()
}
}
