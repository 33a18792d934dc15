# Block-wise fits from HDF5 on local workers against the in-memory engine.
#
#   make r-install && R_LIBS=.rlib Rscript bench/distributed.R
#   BENCH_N=2e7 R_LIBS=.rlib Rscript bench/distributed.R    (3.2 GB of HDF5)
#
# n x 10 rows (BENCH_N, default 2e6) in 5 clusters with heterogeneous
# measurement variances are written to an HDF5 file chunked by rows; then
# the same fit (fixed start, BENCH_PASSES passes, default 4) runs
#   - in memory, rivulet() on threads = w, and
#   - from the file on MulticoreParam(w) workers of one thread each,
# for w = 1, 2, 4, 8.  Printed: time per pass of each and their ratio (the
# goal: at most 1.5), the load (read) time, the peak RSS of the driver and
# of the largest worker against the worker's share of the data (goal: driver
# under 500 MB, a worker at most twice its share), and whether the fits are
# identical across worker counts.  Then the cost model: read bandwidth,
# compute per row and sweep, the latency of one sweep's exchange, checked
# against the measured time per pass and extrapolated to 1e9 rows on 32
# machines.  Each configuration runs in a fresh R process, so that each peak
# is its own.  The machine's load average is printed beside each table.
suppressMessages({
  library(rivulet)
  library(HDF5Array)
  library(BiocParallel)
})

n <- as.numeric(Sys.getenv("BENCH_N", "2e6"))
passes <- as.integer(Sys.getenv("BENCH_PASSES", "4"))
workers <- as.integer(strsplit(Sys.getenv("BENCH_WORKERS", "1,2,4,8"), ",")[[1]])
p <- 10L
k <- 5L
dir <- Sys.getenv("BENCH_DIR", tempdir())
h5 <- file.path(dir, sprintf("bench-distributed-%g.h5", n))
load_avg <- function() sub(".*load average: ", "load average ", system("uptime", intern = TRUE))

# One configuration, run by a fresh R process (Rscript this.R --run ...).
args <- commandArgs(trailingOnly = TRUE)
if (length(args) && args[1] == "--run") {
  mode <- args[2]
  w <- as.integer(args[3])
  out <- args[4]
  st <- readRDS(sub("\\.h5$", "-start.rds", h5))
  hwm <- function(pid = Sys.getpid()) {
    l <- readLines(sprintf("/proc/%d/status", pid))
    as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", l[grepl("^VmHWM", l)])) / 1024
  }
  X <- HDF5Array(h5, "x")
  V <- HDF5Array(h5, "var")
  # The time of every pass from the progress messages (one per pass).
  options(rivulet.progress_interval = 0)
  timed <- function(expr) {
    stamps <- numeric(0)
    t0 <- proc.time()[["elapsed"]]
    fit <- withCallingHandlers(expr, message = function(m) {
      if (grepl(": pass [0-9]+,", conditionMessage(m)))
        stamps <<- c(stamps, proc.time()[["elapsed"]] - t0)
      invokeRestart("muffleMessage")
    }, warning = function(w) invokeRestart("muffleWarning"))
    list(fit = fit, first = stamps[1], per_pass = median(diff(stamps)),
         total = proc.time()[["elapsed"]] - t0)
  }
  base <- hwm()
  if (mode == "memory") {
    x <- as.matrix(X)
    v <- as.matrix(V)
    gc()
    r <- timed(rivulet(x, v, k = k, centers = st$centers, sigma2 = st$sigma2, tol = 0,
                       maxit = passes, threads = w))
    res <- list(time = r$per_pass, load = NA, driver = hwm(), base = base, worker = NA,
                fit = r$fit)
  } else {
    bp <- MulticoreParam(w)
    bpstart(bp)
    options(rivulet.threads = 1L)
    out_h5 <- tempfile(fileext = ".h5")
    r <- timed(rivulet(X, V, k = k, centers = st$centers, sigma2 = st$sigma2, tol = 0,
                       maxit = passes, BPPARAM = bp,
                       blocks = list(membership = out_h5)))
    peaks <- unlist(bplapply(seq_len(4 * w), function(i) {
      Sys.sleep(0.05)
      l <- readLines("/proc/self/status")
      as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", l[grepl("^VmHWM", l)])) / 1024
    }, BPPARAM = bp))
    bpstop(bp)
    unlink(out_h5)
    # The load: the first pass's time less a pass.
    res <- list(time = r$per_pass, load = r$first - r$per_pass, driver = hwm(), base = base,
                worker = max(peaks), fit = r$fit)
  }
  res$fit$membership <- NULL
  saveRDS(res, out)
  quit(save = "no")
}

