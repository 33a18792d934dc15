# Block-wise fits from HDF5 on local workers against the in-memory engine.
#
#   make r-install && R_LIBS=.rlib Rscript bench/distributed.R
#   BENCH_N=2e7 R_LIBS=.rlib Rscript bench/distributed.R    (3.2 GB of HDF5)
#
# n x 10 rows (BENCH_N, default 2e6) in 5 clusters with heterogeneous
# measurement variances are written to an HDF5 file chunked by rows; then
# the same fit (fixed start, BENCH_PASSES passes, default 4) runs
#   - in memory, rivulet() on w x t threads, and
#   - from the file on MulticoreParam(w) workers (SnowParam(w) when t > 1:
#     forked workers run one thread) of t engine threads each,
# for the configurations BENCH_CONFIGS ("w x t", default 1x1, 2x1, 4x1, 8x1,
# 2x4: the same total threads on both sides).  Printed: time per pass of
# each and their ratio (the goal: at most 1.5), the load (read) time, the
# peak RSS of the driver (goal: under 500 MB; a table of its own beside the
# session's baseline with the packages loaded, with the clusters and
# uncertainties held in memory and, for BENCH_FILE_CONFIGS (default the
# first configuration), written to HDF5 beside the memberships, with R's
# heap at its largest over the fit) and each worker's peak as its
# own increase over a fresh worker's baseline, in RSS and in PSS (forked
# workers share R's pages with the driver; PSS, sampled from
# /proc/PID/smaps_rollup every 0.1 s, counts a shared page by its share)
# against the worker's share of the data (goal: at most twice the share),
# and whether the fits are identical across configurations and equal to
# the in-memory fit.  Then the cost model: read bandwidth, compute per row
# and pass, the exchange of one sweep (measured on the same workers with
# answers of the fit's size), checked against the measured time per pass
# and extrapolated to 1e9 rows on 32 machines.  Each configuration runs in a
# fresh R process, so that each peak is its own; the in-memory fit is
# skipped when the machine's available memory cannot hold it
# (BENCH_MEMORY_GB, the estimate, default 3.5 x the data).  The machine's
# load average is printed beside each table, and at the end of each
# block-wise run beside its row.  The results are kept in BENCH_DIR
# (BENCH_REUSE=1 prints the tables from them and runs only what is missing).
suppressMessages({
  library(rivulet)
  library(HDF5Array)
  library(BiocParallel)
})

# Workers started as new processes (SnowParam) find the package where this
# session found it.
libs <- Sys.getenv("R_LIBS")
if (nzchar(libs))
  Sys.setenv(R_LIBS = paste(normalizePath(strsplit(libs, ":")[[1]], mustWork = FALSE),
                            collapse = ":"))
n <- as.numeric(Sys.getenv("BENCH_N", "2e6"))
passes <- as.integer(Sys.getenv("BENCH_PASSES", "4"))
configs <- strsplit(Sys.getenv("BENCH_CONFIGS", "1x1,2x1,4x1,8x1,2x4"), ",")[[1]]
p <- 10L
k <- 5L
dir <- Sys.getenv("BENCH_DIR", tempdir())
h5 <- file.path(dir, sprintf("bench-distributed-%g.h5", n))
data_mb <- 2 * n * p * 8 / 2^20
load_avg <- function() sub(".*load average: ", "load average ", system("uptime", intern = TRUE))
kb_field <- function(file, field) {
  l <- tryCatch(readLines(file), error = function(e) character(0))
  v <- l[startsWith(l, paste0(field, ":"))]
  if (!length(v)) return(NA_real_)
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", v[1])) / 1024
}
hwm <- function(pid = Sys.getpid()) kb_field(sprintf("/proc/%d/status", pid), "VmHWM")
rss_pss <- function(pid) {
  f <- sprintf("/proc/%d/smaps_rollup", pid)
  c(rss = kb_field(f, "Rss"), pss = kb_field(f, "Pss"))
}

