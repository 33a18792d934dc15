# The fitting engine against a plain mixture EM, side by side in one run.
#
#   make bench-engine              n = 1e3, 1e4, 1e5
#   make bench-engine LARGE=1      also n = 1e6
#   SIZES=1e6 LARGE=1 make bench-engine   n = 1e6 alone
#
# For each n (d = 10 columns, k = 5 clusters) and for measurement variances
# 0 and heteroscedastic (exponential, mean 0.5), with one given start
# (centres: k rows of the data; variances 1) and relative tolerance 1e-5:
#
#   * the engine of rivulet() (fit_engine(), log-likelihood rule) on 1 and
#     8 threads, against mclust::em(modelName = "VII") from the same start
#     (its tolerance is also on the relative change of the log-likelihood);
#     mclust ignores the measurement variances, so for heteroscedastic data
#     it fits another model to the same data: the comparison is of cost;
#   * rivulet() with its defaults against mclust::Mclust(G = 5,
#     modelNames = "VII") end to end (each with its own starts).
#
# Printed: seconds (best of a few repetitions for small n), passes or EM
# iterations, evaluation points of the variance step per pass, the ratios
# (rivulet / mclust), log-likelihoods, the peak memory beyond the input
# (resident size of the process; VmHWM reset through /proc/self/clear_refs
# after the memory freed by earlier fits was given back to the system, as
# a fit would otherwise reuse it unseen),
# and the threads used.  The engine runs on 1 and 8 threads: printed are
# the speed-up of 8 threads and the share of the memory bandwidth that a fit
# streams (bytes read and written by its sweeps per second, against the
# triad of bench/cpp/bench_triad.cpp run at the start, on 1 and 8 threads;
# TRIAD= names the program, which make bench-engine builds), and the
# sweeps' kernels in the cache on 1 and 8 threads at once, the scaling that
# the cores allow work that does not touch memory, with the load of the
# machine (uptime) above every table.  Targets (single thread): one-start ratio <= 2 for
# var = 0 and <= 5 for heteroscedastic data at n = 1e5; <= 2 for
# heteroscedastic data with 4 threads; the default rivulet() no slower than
# the end-to-end peer at n >= 1e5; time per pass linear in n; peak memory
# beyond the input below one input matrix.
suppressPackageStartupMessages({
  library(rivulet)
  if (!requireNamespace("mclust", quietly = TRUE))
    utils::install.packages("mclust", repos = "https://cloud.r-project.org")
  library(mclust)
})

large <- nzchar(Sys.getenv("LARGE")) || "--large" %in% commandArgs(TRUE)
sizes <- c(1e3, 1e4, 1e5, if (large) 1e6)
# SIZES=1e6 (comma-separated) runs those sizes only.
if (nzchar(Sys.getenv("SIZES"))) sizes <- as.numeric(strsplit(Sys.getenv("SIZES"), ",")[[1]])
p <- 10L
k <- 5L
tol <- 1e-5

rss_kb <- function(field) {
  s <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", s[startsWith(s, field)]))
}
# Seconds (best of reps), peak resident memory beyond the start (MB), value.
measure <- function(expr, reps) {
  expr <- substitute(expr)
  env <- parent.frame()
  best <- Inf
  peak <- NA
  for (r in seq_len(reps)) {
    rivulet:::release_memory()
    ok <- try(writeLines("5", "/proc/self/clear_refs"), silent = TRUE)
    before <- rss_kb("VmRSS:")
    t <- system.time(value <- eval(expr, env))[["elapsed"]]
    if (!inherits(ok, "try-error")) peak <- max(peak, (rss_kb("VmHWM:") - before) / 1024, na.rm = TRUE)
    best <- min(best, t)
  }
  list(seconds = best, peak = peak, value = value)
}

simulate <- function(n, het) {
  set.seed(1)
  centres <- matrix(rnorm(k * p, 0, 1.2), k, p)
  cl <- sample.int(k, n, TRUE)
  v <- if (het) matrix(rexp(n * p, 2), n, p) else 0
  x <- centres[cl, ] + matrix(rnorm(n * p), n, p) * sqrt(0.6 + v)
  list(x = x, v = v, start = x[seq_len(k) * 7L, , drop = FALSE])
}

row <- function(...) cat(sprintf(...), "\n", sep = "")
load_line <- function() cat("load:", system("uptime", intern = TRUE), "\n")
threads_used <- c(1L, 8L)

# Memory bandwidth (GB/s) on 1 and 8 threads, measured now.
triad <- Sys.getenv("TRIAD", file.path("build", "cpp", "bench_triad"))
bandwidth <- if (file.exists(triad)) {
  out <- system2(triad, as.character(threads_used), stdout = TRUE)
  b <- as.numeric(sub("^triad [0-9]+ ", "", out))
  names(b) <- sub("^triad ([0-9]+) .*", "\\1", out)
  b
} else c(`1` = NA, `8` = NA)
load_line()
row("memory bandwidth (triad): %.1f GB/s on 1 thread, %.1f GB/s on 8 threads",
    bandwidth[["1"]], bandwidth[["8"]])
