# The one threaded pass over x and var against the R passes it replaces, on
# data with and without missing elements, for 1 and 4 threads and across
# the edges of its row blocks.
test_that("scan_data() gives what min, max, anyNA, rowSums and colSums give", {
  scan_by_r <- function(x, var) {
    rng <- function(a, f) suppressWarnings(f(a, na.rm = TRUE))
    obs <- !is.na(x)
    if (!is.null(var)) obs <- obs & !is.na(var) & var < Inf
    stray <- if (is.null(var)) integer(0) else which(is.na(var) & !is.na(x))
    r <- c(x_min = rng(x, min), x_max = rng(x, max), x_na = anyNA(x),
           x_inf = any(is.infinite(x)))
    if (is.null(var)) return(r)
    c(r, var_na = anyNA(var), var_stray = if (length(stray)) stray[1] else 0,
      var_min = rng(var, min), var_max = rng(var, max),
      missing = anyNA(x) || isTRUE(rng(var, max) == Inf), observed = sum(obs),
      empty_rows = sum(rowSums(obs) == 0), first_empty_row = c(which(rowSums(obs) == 0), 0)[1],
      blank_cols = sum(colSums(obs) == 0), first_blank_col = c(which(colSums(obs) == 0), 0)[1],
      obs_x_min = rng(x[obs], min), obs_x_max = rng(x[obs], max),
      obs_var_max = rng(var[obs], max),
      var_inf_observed_x = any(var == Inf & !is.na(x), na.rm = TRUE))
  }
  set.seed(5)
  n <- 5000L  # three row blocks, the last one partial
  x <- matrix(rnorm(n * 4), n)
  v <- matrix(rexp(n * 4), n)
  x_na <- x; x_na[c(3, 2049, 4097, n)] <- NA
  v_miss <- v; v_miss[is.na(x_na)] <- Inf; v_miss[4100, ] <- Inf; v_miss[, 3] <- Inf
  v_stray <- v; v_stray[c(7000, 9000)] <- NA
  x_inf <- x; x_inf[4500] <- -Inf
  cases <- list(list(x, NULL), list(x, v), list(x_na, v_miss), list(x, v_stray),
                list(x_na, NULL), list(x_inf, NULL), list(x[1, , drop = FALSE], v[1, , drop = FALSE]),
                list(matrix(NA_real_, 3, 2), matrix(Inf, 3, 2)))
  old <- options(rivulet.threads = 1L)
  on.exit(options(old))
  for (case in cases) for (threads in c(1L, 4L)) {
    options(rivulet.threads = threads)
    got <- rivulet:::scan_data(case[[1]], case[[2]])
    want <- scan_by_r(case[[1]], case[[2]])
    expect_identical(got[names(want)], vapply(want, as.double, 0))
  }
})