# One configuration, run by a fresh R process (Rscript this.R --run ...).
args <- commandArgs(trailingOnly = TRUE)
if (length(args) && args[1] == "--run") {
  mode <- args[2]
  w <- as.integer(args[3])
  threads <- as.integer(args[4])
  out <- args[5]
  st <- readRDS(sub("\\.h5$", "-start.rds", h5))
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
  # The session's own baseline with the packages loaded, and R's heap.
  base <- hwm()
  heap_base <- sum(gc()[, 2])
  gc(reset = TRUE)
  if (mode == "memory") {
    x <- as.matrix(X)
    v <- as.matrix(V)
    gc()
    r <- timed(rivulet(x, v, k = k, centers = st$centers, sigma2 = st$sigma2, tol = 0,
                       maxit = passes, threads = w * threads))
    res <- list(time = r$per_pass, total = r$total, driver = hwm(), base = base, fit = r$fit)
  } else {
    # Forked workers run one engine thread each; workers of several threads
    # are new processes.
    bp <- if (threads > 1L) SnowParam(w) else MulticoreParam(w)
    bpstart(bp)
    pool <- rivulet:::worker_pool(bp, NULL)
    # Runs f() once on every worker.
    on_workers <- function(f) {
      environment(f) <- asNamespace("rivulet")
      for (i in seq_len(w)) pool$send(i, f, list())
      lapply(seq_len(w), function(i) pool$recv(i)$value)
    }
    # The baseline of a worker that has loaded what the fit loads.
    pids <- unlist(on_workers(function() {
      requireNamespace("HDF5Array", quietly = TRUE)
      Sys.getpid()
    }))
    # Closed before the fit, whose own pool the workers then serve.
    pool$close()
    fresh <- vapply(pids, rss_pss, numeric(2))
    # A sampler of the workers' RSS and PSS, until the stop file appears.
    samples <- tempfile()
    stop_file <- tempfile()
    cmd <- sprintf(paste(
      "while [ ! -e %s ]; do for p in %s; do",
      "awk -v p=$p '/^Rss:/{r=$2} /^Pss:/{s=$2} END{print p, r, s}' /proc/$p/smaps_rollup;",
      "done; sleep 0.1; done > %s 2>/dev/null"),
      stop_file, paste(pids, collapse = " "), samples)
    system2("bash", c("-c", shQuote(cmd)), wait = FALSE)
    out_h5 <- tempfile(fileext = ".h5")
    # The memberships go to HDF5; the clusters and uncertainties are held
    # here ("blocks") or written beside them ("blocks-file").
    # (The sampler stops also when the fit fails.)
    r <- tryCatch(timed(rivulet(X, V, k = k, centers = st$centers, sigma2 = st$sigma2,
                                tol = 0, maxit = passes, BPPARAM = bp, threads = threads,
                                blocks = c(list(membership = out_h5),
                                           if (mode == "blocks-file") list(per_row = "file")))),
                  finally = file.create(stop_file))
    driver <- hwm()
    heap_max <- sum(gc()[, 6])
    if (mode == "blocks-file") r$fit$cluster <- as.vector(r$fit$cluster)
    Sys.sleep(0.3)
    s <- read.table(samples, col.names = c("pid", "rss", "pss"))
    peak_hwm <- vapply(pids, hwm, 0)
    unlink(c(out_h5, samples, stop_file))
    # The exchange of one sweep on these workers: answers of the fit's size
    # (one vector of the trial sums per block) from a grid of as many
    # blocks, sent to all workers before any is read, added in block order.
    nb <- r$fit$blocks$count
    len <- k * (6 * p + 1)
    tiny <- rivulet:::block_source(matrix(0, 512 * nb, p), matrix(1, 512 * nb, p), NULL, NULL)
    cf <- rivulet:::new_cluster_fit(rivulet:::worker_pool(bp, NULL), tiny, rivulet:::data_grid(tiny$n, 512L), TRUE,
                                    FALSE, NULL)
    answer <- function(d, params, slot) numeric(params$len)
    environment(answer) <- asNamespace("rivulet")
    ex <- median(vapply(1:20, function(i) system.time(
      rivulet:::block_total(cf$map(answer, list(len = len))))[["elapsed"]], 0))
    cf$close()
    bpstop(bp)
    res <- list(time = r$per_pass, total = r$total, load = r$first - r$per_pass,
                driver = driver, base = base, heap_base = heap_base, heap_max = heap_max,
                fresh_rss = fresh["rss", ], fresh_pss = fresh["pss", ],
                peak_rss = tapply(s$rss, s$pid, max)[as.character(pids)] / 1024,
                peak_pss = tapply(s$pss, s$pid, max)[as.character(pids)] / 1024,
                hwm = peak_hwm, exchange = ex, fit = r$fit)
  }
  # What the tables need (an in-memory fit holds the data too).
  keep <- c("centers", "sigma2", "loglik", "passes", "blocks",
            if (mode != "memory") "cluster")
  res$fit <- unclass(res$fit)[keep]
  res$load_average <- load_avg()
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

available_gb <- function() kb_field("/proc/meminfo", "MemAvailable") / 1024
need_gb <- as.numeric(Sys.getenv("BENCH_MEMORY_GB", 3.5 * data_mb / 1024))
# Each configuration's result is kept in BENCH_DIR; BENCH_REUSE=1 prints
# the tables from the results there and runs only the missing ones.
run <- function(mode, w, t) {
  out <- file.path(dir, sprintf("result-%g-%d-%s-%dx%d.rds", n, passes, mode, w, t))
  if (Sys.getenv("BENCH_REUSE") == "1" && file.exists(out)) return(readRDS(out))
  unlink(out)
  script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c(script, "--run", mode, w, t, out),
                    env = c(sprintf("BENCH_N=%s", n), sprintf("BENCH_PASSES=%d", passes),
                            sprintf("BENCH_DIR=%s", dir)))
  if (status != 0 || !file.exists(out)) return(NULL)
  readRDS(out)
}