# The ceiling that the cores set: the sweeps' kernels on one block in the
# cache, on 1 thread and on 8 at once (bench/cpp/bench_sweep_cost.cpp;
# SWEEP_COST= names the program, which make bench-engine builds).
sweep_cost <- Sys.getenv("SWEEP_COST", file.path("build", "cpp", "bench_sweep_cost"))
if (file.exists(sweep_cost)) {
  load_line()
  writeLines(system2(sweep_cost, "8", stdout = TRUE))
}
# Bytes that the sweeps of a fit must read and write: every membership step
# reads the data (and the variances) and writes the memberships; with
# heteroscedastic variances every evaluation point of the variance step
# reads the data, the variances and the memberships, except the first of
# each pass, which is at the membership step's own parameters and made in
# its sweep (with one common variance an evaluation costs no sweep).  The
# share is these bytes / the fit's seconds / the triad's bytes per second.
streamed <- function(f, n, het)
  8 * n * (p * (1 + het) + k) * (f$passes + 1) +
    if (het) 8 * n * (2 * p + k) * (sum(f$evaluations) - f$passes) else 0

row("%-7s %-4s %-24s %9s %7s %9s %8s %16s %9s %3s",
    "n", "var", "fit", "seconds", "passes", "eval/pass", "ratio", "loglik", "peak MB", "thr")
for (n in sizes) {
  load_line()
  reps <- if (n <= 1e4) 5L else 1L
  input_mb <- n * p * 8 / 2^20
  for (het in c(FALSE, TRUE)) {
    d <- simulate(n, het)
    vname <- if (het) "het" else "0"
    s2 <- rep(1, k)
    m <- measure(mclust::em(d$x, modelName = "VII",
                            parameters = list(pro = rep(1 / k, k), mean = t(d$start),
                                              variance = list(sigmasq = s2)),
                            control = mclust::emControl(tol = c(tol, sqrt(.Machine$double.eps)))),
                 reps)
    mit <- attr(m$value, "info")[["iterations"]]
    per_pass <- secs <- NULL
    for (th in threads_used) {
      e <- measure(rivulet:::fit_engine(d$x, d$v, k, d$start, s2, tol = tol, del0 = 1e-4,
                                        maxit = 10000L, threads = th), reps)
      f <- e$value
      row("%-7g %-4s %-24s %9.3f %7d %9.2f %8.2f %16.2f %9.1f %3d", n, vname,
          "engine, one start", e$seconds, f$passes, mean(f$evaluations),
          e$seconds / m$seconds, f$loglik, e$peak, f$threads)
      per_pass <- c(per_pass, (e$seconds / f$passes) / (m$seconds / mit))
      secs <- c(secs, e$seconds)
      # (Fits of a few milliseconds are too short for these figures.)
      if (e$seconds >= 0.005)
        row("%-7g %-4s   %d thread(s): %.1f GB/s streamed, %.0f %% of the triad's %.1f GB/s",
            n, vname, f$threads, streamed(f, n, het) / e$seconds / 1e9,
            100 * streamed(f, n, het) / e$seconds / 1e9 / bandwidth[[as.character(th)]],
            bandwidth[[as.character(th)]])
    }
    if (min(secs) >= 0.005)
      row("%-7g %-4s 8 threads: %.2fx the speed of 1", n, vname, secs[1] / secs[2])
    row("%-7g %-4s %-24s %9.3f %7d %9s %8s %16.2f %9.1f %3s", n, vname,
        "mclust::em VII", m$seconds, as.integer(mit), "", "", m$value$loglik, m$peak, "")
    row("%-7g %-4s time per engine pass / per EM iteration: %.2f (1 thread), %.2f (8 threads)",
        n, vname, per_pass[1], per_pass[2])

    if (n <= 1e5 || large) {
      r <- measure(rivulet(d$x, d$v, k = k, verbose = FALSE), 1L)
      M <- measure(mclust::Mclust(d$x, G = k, modelNames = "VII", verbose = FALSE), 1L)
      row("%-7g %-4s %-24s %9.3f %7d %9s %8.2f %16.2f %9.1f %3s", n, vname,
          "rivulet() defaults", r$seconds, r$value$passes, "", r$seconds / M$seconds,
          r$value$loglik, r$peak, "")
      row("%-7g %-4s %-24s %9.3f %7s %9s %8s %16.2f %9.1f %3s", n, vname,
          "mclust::Mclust VII", M$seconds, "", "", "", M$value$loglik, M$peak, "")
    }
    row("%-7g %-4s input matrix %.1f MB", n, vname, input_mb)
  }
}

# Interrupts: a fit with many clusters, whose one evaluation sweep takes a
# good part of a second, is interrupted (SIGINT) in a forked process after
# two seconds; printed is the time from the signal to R's interrupt
# condition, beside the time of one pass and of one sweep.
if (.Platform$OS.type == "unix") {
  n <- if (large) 1e6 else 2e5
  kk <- 40L
  set.seed(2)
  x <- matrix(rnorm(n * p), n, p)
  v <- matrix(rexp(n * p, 2), n, p)
  one <- measure(rivulet:::fit_engine(x, v, kk, x[seq_len(kk), ], rep(1, kk), tol = 0,
                                      del0 = 1e-4, maxit = 1L, threads = 1L), 1L)
  job <- parallel::mcparallel(tryCatch({
    rivulet:::fit_engine(x, v, kk, x[seq_len(kk), ], rep(1, kk), tol = 0, del0 = 1e-4,
                         maxit = 1000L, threads = 1L)
    NA_real_
  }, interrupt = function(e) as.numeric(Sys.time())))
  Sys.sleep(2)
  sent <- as.numeric(Sys.time())
  tools::pskill(job$pid, tools::SIGINT)
  caught <- parallel::mccollect(job, wait = TRUE)[[1]]
  sweeps <- one$value$evaluations + 1
  row("interrupt: n = %g, k = %d, het: one pass %.2f s (%d sweeps, %.2f s each); interrupt honoured after %.3f s",
      n, kk, one$seconds, as.integer(sweeps), one$seconds / sweeps, caught - sent)
}
