# Block-wise fits of every model beside the in-memory fit, and the starts of
# one fit as futures beside the starts run in the session.
#
#   make r-install && R_LIBS=.rlib Rscript bench/blockmodels.R
#   BENCH_N=1e6 BENCH_WORKERS=4 R_LIBS=.rlib Rscript bench/blockmodels.R
#
# Table 1: n x 6 rows (BENCH_N, default 2e5) in 4 clusters with
# heterogeneous measurement variances, written to an HDF5 file chunked by
# rows; for every model the same fit (fixed start centres, BENCH_PASSES
# passes, default 10, tol = 0; a full model's diagonal start fit takes as
# many) runs
#   - in memory, rivulet() on BENCH_WORKERS threads (default 4),
#   - from the file on MulticoreParam(BENCH_WORKERS) workers of one thread,
#   - from the file in this session (one thread, blocks read at every sweep).
# Printed: seconds of each whole fit, seconds per pass and their ratio to
# the in-memory fit's, the largest difference of the centres from the
# in-memory fit relative to the largest centre, and whether the fits read in this session and on
# BENCH_WORKERS workers are identical().
# Table 2: the starts of one fit (init = "kmeans", nstart = 8, BENCH_START_N
# rows, default 1e5) in this session on 1 and on BENCH_WORKERS threads,
# and as futures on plan(multisession, workers = BENCH_WORKERS) with
# start_jobs = TRUE: seconds, ratios to the session's, identical().  The machine's load average is printed
# beside each table.
suppressMessages({
  library(rivulet)
  library(HDF5Array)
  library(BiocParallel)
})

n <- as.numeric(Sys.getenv("BENCH_N", "2e5"))
passes <- as.integer(Sys.getenv("BENCH_PASSES", "10"))
w <- as.integer(Sys.getenv("BENCH_WORKERS", "4"))
start_n <- as.numeric(Sys.getenv("BENCH_START_N", "1e5"))
p <- 6L
k <- 4L
rows <- 16384L

set.seed(1)
# Overlapping clusters, so that every model takes many passes.
centres <- matrix(rnorm(k * p, sd = 1), k, p)
cl <- sample(k, n, replace = TRUE)
v <- matrix(rexp(n * p, 1 / 0.3), n, p)
x <- centres[cl, ] + matrix(rnorm(n * p), n, p) * sqrt(0.5 + v)
h5 <- tempfile(fileext = ".h5")
X <- writeHDF5Array(x, h5, "x", chunkdim = c(rows, p))
V <- writeHDF5Array(v, h5, "var", chunkdim = c(rows, p))
start <- centres + 0.2

# (The start variances come from a random sample of the rows: the same
# seed gives every fit the same.)
fit <- function(model, xx, vv, maxit = passes, ...) {
  set.seed(5)
  suppressWarnings(rivulet(xx, vv, k = k, centers = start, model = model, tol = 0,
                           maxit = maxit, verbose = FALSE, ...))
}
timed <- function(expr) {
  t <- system.time(r <- expr)[["elapsed"]]
  list(t = t, fit = r)
}
parts <- c("cluster", "centers", "sigma2", "loglik", "passes", "loglik_trace")

cat(sprintf("Block-wise fits of every model: n = %g x %d, k = %d, %d passes, blocks of %d rows\n",
            n, p, k, passes, rows))
cat("load average:", sub(".*load average: ", "", system("uptime", intern = TRUE)), "\n\n")
# Seconds per pass: the difference of the fits with 3 * 'passes' passes and
# with 'passes', over the passes between (the fixed costs -- loading and
# scanning the blocks, the start sample, the final memberships -- cancel;
# a full model's passes count those of its diagonal start fit as well).
tab <- NULL
for (model in c("EII", "VII", "EEI", "VVI", "EEE", "VVV")) {
  per_pass <- function(...) {
    a <- timed(fit(model, maxit = passes, ...))
    b <- timed(fit(model, maxit = 3L * passes, ...))
    between <- (b$fit$passes - a$fit$passes) * (if (model %in% c("EEE", "VVV")) 2 else 1)
    list(total = a$t, pass = (b$t - a$t) / between, fit = a$fit)
  }
  mem <- per_pass(x, v, threads = w)
  one <- per_pass(X, V, blocks = list(rows = rows))
  many <- per_pass(X, V, BPPARAM = MulticoreParam(w), blocks = list(rows = rows), threads = 1)
  tab <- rbind(tab, data.frame(
    model = model, memory_s = mem$total, workers_s = many$total, session_s = one$total,
    memory_pass = mem$pass, workers_pass = many$pass, ratio_w = many$pass / mem$pass,
    session_pass = one$pass, ratio_s = one$pass / mem$pass,
    centre_diff = max(abs(many$fit$centers - mem$fit$centers)) / max(abs(mem$fit$centers)),
    identical_1_w = identical(one$fit[parts], many$fit[parts])))
}
names(tab) <- sub("workers", sprintf("workers%d", w), names(tab))
print(tab, digits = 3, row.names = FALSE)
cat("load average:", sub(".*load average: ", "", system("uptime", intern = TRUE)), "\n\n")

cat(sprintf(paste("The starts of one fit: n = %g x %d, k = 6, init = \"kmeans\", nstart = 8,",
                  "in this session and on %d multisession workers\n"), start_n, p, w))
cat("load average:", sub(".*load average: ", "", system("uptime", intern = TRUE)), "\n")
set.seed(2)
cs <- matrix(rnorm(6 * p, sd = 2.5), 6, p)
xs <- cs[sample(6, start_n, TRUE), ] + matrix(rnorm(start_n * p), start_n, p)
vs <- matrix(rexp(start_n * p, 1 / 0.3), start_n, p)
run <- function(jobs, threads = 1L) {
  set.seed(3)
  f <- rivulet(xs, vs, k = 6, init = "kmeans", nstart = 8, verbose = FALSE,
               threads = threads, start_jobs = jobs)
  f$call <- NULL
  f
}
here <- timed(run(FALSE))
threaded <- timed(run(FALSE, w))
future::plan(future::multisession, workers = w)
invisible(future::value(future::future(NULL)))   # workers started before the clock
jobs <- timed(run(TRUE))
future::plan(future::sequential)
print(data.frame(session_1thread_s = here$t, session_threads_s = threaded$t,
                 futures_s = jobs$t, ratio_1thread = jobs$t / here$t,
                 ratio_threads = jobs$t / threaded$t,
                 identical = identical(here$fit, jobs$fit) && identical(here$fit, threaded$fit)),
      digits = 3, row.names = FALSE)
cat("load average:", sub(".*load average: ", "", system("uptime", intern = TRUE)), "\n")
unlink(h5)
