# An independent plain-R version of every cluster model with known
# measurement variances: row i in cluster j is normal with mean mu[j, ] and
# covariance Sigma_j + diag(v[i, ]) on its observed columns (v Inf marks a
# missing element), Sigma_j constrained by the model (EII, VII, EEI, VVI,
# EEE, VVV as mclust names them).  The fit is the deconvolution EM: the
# conditional mean and covariance of each row's error-free point, then the
# constrained M-step.

# Log of mixing weight times density of every row in every cluster (n x k);
# v an n x p matrix of variances or an n x p x p array of error covariances.
oracle_logdens <- function(x, v, mu, Sigma, w) {
  n <- nrow(x)
  k <- nrow(mu)
  out <- matrix(0, n, k)
  full <- length(dim(v)) == 3L
  for (i in seq_len(n)) {
    o <- which(is.finite(if (full) diag(v[i, , ]) else v[i, ]))
    Si <- if (full) v[i, o, o, drop = TRUE] else diag(v[i, o], length(o))
    for (j in seq_len(k)) {
      if (!length(o)) { out[i, j] <- log(w[j]); next }
      Tm <- Sigma[[j]][o, o, drop = FALSE] + Si
      r <- x[i, o] - mu[j, o]
      R <- chol(Tm)
      y <- backsolve(R, r, transpose = TRUE)
      out[i, j] <- log(w[j]) - 0.5 * (length(o) * log(2 * pi) + 2 * sum(log(diag(R))) + sum(y^2))
    }
  }
  out
}

oracle_loglik <- function(x, v, mu, Sigma, w) {
  l <- oracle_logdens(x, v, mu, Sigma, w)
  m <- apply(l, 1, max)
  sum(m + log(rowSums(exp(l - m))))
}

# The constrained covariances from the unconstrained per-cluster ones (A,
# each weighted by its membership sum W).
oracle_constrain <- function(model, A, W) {
  k <- length(A)
  p <- nrow(A[[1]])
  pooled <- Reduce(`+`, Map(`*`, A, W)) / sum(W)
  switch(model,
    VVV = A,
    EEE = rep(list(pooled), k),
    VVI = lapply(A, function(a) diag(diag(a), p)),
    EEI = rep(list(diag(diag(pooled), p)), k),
    VII = lapply(A, function(a) diag(mean(diag(a)), p)),
    EII = rep(list(diag(mean(diag(pooled)), p)), k))
}

oracle_em <- function(x, v, model, mu, Sigma, w, tol = 1e-12, maxit = 20000L) {
  n <- nrow(x)
  k <- nrow(mu)
  p <- ncol(x)
  lprev <- -Inf
  for (it in seq_len(maxit)) {
    l <- oracle_logdens(x, v, mu, Sigma, w)
    m <- apply(l, 1, max)
    lcur <- sum(m + log(rowSums(exp(l - m))))
    if (abs(lcur - lprev) <= tol * abs(lcur)) break
    lprev <- lcur
    z <- exp(l - m)
    z <- z / rowSums(z)
    W <- colSums(z)
    A <- vector("list", k)
    for (j in seq_len(k)) {
      b <- matrix(0, n, p)
      Bsum <- matrix(0, p, p)
      for (i in seq_len(n)) {
        o <- which(is.finite(v[i, ]))
        S <- Sigma[[j]]
        if (!length(o)) { b[i, ] <- mu[j, ]; Bsum <- Bsum + z[i, j] * S; next }
        Ti <- solve(S[o, o, drop = FALSE] + diag(v[i, o], length(o)))
        b[i, ] <- mu[j, ] + S[, o, drop = FALSE] %*% Ti %*% (x[i, o] - mu[j, o])
        Bsum <- Bsum + z[i, j] * (S - S[, o, drop = FALSE] %*% Ti %*% S[o, , drop = FALSE])
      }
      mu[j, ] <- colSums(z[, j] * b) / W[j]
      d <- sweep(b, 2, mu[j, ])
      A[[j]] <- (crossprod(d * z[, j], d) + Bsum) / W[j]
    }
    Sigma <- oracle_constrain(model, A, W)
    w <- W / n
  }
  list(mu = mu, Sigma = Sigma, w = w, loglik = lcur, iterations = it)
}

# The covariance matrices (a list) of a model's variance parameters.
oracle_sigma <- function(model, variance, k, p) {
  info <- rivulet:::model_info(model, k, p)
  if (info$family == "full") {
    a <- array(variance, c(p, p, info$nvar / (p * p)))
    return(lapply(seq_len(k), function(j) a[, , info$param[j, 1]]))
  }
  lapply(seq_len(k), function(j) diag(variance[info$param[j, ]], p))
}

# Simulated clusters of unequal, correlated shapes (n rows, p = 3, k = 3).
shaped_clusters <- function(n, seed) {
  set.seed(seed)
  cl <- rep(1:3, length.out = n)
  A <- list(diag(c(0.3, 1, 0.5)), matrix(c(1, .7, 0, .7, 1, .3, 0, .3, 1), 3),
            matrix(c(2, -.5, 0, -.5, 1, 0, 0, 0, .4), 3))
  x <- t(vapply(seq_len(n), function(i)
    c(0, 3, 6)[cl[i]] + drop(t(chol(A[[cl[i]]])) %*% rnorm(3)), numeric(3)))
  list(x = x, cluster = cl)
}