# The configurations whose fit also runs with the clusters and
# uncertainties written to HDF5 (per_row = "file"), for the driver's table.
file_configs <- strsplit(Sys.getenv("BENCH_FILE_CONFIGS", configs[1]), ",")[[1]]
rows <- list()
mem_rows <- list()
driver_rows <- list()
fits <- list()
mem_fits <- list()
results <- list()
for (cfg in configs) {
  wt <- as.integer(strsplit(cfg, "x")[[1]])
  w <- wt[1]
  t <- wt[2]
  mem <- if (available_gb() > need_gb) run("memory", w, t) else {
    cat(sprintf("%s: in-memory fit skipped (%.1f GB available, %.1f GB needed)\n", cfg,
                available_gb(), need_gb))
    NULL
  }
  blk <- run("blocks", w, t)
  if (is.null(blk)) next
  fits[[cfg]] <- blk$fit
  results[[cfg]] <- blk
  if (!is.null(mem)) mem_fits[[cfg]] <- mem$fit
  on_file <- if (cfg %in% file_configs) run("blocks-file", w, t)
  parts <- c("centers", "sigma2", "loglik", "cluster", "passes")
  driver_rows[[length(driver_rows) + 1L]] <- data.frame(
    config = cfg,
    R_base_MB = blk$base,
    per_row_MB = n * 12 / 2^20,
    in_memory_peak_MB = blk$driver,
    in_memory_increase_MB = blk$driver - blk$base,
    in_memory_R_heap_increase_MB = blk$heap_max - blk$heap_base,
    on_disk_peak_MB = if (is.null(on_file)) NA else on_file$driver,
    on_disk_increase_MB = if (is.null(on_file)) NA else on_file$driver - on_file$base,
    on_disk_R_heap_increase_MB = if (is.null(on_file)) NA else on_file$heap_max - on_file$heap_base,
    on_disk_over_goal = if (is.null(on_file)) NA else on_file$driver / 500,
    identical = if (is.null(on_file)) NA else identical(on_file$fit[parts], blk$fit[parts]),
    load_average = sub("load average ", "", if (is.null(on_file)) blk$load_average
                                             else on_file$load_average))
  share <- data_mb / w
  rel <- function(a, b) max(abs(a - b) / pmax(abs(b), 1e-300))
  rows[[length(rows) + 1L]] <- data.frame(
    config = cfg,
    threads = w * t,
    load_average_blocks = sub("load average ", "", blk$load_average),
    memory_s_pass = if (is.null(mem)) NA else mem$time,
    blocks_s_pass = blk$time,
    ratio = if (is.null(mem)) NA else blk$time / mem$time,
    load_s = blk$load,
    read_MB_s = data_mb / blk$load,
    memory_fit_MB = if (is.null(mem)) NA else mem$driver,
    driver_MB = blk$driver,
    R_base_MB = blk$base,
    rel_diff_memory = if (is.null(mem)) NA else
      max(rel(blk$fit$loglik, mem$fit$loglik), rel(blk$fit$centers, unname(mem$fit$centers)),
          rel(blk$fit$sigma2, unname(mem$fit$sigma2))))
  mem_rows[[length(mem_rows) + 1L]] <- data.frame(
    config = cfg,
    share_MB = share,
    fresh_RSS_MB = max(blk$fresh_rss),
    peak_RSS_MB = max(blk$hwm),
    RSS_increase_MB = max(blk$hwm - blk$fresh_rss),
    fresh_PSS_MB = max(blk$fresh_pss),
    peak_PSS_MB = max(blk$peak_pss),
    PSS_increase_MB = max(blk$peak_pss - blk$fresh_pss),
    increase_over_share = max(blk$hwm - blk$fresh_rss, blk$peak_pss - blk$fresh_pss) / share)
}
tab <- do.call(rbind, rows)
cat(sprintf("\nTime per pass and the driver's peak RSS (%s)\n", load_avg()))
print(format(tab, digits = 3), row.names = FALSE)
cat(sprintf(paste(
  "\nThe driver's peak RSS beside the session's own with the packages loaded (R_base_MB),",
  "the memberships written to HDF5 and the clusters and uncertainties (per_row_MB) held in",
  "memory or written beside them (per_row = \"file\"); goal: under 500 MB (%s)\n"), load_avg()))
