#!/bin/bash
# A rivulet() fit on the nodes of a Slurm allocation through BiocParallel's
# SnowParam: socket workers on the allocated hosts (started over ssh, as
# snow clusters are), each holding its share of the row blocks.  The driver
# runs in the job's first task, beside a worker: it holds only the
# parameters, one block and the per-row results, and is idle while the
# workers compute.  The nodes must accept ssh from one another (without a
# password); where a site forbids that, use the MPI script (fit-mpi.sbatch),
# whose workers srun starts.
#SBATCH --job-name=rivulet-snow
#SBATCH --nodes=2
#SBATCH --ntasks-per-node=8
#SBATCH --mem-per-cpu=4G
#SBATCH --time=02:00:00

Rscript - <<'RSCRIPT'
library(rivulet)
hosts <- system("scontrol show hostnames $SLURM_JOB_NODELIST", intern = TRUE)
per_node <- as.integer(Sys.getenv("SLURM_NTASKS_PER_NODE", "1"))
workers <- rep(hosts, each = per_node)
bp <- BiocParallel::SnowParam(workers = workers, type = "SOCK")
X <- HDF5Array::HDF5Array("catalogue.h5", "x")
V <- HDF5Array::HDF5Array("catalogue.h5", "var")

fit <- rivulet(X, V, k = 8, BPPARAM = bp,
               blocks = list(retry = TRUE, membership = list(file = "fit.h5", name = "membership")))
saveRDS(fit, "fit.rds")
RSCRIPT
