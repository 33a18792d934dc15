#!/bin/bash
# A rivulet() fit on the nodes of a Slurm allocation: 1 driver and 31 MPI
# workers, each holding its share of the row blocks in memory for the whole
# fit (so give every task memory for n / 31 rows of x and var, and their
# memberships).  The data are read from the HDF5 file by the workers
# themselves: it must lie on a file system that every node sees.
#
#   sbatch fit-mpi.sbatch          (args.rds: see mpi-fit.R)
#SBATCH --job-name=rivulet-fit
#SBATCH --nodes=4
#SBATCH --ntasks=32
#SBATCH --cpus-per-task=4
#SBATCH --mem-per-cpu=4G
#SBATCH --time=02:00:00

# The engine of every worker runs on the cores of its task (mpi-fit.R
# gives the workers RIVULET_NUM_THREADS threads unless args.rds sets
# 'threads').
export RIVULET_NUM_THREADS=$SLURM_CPUS_PER_TASK
script=$(Rscript -e 'cat(system.file("slurm", "mpi-fit.R", package = "rivulet"))')
srun --mpi=pmix Rscript "$script" args.rds fit.rds
