# Data simulated from a fit, every row with its own measurement variances:
# the parametric bootstrap of rivulet_lrt() and studies of the methods.

# One data set of the size of var (n x p, or n rows when var is one number)
# from the mixture of 'fit': the cluster of every row drawn from the mixing
# weights, and row i in cluster j normal with mean centers[j, ] and
# covariance Sigma_j + diag(var[i, ]), Sigma_j = sigma2[j] I for the
# spherical clusters, or fit$covariance[, , j] when the fit has one
# (p x p x k).  Elements with infinite variance are missing (NA), as in the
# data.  Returns the matrix with the drawn clusters as attribute "cluster".
simulate_rows <- function(fit, var, n) {
  centers <- fit$centers
  k <- nrow(centers)
  p <- ncol(centers)
  vm <- if (length(var) == 1L && is.null(dim(var))) matrix(var, n, p) else var
  miss <- vm == Inf
  vm[miss] <- 0
  z <- if (k == 1L) rep(1L, n) else sample.int(k, n, replace = TRUE, prob = fit$mixweight)
  e <- matrix(stats::rnorm(n * p), n, p)
  if (is.null(fit$covariance)) {
    x <- centers[z, , drop = FALSE] + e * sqrt(fit$sigma2[z] + vm)
  } else {
    x <- matrix(0, n, p)
    for (i in seq_len(n)) {
      r <- chol(fit$covariance[, , z[i]] + diag(vm[i, ], p))
      x[i, ] <- centers[z[i], ] + drop(e[i, ] %*% r)
    }
  }
  x[miss] <- NA
  colnames(x) <- colnames(centers)
  attr(x, "cluster") <- z
  x
}

simulate.rivulet <- function(object, nsim = 1, seed = NULL, var = object$var, ...) {
  ecall <- sys.call()
  nsim <- check_whole(nsim, "nsim", 1, 1e6, ecall)
  n <- nrow(object$membership)
  var <- as_var_matrix(var, matrix(0, n, ncol(object$centers)), "var", ecall,
                       keep_scalar = TRUE)
  # The generator is seeded as stats::simulate() does: the state before the
  # call is kept as attribute "seed" (or the seed given, whose use leaves
  # the session's state as it was).
  if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE)) stats::runif(1)
  if (is.null(seed)) {
    rng <- get(".Random.seed", envir = globalenv())
  } else {
    saved <- get(".Random.seed", envir = globalenv())
    set.seed(seed)
    rng <- structure(seed, kind = as.list(RNGkind()))
    on.exit(assign(".Random.seed", saved, envir = globalenv()))
  }
  sims <- lapply(seq_len(nsim), function(i) {
    x <- simulate_rows(object, var, n)
    rownames(x) <- rownames(object$data)
    x
  })
  out <- if (nsim == 1L) sims[[1L]] else sims
  attr(out, "seed") <- rng
  out
}
