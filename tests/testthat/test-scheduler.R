# Jobs on a local single-node Slurm, and a fit on MPI ranks in a network
# namespace of its own.  Both need root; they skip where they cannot run.

is_root <- function() identical(unname(Sys.info()[["effective_user"]]), "root")
# Not under R CMD check: these start daemons and MPI jobs, which the suite
# of make test (CI) runs.
skip_in_check <- function()
  skip_if(nzchar(Sys.getenv("_R_CHECK_PACKAGE_NAME_")), "not under R CMD check")

test_that("rivulet_select()'s k values and a fit's starts as Slurm jobs give the sequential results", {
  skip_in_check()
  skip_if_not(is_root(), "needs root (slurmd)")
  skip_if_not(file.exists("/usr/sbin/slurmctld") && nzchar(Sys.which("sbatch")),
              "slurm-wlm not installed")
  skip_if_not(nzchar(Sys.which("munged")) || file.exists("/usr/sbin/munged"), "munge not installed")
  skip_if_not_installed("future.batchtools")
  script <- system.file("slurm", "local-slurm.sh", package = "rivulet")
  dir <- tempfile("slurm")
  out <- suppressWarnings(system2("bash", c(script, "start", dir), stdout = TRUE, stderr = TRUE))
  on.exit(system2("bash", c(script, "stop", dir)), add = TRUE)
  skip_if_not(any(grepl("^export SLURM_CONF=", out)), paste(out, collapse = " "))
  old <- Sys.getenv("SLURM_CONF", unset = NA)
  Sys.setenv(SLURM_CONF = file.path(dir, "slurm.conf"))
  on.exit(if (is.na(old)) Sys.unsetenv("SLURM_CONF") else Sys.setenv(SLURM_CONF = old),
          add = TRUE)
  # Only 127.0.0.1 is listened on.
  ss <- suppressWarnings(system2("ss", "-ltnp", stdout = TRUE, stderr = FALSE))
  mine <- ss[grepl("slurm", ss)]
  expect_true(length(mine) >= 2L)
  expect_true(all(grepl("127\\.0\\.0\\.1:", mine)))

  d <- noisy_profiles
  set.seed(7)
  seq_sel <- rivulet_select(d$x, d$var, k = 1:3, verbose = FALSE)
  # The jobs' registry in a temporary directory, not in the working one.
  ocache <- options(future.cache.path = file.path(dir, "future"))
  on.exit(options(ocache), add = TRUE)
  oplan <- future::plan(future.batchtools::batchtools_slurm, workers = 3L,
                        template = system.file("batchtools", "slurm.tmpl", package = "rivulet"))
  on.exit(future::plan(oplan), add = TRUE)
  set.seed(7)
  job_sel <- rivulet_select(d$x, d$var, k = 1:3, verbose = FALSE)
  expect_identical(job_sel, seq_sel)
  # The starts of one fit, each a job (complete fits: one round of jobs).
  future::plan(oplan)
  set.seed(9)
  seq_fit <- rivulet(d$x, d$var, k = 3, init = "kmeans", nstart = 3, verbose = FALSE)
  future::plan(future.batchtools::batchtools_slurm, workers = 3L,
               template = system.file("batchtools", "slurm.tmpl", package = "rivulet"))
  set.seed(9)
  job_fit <- rivulet(d$x, d$var, k = 3, init = "kmeans", nstart = 3, verbose = FALSE,
                     start_jobs = TRUE)
  job_fit$call <- seq_fit$call
  expect_identical(job_fit, seq_fit)
})

test_that("a fit on 4 MPI ranks is the fit of one session", {
  skip_in_check()
  skip_without_blocks()
  skip_if_not(is_root(), "needs root (a network namespace of its own)")
  # Not loaded here: loading Rmpi makes this process an MPI job of one
  # rank, and an mpirun started from it would take itself for one of its
  # ranks.
  skip_if_not(nzchar(system.file(package = "Rmpi")), "Rmpi not installed")
  skip_if_not(nzchar(Sys.which("mpirun")) && nzchar(Sys.which("unshare")) &&
              nzchar(Sys.which("ip")), "mpirun, unshare or ip not found")
  d <- block_fixture()
  args <- tempfile(fileext = ".rds")
  res <- tempfile(fileext = ".rds")
  saveRDS(list(x = list(file = d$file, name = "x"), var = list(file = d$file, name = "var"),
               k = d$k, centers = d$centers, sigma2 = d$sigma2, verbose = FALSE,
               blocks = list(rows = 1e4)), args)
  script <- system.file("slurm", "mpi-fit.R", package = "rivulet")
  # mpirun's launcher listens on every interface: inside a namespace of its
  # own only the loopback device is there.
  cmd <- sprintf(paste(
    "ip link set lo up && mpirun --allow-run-as-root --oversubscribe -np 4",
    "--mca btl self,vader --mca oob_tcp_if_include lo --mca btl_tcp_if_include lo",
    "Rscript %s %s %s"), shQuote(script), shQuote(args), shQuote(res))
  log <- suppressWarnings(system2("unshare", c("-n", "sh", "-c", shQuote(cmd)),
                                  stdout = TRUE, stderr = TRUE))
  expect_true(file.exists(res), info = paste(utils::tail(log, 10), collapse = "\n"))
  if (!file.exists(res)) return()
  fit <- readRDS(res)
  if (inherits(fit, "error")) stop(conditionMessage(fit))
  ref <- rivulet(d$X, d$V, k = d$k, centers = d$centers, sigma2 = d$sigma2, verbose = FALSE,
                 blocks = list(rows = 1e4))
  expect_identical(fit$blocks$workers, 3L)
  expect_identical(fit_parts(fit), fit_parts(ref))
})
