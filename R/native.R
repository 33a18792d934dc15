# Small compiled helpers of the R code.

# One threaded pass over the data x (a double matrix) and, when given, their
# measurement variances var (a double matrix of the shape of x): extremes,
# missing values, observed elements per row and column (the named vector
# described in src/host/scan.cpp).  It replaces the serial passes of min(),
# max(), anyNA(), rowSums() and colSums() in the checks and the rescaling.
scan_data <- function(x, var = NULL)
  .Call(rivulet_scan_c, x, var, as.integer(engine_threads()))

# The instruction set of the engine's vector kernels, c(in use, best); a
# given level ("sse2", "avx2", "avx512") is used from then on.  Every level
# gives the same results; for tests and benchmarks.
simd_level <- function(level = NULL) .Call(rivulet_simd_c, level)
