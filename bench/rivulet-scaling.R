# Scaling of a rivulet() fit with the number of rows: time per pass and peak
# memory beyond the input for n = 1e3, 1e4, 1e5 rows x 10 columns, k = 5.
#
#   make r-install && R_LIBS=.rlib Rscript bench/rivulet-scaling.R
#
# Every fit makes up to 'passes' passes (tol = 0, maxit = passes) from the
# same kind of start, so that the time per pass compares like with like; the
# cost of a pass should grow linearly in n (ratio about 10 between sizes).
# Memory beyond the input is measured twice: the peak of R's heap during the
# fit (gc "max used" after gc(reset = TRUE), less what was in use before) and
# the peak resident size of the process (VmHWM after resetting it through
# /proc/self/clear_refs, less the resident size before; it includes the
# compiled code's own arrays).  The target is below the size of one input
# matrix (n x 10 doubles).
suppressPackageStartupMessages(library(rivulet))

sizes <- c(1e3, 1e4, 1e5)
p <- 10L
k <- 5L
passes <- 20L
reps <- c(10L, 3L, 1L)  # repetitions per size; the fastest is reported

simulate <- function(n, seed) {
  set.seed(seed)
  centres <- matrix(rnorm(k * p, sd = 2), k, p)
  sigma2 <- seq(0.1, 0.3, length.out = k)
  z <- sample.int(k, n, replace = TRUE)
  var <- 10^runif(n, -2, 0) * matrix(rgamma(n * p, 2, 2), n, p)
  x <- centres[z, ] + matrix(rnorm(n * p, sd = sqrt(sigma2[z] + var)), n, p)
  list(x = x, var = var, centres = centres + rnorm(k * p, sd = 0.3),
       sigma2 = rep(0.5, k))
}

status_kb <- function(field) {
  f <- "/proc/self/status"
  if (!file.exists(f)) return(NA_real_)
  line <- grep(paste0("^", field, ":"), readLines(f), value = TRUE)
  if (!length(line)) return(NA_real_)
  as.numeric(sub("^[^0-9]*([0-9]+).*$", "\\1", line))
}
reset_hwm <- function() {
  ok <- tryCatch({ cat("5", file = "/proc/self/clear_refs"); TRUE },
                 error = function(e) FALSE, warning = function(w) FALSE)
  ok
}
heap_bytes <- function(g, col) sum(g[, col] * c(56, 8))  # Ncells, Vcells

fit_once <- function(d) {
  suppressWarnings(rivulet(d$x, d$var, k = k, centers = d$centres, sigma2 = d$sigma2,
                           tol = 0, maxit = passes, verbose = FALSE))
}

rows <- list()
for (s in seq_along(sizes)) {
  n <- sizes[s]
  d <- simulate(n, seed = s)
  input_mb <- n * p * 8 / 2^20
  fit_once(d)  # warm-up

  times <- numeric(reps[s])
  for (r in seq_len(reps[s])) {
    times[r] <- system.time(fit <- fit_once(d))[["elapsed"]]
    fit <- NULL
  }

  # Memory of one more fit.
  invisible(gc())
  g0 <- gc(reset = TRUE)
  used0 <- heap_bytes(g0, "used")
  rss0 <- status_kb("VmRSS")
  hwm_ok <- reset_hwm()
  fit <- fit_once(d)
  hwm <- status_kb("VmHWM")
  g1 <- gc()
  heap_peak_mb <- (heap_bytes(g1, "max used") - used0) / 2^20
  rss_peak_mb <- if (hwm_ok) (hwm - rss0) / 1024 else NA_real_

  rows[[s]] <- data.frame(
    n = n, passes = fit$passes, seconds = min(times),
    ms_per_pass = 1000 * min(times) / fit$passes,
    input_matrix_mb = input_mb, heap_peak_mb = heap_peak_mb,
    rss_peak_mb = rss_peak_mb)
  fit <- NULL
}
tab <- do.call(rbind, rows)
tab$ratio <- c(NA, tab$ms_per_pass[-1] / tab$ms_per_pass[-nrow(tab)])
tab$ratio_per_row <- tab$ratio / c(NA, sizes[-1] / sizes[-length(sizes)])

cat(sprintf("rivulet() scaling: %d columns, k = %d, at most %d passes per fit\n\n", p, k, passes))
print(format(tab, digits = 3), row.names = FALSE)
cat("\nratio: time per pass against the size before (10 = linear in n);",
    "ratio_per_row: that ratio over the growth in n (1 = linear)\n")
cat("heap_peak_mb: R heap beyond the input during the fit;",
    "rss_peak_mb: process peak beyond its size before the fit\n")
big <- tab[nrow(tab), ]
worst <- max(big$heap_peak_mb, big$rss_peak_mb, na.rm = TRUE)
cat(sprintf("\nn = %g: peak beyond the input %.2f MB against one input matrix of %.2f MB: %s\n",
            big$n, worst, big$input_matrix_mb,
            if (worst < big$input_matrix_mb) "below the target" else "ABOVE the target"))
lin <- tab$ratio_per_row[-1]
cat(sprintf("time per pass grows by %s times the growth in n: %s\n",
            paste(format(lin, digits = 3), collapse = " and "),
            if (all(lin < 1.5)) "linear" else "NOT linear"))
