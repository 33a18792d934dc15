# One rivulet() fit on MPI ranks: rank 0 drives the fit, every other rank is
# a worker that holds its share of the row blocks.  Started by mpirun or by
# Slurm's srun, for example (see fit-mpi.sbatch):
#
#   mpirun -np 4 Rscript mpi-fit.R args.rds fit.rds
#
# args.rds holds a list: x and var (each list(file, name) of an HDF5
# dataset, or a matrix or number), and the further arguments of rivulet()
# (k, centers, blocks, ...).  fit.rds receives the fit.
suppressMessages(library(Rmpi))
library(rivulet)
if (mpi.comm.rank(0) > 0) {
  rivulet_mpi_serve()
  mpi.quit()
}
args <- commandArgs(trailingOnly = TRUE)
if (length(args) != 2L) {
  message("usage: mpirun -np N Rscript mpi-fit.R args.rds fit.rds")
  mpi.abort()
}
a <- readRDS(args[1])
dataset <- function(d) if (is.list(d)) HDF5Array::HDF5Array(d$file, d$name) else d
a$x <- dataset(a$x)
a$var <- dataset(a$var)
# Each worker's engine runs on the cores of its task.
threads <- suppressWarnings(as.integer(Sys.getenv("RIVULET_NUM_THREADS")))
if (is.null(a$threads) && !is.na(threads) && threads > 0L) a$threads <- threads
workers <- rivulet_mpi_workers()
fit <- tryCatch(do.call(rivulet, c(a, list(BPPARAM = workers))),
                error = function(e) e)
rivulet_mpi_stop(workers)
saveRDS(fit, args[2])
mpi.quit()