print(format(do.call(rbind, driver_rows), digits = 3), row.names = FALSE)
cat(sprintf("\nEach worker's memory, the largest of the workers (%s)\n", load_avg()))
print(format(do.call(rbind, mem_rows), digits = 3), row.names = FALSE)
same <- vapply(fits, function(f) identical(f[parts], fits[[1]][parts]), TRUE)
cat(sprintf("block-wise fits identical across configurations: %s\n", all(same)))

# The cost model: a pass is S sweeps (one membership step and the
# evaluations of the variance step); a sweep costs the compute of its rows,
# spread over the workers' threads, plus the exchange: one message to every
# worker, the blocks' sums back, added here in block order.  The exchange
# is measured on each configuration's own workers; the compute per row
# comes from the configuration with the fewest threads.
one <- tab[which.min(tab$threads), ]
f1 <- fits[[one$config]]
sweeps <- (f1$blocks$sweeps - 1) / f1$passes
exch <- vapply(results, `[[`, 0, "exchange")
compute_row <- max(one$blocks_s_pass - exch[[one$config]] * sweeps, 0) * one$threads / n
pred <- compute_row * n / tab$threads + exch * sweeps
cat(sprintf(paste(
  "\nCost model (%s)\n  read %.0f MB/s per worker (%s); %.1f sweeps per pass; compute %.3g s",
  "per million rows and pass on one thread\n"),
  load_avg(), one$read_MB_s, one$config, sweeps, compute_row * 1e6))
print(format(data.frame(config = tab$config, exchange_ms_sweep = 1000 * exch,
                        exchange_s_pass = exch * sweeps,
                        measured_s_pass = tab$blocks_s_pass, model_s_pass = pred,
                        model_over_measured = pred / tab$blocks_s_pass),
             digits = 3), row.names = FALSE)

# 1e9 rows on 32 machines of 8 one-thread workers.  The exchange of a sweep
# grows with the workers (one message each, read in turn) and with the
# blocks (one vector of sums each, received and added here): a + b workers
# + c blocks, c measured here by serialising, reading back and adding the
# sums of the fit's blocks, a and b fitted to the measured exchanges;
# between machines one round trip of the network (0.2 ms assumed) and the
# bytes of the sums (at 1 GB/s) are added.
nb <- f1$blocks$count
len <- k * (6 * p + 1)
sums <- replicate(nb, rnorm(len), simplify = FALSE)
c_block <- median(vapply(1:5, function(i) system.time(
  rivulet:::block_total(unserialize(serialize(sums, NULL, xdr = FALSE))))[["elapsed"]], 0)) / nb
wk <- as.numeric(sub("x.*", "", names(exch)))
ab <- if (length(unique(wk)) > 1) coef(lm(I(exch - c_block * nb) ~ wk)) else
  c(exch[[1]] - c_block * nb, 0)
# Neither part is below zero (the measured exchanges are a few ms, with noise).
ab <- pmax(ab, 0)
big <- 1e9
machines <- 32
cores <- 8
nw <- machines * cores
per_worker_mb <- 2 * big * p * 8 / 2^20 / nw
cat(sprintf(paste(
  "\n1e9 rows on %d machines of %d workers (%s)\n",
  "  exchange model: %.2f ms + %.3f ms per worker + %.4f ms per block of sums\n",
  "  each worker holds %.0f MB of data (and %.0f MB of memberships), read once in %.0f s",
  "at %.0f MB/s\n"),
  machines, cores, load_avg(), 1000 * ab[1], 1000 * ab[2], 1000 * c_block,
  per_worker_mb, big * k * 8 / 2^20 / nw, per_worker_mb / one$read_MB_s, one$read_MB_s))
pred_big <- do.call(rbind, lapply(c(65536, 2^20), function(block) {
  nbb <- ceiling(big / block)
  ex <- ab[1] + ab[2] * nw + c_block * nbb + 2e-4 + nbb * len * 8 / 1e9
  data.frame(block_rows = block, blocks = nbb, compute_s_pass = compute_row * big / nw,
             exchange_ms_sweep = 1000 * ex, exchange_s_pass = ex * sweeps,
             s_per_pass = compute_row * big / nw + ex * sweeps)
}))
print(format(pred_big, digits = 3), row.names = FALSE)
