# An independent fit of the mixture with known measurement variances, written
# directly from the model in plain R: row i in cluster j is normal in every
# column k with mean mu[j, k] and variance s2[j] + v[i, k].  Each pass takes
# memberships and mixing weights from the current parameters, then minimises
# the negative expected complete-data log-likelihood cluster by cluster over
# the variance parameter (bounded below by 1e-5) with optimize(), the centres
# being the precision-weighted means for every trial value.  The objective
# rule stops when a pass lowers the objective by no more than the whole part
# of |objective * tol|; the log-likelihood rule when the observed-data
# log-likelihood changes by no more than tol relative.
em_oracle <- function(x, v, k, mu, s2, tol,
                      rule = c("objective", "loglik"), maxit = 10000L) {
  rule <- match.arg(rule)
  x <- as.matrix(x) + 0
  v <- matrix(as.numeric(v), nrow(x), ncol(x))
  n <- nrow(x)
  p <- ncol(x)
  mu <- matrix(as.numeric(mu), k, p)
  s2 <- as.numeric(s2)
  lb <- 1e-5
  upper <- 10 * max(apply(x, 2, var)) + max(v) + 1

  # n x k matrix of log(w_j) + log density of row i in cluster j.
  logdens <- function(mu, s2, w) {
    vapply(seq_len(k), function(j) {
      h <- s2[j] + v
      d <- sweep(x, 2, mu[j, ])
      log(w[j]) - 0.5 * rowSums(log(2 * pi * h) + d^2 / h)
    }, numeric(n))
  }
  loglik <- function(mu, s2, w) {
    l <- logdens(mu, s2, w)
    m <- apply(l, 1, max)
    sum(m + log(rowSums(exp(l - m))))
  }
  centre <- function(s, zj) {
    h <- s + v
    colSums(zj * x / h) / colSums(zj / h)
  }
  # Cluster j's share of the objective at variance parameter s.
  fj <- function(s, zj, wj) {
    h <- s + v
    d <- sweep(x, 2, centre(s, zj))
    -sum(zj * (log(wj) - 0.5 * rowSums(log(2 * pi * h) + d^2 / h)))
  }

  w <- rep(1 / k, k)
  fcur <- 1e18
  lcur <- loglik(mu, s2, w)
  ftrace <- numeric(0)
  ltrace <- numeric(0)
  margin <- Inf
  converged <- FALSE
  repeat {
    l <- logdens(mu, s2, w)
    z <- exp(l - apply(l, 1, max))
    z <- z / rowSums(z)
    w <- colMeans(z)
    for (j in seq_len(k)) {
      opt <- optimize(fj, c(lb, upper), zj = z[, j], wj = w[j], tol = 1e-12)
      s2[j] <- if (fj(lb, z[, j], w[j]) <= opt$objective) lb else opt$minimum
      mu[j, ] <- centre(s2[j], z[, j])
    }
    fprev <- fcur
    fcur <- sum(vapply(seq_len(k), function(j) fj(s2[j], z[, j], w[j]), 0))
    ftrace <- c(ftrace, fcur)
    lprev <- lcur
    lcur <- loglik(mu, s2, w)
    ltrace <- c(ltrace, lcur)
    thr <- min(floor(abs(fcur * tol)), .Machine$integer.max)
    margin <- min(margin, abs(fprev - fcur - thr))
    met <- if (rule == "objective") !(fprev - fcur > thr) else
      abs(lcur - lprev) <= tol * abs(lprev)
    if (met) {
      converged <- TRUE
      break
    }
    if (length(ftrace) >= maxit) break
  }
  list(cluster = max.col(z, ties.method = "first"), centers = mu,
       sigma2 = s2, membership = z, mixweight = w,
       score = 2 * fcur + log(n) * (k * (p + 2) - 1),
       objective = ftrace, loglik = lcur, loglik_trace = ltrace,
       passes = length(ftrace), converged = converged,
       # Smallest distance of a stopping decision of the objective rule from
       # its threshold: the pass count is only comparable when it is clear.
       margin = margin)
}