cat(sprintf("Block-wise fits: n = %g rows x %d columns, k = %d, %d passes\n", n, p, k, passes))
if (!file.exists(h5)) {
  set.seed(1)
  t <- system.time({
    rows <- 1e6
    centres <- matrix(rnorm(k * p, 0, 3), k, p)
    rhdf5::h5createFile(h5)
    for (nm in c("x", "var"))
      rhdf5::h5createDataset(h5, nm, dims = c(n, p), chunk = c(min(n, 65536), p), level = 0)
    for (a in seq(1, n, by = rows)) {
      m <- min(rows, n - a + 1)
      cl <- sample(k, m, replace = TRUE)
      v <- matrix(rexp(m * p, 2), m, p)
      x <- centres[cl, ] + matrix(rnorm(m * p), m, p) * sqrt(0.5 + v)
      rhdf5::h5write(x, h5, "x", index = list(a:(a + m - 1), NULL))
      rhdf5::h5write(v, h5, "var", index = list(a:(a + m - 1), NULL))
    }
    rhdf5::h5closeAll()
    saveRDS(list(centers = centres + 0.2, sigma2 = rep(1, k)), sub("\\.h5$", "-start.rds", h5))
  })
  cat(sprintf("wrote %s (%.2f GB) in %.1f s\n", h5, file.size(h5) / 1e9, t[["elapsed"]]))
}
data_mb <- 2 * n * p * 8 / 2^20

run <- function(mode, w) {
  out <- tempfile(fileext = ".rds")
  script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c(script, "--run", mode, w, out),
                    env = c(sprintf("BENCH_N=%s", n), sprintf("BENCH_PASSES=%d", passes),
                            sprintf("BENCH_DIR=%s", dir)))
  if (status != 0 || !file.exists(out)) return(NULL)
  readRDS(out)
}

rows <- list()
fits <- list()
for (w in workers) {
  mem <- run("memory", w)
  blk <- run("blocks", w)
  if (is.null(mem) || is.null(blk)) next
  fits[[as.character(w)]] <- blk$fit
  share <- data_mb / w
  rows[[length(rows) + 1L]] <- data.frame(
    workers = w,
    memory_s_per_pass = mem$time,
    blocks_s_per_pass = blk$time,
    ratio = blk$time / mem$time,
    load_s = blk$load,
    read_MB_s = data_mb / blk$load,
    driver_MB = blk$driver,
    R_base_MB = blk$base,
    worker_MB = blk$worker,
    share_MB = share,
    worker_share_ratio = blk$worker / share,
    memory_fit_MB = mem$driver)
}
tab <- do.call(rbind, rows)
cat(sprintf("\nTime per pass and peak memory (%s)\n", load_avg()))
print(format(tab, digits = 3), row.names = FALSE)
same <- vapply(fits, function(f) identical(f[c("centers", "sigma2", "loglik", "cluster")],
                                           fits[[1]][c("centers", "sigma2", "loglik", "cluster")]), TRUE)
cat(sprintf("fits identical across worker counts: %s\n", all(same)))

# The cost model: a pass is S sweeps (one membership step and the
# evaluations of the variance step); a sweep costs the compute of its rows
# on each worker, spread over the workers, plus the exchange of one
# message per worker.
bp <- MulticoreParam(2)
bpstart(bp)
X <- HDF5Array(h5, "x")
V <- HDF5Array(h5, "var")
src <- rivulet:::block_source(X[1:min(n, 2e5), ], V[1:min(n, 2e5), ], NULL, NULL)
grid <- rivulet:::data_grid(src$n, rivulet:::default_block_rows)
cf <- rivulet:::new_cluster_fit(rivulet:::worker_pool(bp, NULL), src, grid, TRUE, FALSE, NULL)
lat <- median(vapply(1:20, function(i)
  system.time(cf$map(function(d, params, slot) 0, NULL))[["elapsed"]], 0))
cf$close()
bpstop(bp)
one <- tab[tab$workers == min(tab$workers), ]
# Sweeps per pass: those of the fit less the last memberships, over its passes.
sweeps <- (fits[[1]]$blocks$sweeps - 1) / fits[[1]]$passes
per_pass <- one$blocks_s_per_pass
compute_row <- max(per_pass - lat * sweeps, 0) / n   # seconds per row and pass, one worker
cat(sprintf(paste(
  "\nCost model (%s)\n  read bandwidth %.0f MB/s per worker; exchange latency %.1f ms per",
  "sweep, %.1f sweeps per pass;\n  compute %.3g s per million rows and pass on one worker\n"),
  load_avg(), one$read_MB_s, 1000 * lat, sweeps, compute_row * 1e6))
pred <- vapply(tab$workers, function(w) compute_row * n / w + lat * sweeps, 0)
print(format(data.frame(workers = tab$workers, measured_s = tab$blocks_s_per_pass,
                        model_s = pred, model_over_measured = pred / tab$blocks_s_per_pass),
             digits = 3), row.names = FALSE)
big <- 1e9
machines <- 32
cores <- 8
cat(sprintf(paste(
  "1e9 rows on %d machines of %d workers: %.1f s of compute and %.2f s of exchange per pass;",
  "%.0f s to read the data once at %.0f MB/s per worker; each worker holds %.0f MB of data\n"),
  machines, cores, compute_row * big / (machines * cores), lat * sweeps,
  2 * big * p * 8 / 2^20 / (machines * cores) / one$read_MB_s, one$read_MB_s,
  2 * big * p * 8 / 2^20 / (machines * cores)))
