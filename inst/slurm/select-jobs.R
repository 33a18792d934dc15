# rivulet_select() with every k value a Slurm job, through future.batchtools;
# the results are identical to those of the same call run sequentially
# (every k has its own random number stream).  Run on a login node:
#
#   Rscript select-jobs.R
library(rivulet)
future::plan(future.batchtools::batchtools_slurm,
             template = system.file("batchtools", "slurm.tmpl", package = "rivulet"),
             resources = list(ncpus = 4, memory = 8000, walltime = 3600))
d <- noisy_profiles
set.seed(1)
sel <- rivulet_select(d$x, d$var, k = 1:10, verbose = FALSE)
print(sel)
saveRDS(sel, "select.rds")
