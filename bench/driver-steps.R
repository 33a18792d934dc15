# The driver's memory over a block-wise fit, step by step.
#
#   BENCH_DIR=/tmp/b R_LIBS=.rlib Rscript bench/distributed.R   (writes the data)
#   BENCH_DIR=/tmp/b R_LIBS=.rlib Rscript bench/driver-steps.R
#
# The fit of bench/distributed.R (BENCH_N rows x 10 from its HDF5 file in
# BENCH_DIR, k = 5, 4 passes) on BENCH_WORKERS MulticoreParam workers
# (default 4), the memberships written to HDF5 and the clusters and
# uncertainties held in memory and then written beside them (per_row =
# "file"); BENCH_STARTS=1 makes the start values from the fit of evenly
# spaced rows instead of the fixed ones.  Before each top-level step of
# fit_blockwise() and block_memberships() the peak RSS is reset
# (/proc/self/clear_refs) and so is R's gc() maximum; the table gives, for
# each step, the peak RSS over it, the RSS after it, R's heap at its
# largest over it and after it, and the peak over the session's baseline
# with the packages loaded.
suppressMessages({
  library(rivulet)
  library(HDF5Array)
  library(BiocParallel)
})
n <- as.numeric(Sys.getenv("BENCH_N", "2e6"))
w <- as.integer(Sys.getenv("BENCH_WORKERS", "4"))
dir <- Sys.getenv("BENCH_DIR", tempdir())
h5 <- file.path(dir, sprintf("bench-distributed-%g.h5", n))
if (!file.exists(h5)) stop(sprintf("%s is missing: run bench/distributed.R with this BENCH_DIR and BENCH_N first", h5))
st <- readRDS(sub("\\.h5$", "-start.rds", h5))
X <- HDF5Array(h5, "x")
V <- HDF5Array(h5, "var")
starts <- Sys.getenv("BENCH_STARTS") == "1"
status_mb <- function(field) {
  l <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", l[startsWith(l, paste0(field, ":"))])) / 1024
}
reset <- function() {
  cat("5", file = "/proc/self/clear_refs")
  invisible(gc(reset = TRUE))
}
log <- new.env()
mark <- function(label) {
  g <- gc()
  log$rows[[length(log$rows) + 1L]] <- data.frame(
    step = log$label, peak_MB = status_mb("VmHWM"), RSS_after_MB = status_mb("VmRSS"),
    R_heap_max_MB = sum(g[, 6]), R_heap_after_MB = sum(g[, 2]))
  log$label <- label
  reset()
}
# Calls mark() before every top-level step of function 'fname' whose code
# matches 'pattern' (the step named by its first characters).
ns <- asNamespace("rivulet")
instrument <- function(fname, pattern) {
  f <- get(fname, ns)
  b <- as.list(body(f))
  out <- list(b[[1]])
  for (e in b[-1]) {
    d <- gsub("\\s+", " ", paste(deparse(e), collapse = " "))
    if (grepl(pattern, d))
      out[[length(out) + 1L]] <- bquote(.(mark)(.(paste0(fname, ": ", substr(d, 1, 50)))))
    out[[length(out) + 1L]] <- e
  }
  body(f) <- as.call(out)
  unlockBinding(fname, ns)
  assign(fname, f, ns)
  lockBinding(fname, ns)
}
instrument("fit_blockwise", paste(
  "new_cluster_fit|fit_sample|block_passes|block_memberships|block_degeneracy|fit_result",
  sep = "|"))
instrument("block_memberships", "^for \\(bs|^if \\(is.null\\(out\\)\\) dimnames|^totals <-")
gc()
base <- status_mb("VmRSS")
for (per_row in c("memory", "file")) {
  out_h5 <- tempfile(fileext = ".h5")
  log$rows <- list()
  log$label <- "before the fit"
  reset()
  fit <- suppressWarnings(rivulet(X, V, k = 5, centers = if (!starts) st$centers,
                                  sigma2 = if (!starts) st$sigma2, tol = 0, maxit = 4,
                                  BPPARAM = MulticoreParam(w), verbose = FALSE,
                                  blocks = list(membership = out_h5, per_row = per_row)))
  mark("end")
  tab <- do.call(rbind, log$rows)
  tab$peak_over_base_MB <- tab$peak_MB - base
  cat(sprintf(paste("\nn = %g rows, %d workers, clusters and uncertainties %s; the session's",
                    "baseline %.0f MB (%s)\n"), n, w,
              if (per_row == "file") "written to HDF5" else "held in memory", base,
              system("uptime", intern = TRUE)))
  print(format(tab, digits = 4), row.names = FALSE)
  rm(fit)
  unlink(out_h5)
  gc()
}
