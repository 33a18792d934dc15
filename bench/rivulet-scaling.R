# Scaling of a rivulet() fit with the number of rows: time per pass and peak
# memory beyond the input for n = 1e3, 1e4, 1e5 rows x 10 columns, k = 5.
#
#   make r-install && R_LIBS=.rlib Rscript bench/rivulet-scaling.R
#
# The data of every size come from the same mixture, and every fit starts
# from the same perturbed centres and makes up to 'passes' passes (tol = 0,
# maxit = passes), so that the time per pass compares like with like; it
# should grow linearly in n (ratio about 10 between sizes).  A pass runs the
# optimizer, which evaluates the objective and its gradient a number of
# times; the script also times one evaluation (objective, gradient and
# centres, through the internal routine rivulet_vp_eval_c) and divides, which
# tells growth of the cost per evaluation from growth of the number of
# evaluations per pass.
#
# Memory beyond the input is measured in a fresh R process for each size,
# which reads the data from a file and makes one small fit first, so that
# neither the package's code nor memory freed by an earlier fit counts: the peak of R's heap during the
# fit (gc "max used" after gc(reset = TRUE), less what was in use before) and
# the peak resident size of the process (VmHWM after resetting it through
# /proc/self/clear_refs, less the resident size before; it includes the
# compiled code's own arrays, which R's heap does not).  The target is below
# the size of one input matrix (n x 10 doubles).
suppressPackageStartupMessages(library(rivulet))

sizes <- c(1e3, 1e4, 1e5)
p <- 10L
k <- 5L
passes <- 20L
reps <- c(10L, 3L, 1L)  # repetitions per size; the fastest is reported

simulate <- function(n) {
  set.seed(1)
  centres <- matrix(rnorm(k * p, sd = 0.8), k, p)
  start <- centres + rnorm(k * p, sd = 0.3)
  sigma2 <- seq(0.2, 0.6, length.out = k)
  set.seed(n)
  z <- sample.int(k, n, replace = TRUE)
  var <- 10^runif(n, -2, 0) * matrix(rgamma(n * p, 2, 2), n, p)
  x <- centres[z, ] + matrix(rnorm(n * p, sd = sqrt(sigma2[z] + var)), n, p)
  list(x = x, var = var, centres = start, sigma2 = rep(0.5, k))
}

fit_once <- function(d) {
  suppressWarnings(rivulet(d$x, d$var, k = k, centers = d$centres, sigma2 = d$sigma2,
                           tol = 0, maxit = passes, verbose = FALSE))
}

status_kb <- function(field) {
  f <- "/proc/self/status"
  if (!file.exists(f)) return(NA_real_)
  line <- grep(paste0("^", field, ":"), readLines(f), value = TRUE)
  if (!length(line)) return(NA_real_)
  as.numeric(sub("^[^0-9]*([0-9]+).*$", "\\1", line))
}
heap_bytes <- function(g, col) sum(g[, col] * c(56, 8))  # Ncells, Vcells

# Child mode: one fit of size n, prints "heap_mb rss_mb".
args <- commandArgs(trailingOnly = TRUE)
if (length(args) == 2L && args[1] == "--memory") {
  d <- readRDS(args[2])
  fit <- fit_once(simulate(50))  # loads the package's code before the measurement
  fit <- NULL
  invisible(gc())
  rss0 <- status_kb("VmRSS")
  hwm_ok <- tryCatch({ cat("5", file = "/proc/self/clear_refs"); TRUE },
                     error = function(e) FALSE, warning = function(w) FALSE)
  g0 <- gc(reset = TRUE)
  fit <- fit_once(d)
  g1 <- gc()
  hwm <- status_kb("VmHWM")
  cat((heap_bytes(g1, "max used") - heap_bytes(g0, "used")) / 2^20,
      if (hwm_ok) (hwm - rss0) / 1024 else NA, "\n")
  quit(save = "no")
}

self <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
rscript <- file.path(R.home("bin"), "Rscript")

rows <- list()
for (s in seq_along(sizes)) {
  n <- sizes[s]
  d <- simulate(n)
  fit <- fit_once(d)  # warm-up
  times <- numeric(reps[s])
  for (r in seq_len(reps[s])) {
    times[r] <- system.time(fit <- fit_once(d))[["elapsed"]]
  }
  # One evaluation at the fit's memberships and the start parameters.
  nev <- max(1L, round(2e6 / n))
  t_eval <- system.time(for (r in seq_len(nev))
    .Call(rivulet:::rivulet_vp_eval_c, d$x, d$var, fit$membership, fit$mixweight,
          d$centres, d$sigma2, d$sigma2))[["elapsed"]] / nev

  data_file <- tempfile(fileext = ".rds")
  saveRDS(d, data_file, compress = FALSE)
  mem <- suppressWarnings(system2(rscript, c(shQuote(self), "--memory", shQuote(data_file)),
                                  stdout = TRUE))
  unlink(data_file)
  mem <- as.numeric(strsplit(trimws(mem[length(mem)]), " +")[[1]])

  per_pass <- min(times) / fit$passes
  rows[[s]] <- data.frame(
    n = n, passes = fit$passes, seconds = min(times), ms_per_pass = 1000 * per_pass,
    ms_per_eval = 1000 * t_eval, evals_per_pass = per_pass / t_eval,
    input_matrix_mb = n * p * 8 / 2^20, heap_peak_mb = mem[1], rss_peak_mb = mem[2])
  fit <- NULL
}
tab <- do.call(rbind, rows)
growth <- c(NA, sizes[-1] / sizes[-length(sizes)])
tab$pass_ratio <- c(NA, tab$ms_per_pass[-1] / tab$ms_per_pass[-nrow(tab)])
tab$eval_ratio <- c(NA, tab$ms_per_eval[-1] / tab$ms_per_eval[-nrow(tab)])

cat(sprintf("rivulet() scaling: %d columns, k = %d, up to %d passes per fit\n\n", p, k, passes))
print(format(tab[, c("n", "passes", "seconds", "ms_per_pass", "pass_ratio", "ms_per_eval",
                     "eval_ratio", "evals_per_pass")], digits = 3), row.names = FALSE)
cat("\n")
print(format(tab[, c("n", "input_matrix_mb", "heap_peak_mb", "rss_peak_mb")], digits = 3),
      row.names = FALSE)
cat("\npass_ratio, eval_ratio: time per pass and per evaluation against the size before",
    "(10 = linear in n)\n")
cat("heap_peak_mb: R heap beyond the input during the fit; rss_peak_mb: process peak",
    "beyond its size before the fit\n\n")
lin <- tab$pass_ratio[-1] / growth[-1]
cat(sprintf("time per pass grows by %s times the growth in n: %s\n",
            paste(format(lin, digits = 3), collapse = " and "),
            if (all(lin < 1.5)) "linear" else "NOT linear"))
big <- tab[nrow(tab), ]
worst <- max(big$heap_peak_mb, big$rss_peak_mb, na.rm = TRUE)
cat(sprintf("n = %g: measured peak beyond the input %.2f MB against one input matrix of %.2f MB: %s\n",
            big$n, worst, big$input_matrix_mb,
            if (worst < big$input_matrix_mb) "below the target" else "ABOVE the target"))
cat("(the compiled code keeps the memberships in the R result itself, with no copy of its own;\n",
    "its other arrays are of size k x p)\n")
