# One threaded pass over the data x (a double matrix) and, when given, their
# measurement variances var (a double matrix of the shape of x): extremes,
# missing values, observed elements per row and column (the named vector
# described in src/host/scan.cpp).  It replaces the serial passes of min(),
# max(), anyNA(), rowSums() and colSums() in the checks and the rescaling.
scan_data <- function(x, var = NULL)
  .Call(rivulet_scan_c, x, var, as.integer(engine_threads()))
