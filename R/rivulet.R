# rivulet(): the user-level clustering function.

# Lower bound of the variance parameters in the compiled fit; start values
# are floored there.
sigma2_floor <- 1e-5

# The fit is made on data whose spread is near 1: the lower bound of the
# variance parameters is absolute, and the compiled optimizer of the variance
# parameters stops short of their optimum when they are large (from some
# hundreds on).  Data whose spread is within 2^-2.5 to 2^2.5 are fitted as
# they are; others are divided by the power of 2 nearest to their spread
# (exactly, so that the fit does not depend on their scale) and the results
# multiplied back.
scale_band <- 2L
scale_limit <- 500L
# Largest number of rows on which the spread is measured.
scale_rows <- 1000L

rivulet <- function(x, var = 0, k, centers = NULL, sigma2 = NULL, tol = 1e-8,
                    maxit = 500L, rule = c("loglik", "objective"), del0 = 1e-4,
                    nstart = 5L, start = NULL, init = c("screen", "kmeans", "hclust"),
                    verbose = TRUE) {
  call <- match.call()
  ecall <- sys.call()
  x <- as_data_matrix(x, "x", ecall)
  n <- nrow(x)
  p <- ncol(x)
  var_arg <- var
  var <- as_var_matrix(var, x, "var", ecall)
  if (!is.null(start) && !is.null(centers))
    arg_error("start", "and 'centers' cannot both be given", ecall)
  if (missing(k)) {
    if (is.null(centers) && (is.null(start) || inherits(start, "hclust")))
      arg_error("k", "is missing: give the number of clusters (or start 'centers')", ecall)
    k <- if (is.null(centers)) ncol(start_weights(start, n, NULL, ecall)) else NROW(centers)
  }
  k <- check_whole(k, "k", 1, n, ecall, what = " (the number of rows of x)")
  if (!is.null(centers)) centers <- check_centers(centers, k, p, ecall)
  if (!is.null(sigma2)) sigma2 <- check_sigma2(sigma2, k, ecall)
  tol <- check_real(tol, "tol", ecall)
  maxit <- check_whole(maxit, "maxit", 1, .Machine$integer.max, ecall)
  rule <- check_choice(rule, c("loglik", "objective"), "rule", ecall)
  del0 <- check_real(del0, "del0", ecall, positive = TRUE)
  nstart <- check_whole(nstart, "nstart", 1, .Machine$integer.max, ecall)
  init <- check_choice(init, start_methods, "init", ecall)
  verbose <- check_flag(verbose, "verbose", ecall)

  # Rescaling (see scale_band): xf, vf and the start values are in units of
  # 'scale'; x and var keep the user's data for the result.
  e <- scale_exponent(x)
  if (abs(e) > scale_limit)
    arg_error("x", sprintf(paste(
      "is on a scale (spread about 2^%d) whose squares are beyond the range of",
      "double precision numbers; rescale it"), e), ecall)
  scale <- if (abs(e) <= scale_band) 1 else 2^e
  xf <- x
  vf <- var
  if (scale != 1) {
    xf <- x / scale
    vf <- var / scale / scale
    if (!is.finite(max(vf)))
      arg_error("var", "is too large against the spread of 'x' (rescale both)", ecall)
    if (!is.null(centers)) centers <- centers / scale
    if (!is.null(sigma2)) {
      sigma2 <- sigma2 / scale / scale
      if (!all(is.finite(sigma2)))
        arg_error("sigma2", "is too large against the spread of 'x'", ecall)
    }
  }

  fits <- fit_starts(xf, vf, k, centers, sigma2, start, init, nstart, tol, del0, rule,
                     maxit, verbose, call = ecall)
  best <- fits$best
  fits$best <- NULL
  xf <- vf <- NULL

  if (!isTRUE(best$converged))
    warning(simpleWarning(sprintf(
      "the fit did not converge in %d passes ('maxit'); the result is that of the last pass",
      maxit), ecall))

  labels <- as.character(seq_len(k))
  rn <- rownames(x)
  # Take the parts out of the routine's list one by one, so that naming them
  # does not copy them.
  membership <- best$membership
  best$membership <- NULL
  dimnames(membership) <- list(rn, labels)
  cluster <- best$cluster
  best$cluster <- NULL
  names(cluster) <- rn
  centers <- best$centers * scale
  dimnames(centers) <- list(labels, colnames(x))
  sigma2 <- best$sigma2 * scale * scale
  names(sigma2) <- labels
  # Every element's density in the user's units is that in the fitted units
  # divided by the scale.
  shift <- n * p * log(scale)

  structure(list(
    cluster = cluster,
    centers = centers,
    sigma2 = sigma2,
    membership = membership,
    mixweight = colMeans(membership),
    score = best$score + 2 * shift,
    loglik = best$loglik - shift,
    passes = best$passes,
    converged = best$converged,
    loglik_trace = best$loglik_trace - shift,
    call = call,
    rule = rule,
    tol = tol,
    scale = scale,
    data = x,
    var = if (length(var_arg) == 1L && is.null(dim(var_arg))) as.double(var_arg) else var,
    degenerate = nzchar(best$degeneracy$note),
    degeneracy = best$degeneracy,
    start_scores = fits$start_scores
  ), class = "rivulet")
}

# The compiled fit; one pass of the mixture loop per optimizer run.
fit_c <- function(x, var, k, centers, sigma2, tol, del0, rule, maxit, verbose) {
  if (verbose) cat("Clustering is performing ")
  fit <- fit_engine(x, var, k, centers, sigma2, tol = tol, del0 = del0,
                    rule = if (rule == 1L) "loglik" else "objective",
                    maxit = maxit,
                    progress = if (verbose) function(pass, loglik) cat("."))
  if (verbose) cat("\nDone.\n")
  fit
}

# Exponent of the power of 2 nearest to the spread of x (the root of the mean
# of its column variances), computed without overflow; 0 when the spread is
# 0 or undefined (one row).  Large data are measured on evenly spaced rows,
# one column at a time, so that the measurement needs little memory (and no
# random numbers).
scale_exponent <- function(x) {
  n <- nrow(x)
  # min() and max() look at the values in place (abs() would copy them).
  m <- max(-min(x), max(x))
  if (m == 0 || n < 2L) return(0L)
  rows <- if (n <= scale_rows) seq_len(n) else unique(round(seq(1, n, length.out = scale_rows)))
  v <- mean(vapply(seq_len(ncol(x)), function(j) stats::var(x[rows, j] / m), numeric(1)))
  if (!(v > 0)) return(0L)
  as.integer(round(log2(m) + 0.5 * log2(v)))
}
