# The log density of every row under its fit against the row's mean
# measurement variance (plot(fit, type = "density")), for screening
# outliers.  Rows with large variances have flatter densities, so a low log
# density alone marks noisy rows rather than outlying ones; the rows drawn
# filled are those far from their own cluster given their variances: the
# squared standardised distance r' (Sigma_j + S_i)^-1 r of the row's
# residual r from its cluster's centre over its observed elements (Sigma_j
# the cluster's covariance, S_i the row's error covariance: the diagonal of
# its variances, or its own matrix), chi-squared with as many degrees of
# freedom under the model, beyond its upper 0.1 % point.
outlier_level <- 0.001

far_rows <- function(x) {
  data <- x$data
  n <- nrow(data)
  p <- ncol(data)
  v <- if (is.matrix(x$var)) x$var else matrix(x$var, n, p)
  j <- x$cluster
  r <- data - x$centers[j, , drop = FALSE]
  obs <- is.finite(r) & v < Inf
  r[!obs] <- 0
  cv <- x$covariance
  if (is.null(cv)) cv <- array(vapply(x$sigma2, function(s) diag(s, p), numeric(p * p)),
                               c(p, p, length(x$sigma2)))
  diagonal <- is.null(x$error_covariance) &&
    all(vapply(seq_len(dim(cv)[3L]), function(g) {
      m <- matrix(cv[, , g], p, p)
      all(m[row(m) != col(m)] == 0)
    }, logical(1)))
  if (diagonal) {
    s <- vapply(seq_len(p), function(c) cv[c, c, ][j], numeric(n))
    dim(s) <- c(n, p)
    d2 <- r^2 / (s + v)
    d2[!obs] <- 0
    d2 <- rowSums(d2)
  } else d2 <- mahalanobis_rows(r, cv, j, v, x$error_covariance, obs)
  stats::pchisq(d2, df = rowSums(obs), lower.tail = FALSE) < outlier_level
}

# r_i' A_i^-1 r_i for every row, A_i = Sigma_{j_i} + S_i on the row's
# observed columns: a Cholesky factor of all rows at once, element by
# element over vectors of rows (p is small, n may be large).  An unobserved
# column of a row is decoupled (its row and column of A set to those of the
# identity, its residual 0), so that it adds nothing.
mahalanobis_rows <- function(r, cv, j, v, ecov, obs) {
  p <- ncol(r)
  a <- array(0, c(nrow(r), p, p))
  for (c in seq_len(p)) for (d in seq_len(c)) {
    e <- cv[c, d, ][j] + if (!is.null(ecov)) ecov[, c, d] else if (c == d) v[, c] else 0
    both <- obs[, c] & obs[, d]
    e[!both] <- if (c == d) 1 else 0
    a[, c, d] <- e
  }
  l <- array(0, dim(a))
  for (c in seq_len(p)) {
    s <- a[, c, c]
    for (m in seq_len(c - 1L)) s <- s - l[, c, m]^2
    l[, c, c] <- sqrt(s)
    for (i in seq_len(p - c) + c) {
      s <- a[, i, c]
      for (m in seq_len(c - 1L)) s <- s - l[, i, m] * l[, c, m]
      l[, i, c] <- s / l[, c, c]
    }
  }
  y <- matrix(0, nrow(r), p)
  for (c in seq_len(p)) {
    s <- r[, c]
    for (m in seq_len(c - 1L)) s <- s - l[, c, m] * y[, m]
    y[, c] <- s / l[, c, c]
  }
  rowSums(y^2)
}

plot_density <- function(x, col, xlab, ylab, main, ...) {
  ld <- logLik(x, per_row = TRUE)
  v <- if (is.matrix(x$var)) {
    vv <- x$var
    vv[vv == Inf] <- NA
    rowMeans(vv, na.rm = TRUE)
  } else rep(x$var, length(ld))
  key <- is.null(col)
  if (key) col <- cluster_colours(nclusters(x))[x$cluster]
  if (is.null(xlab)) xlab <- "mean measurement variance of the row"
  if (is.null(ylab)) ylab <- "log density of the row"
  far <- far_rows(x)
  if (is.null(main) && !is.null(x$drawn))
    main <- sprintf("%d of %d rows, evenly spaced", length(ld), x$drawn$n)
  logx <- if (all(v > 0)) "x" else ""
  graphics::plot(v, ld, log = logx, col = col, pch = ifelse(far, 19, 1), cex = 0.7,
                 xlab = xlab, ylab = ylab, main = main, ...)
  graphics::legend("topright", bty = "n", pch = c(1, 19), cex = 0.8,
                   legend = c("row", sprintf("far from its cluster, p < %s (%d)",
                                             format(outlier_level), sum(far))))
  if (key) {
    k <- nclusters(x)
    graphics::legend("bottomleft", bty = "n", pch = 19, cex = 0.8,
                     col = cluster_colours(k), legend = sprintf("cluster %d", seq_len(k)))
  }
  invisible(ld)
}
