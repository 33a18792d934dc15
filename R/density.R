# The log density of every row under its fit against the row's mean
# measurement variance (plot(fit, type = "density")), for screening
# outliers.  Rows with large variances have flatter densities, so a low log
# density alone marks noisy rows rather than outlying ones; the rows drawn
# filled are those far from their own cluster given their variances: the
# squared standardised distance sum_c (x_ic - mu_jc)^2 / (sigma2_j + var_ic)
# over the observed elements, chi-squared with as many degrees of freedom
# under the model, beyond its upper 0.1 % point.
outlier_level <- 0.001

far_rows <- function(x) {
  data <- x$data
  v <- if (is.matrix(x$var)) x$var else matrix(x$var, nrow(data), ncol(data))
  j <- x$cluster
  d2 <- (data - x$centers[j, , drop = FALSE])^2 / (x$sigma2[j] + v)
  obs <- is.finite(d2)
  d2[!obs] <- 0
  stats::pchisq(rowSums(d2), df = rowSums(obs), lower.tail = FALSE) < outlier_level
}

plot_density <- function(x, col, xlab, ylab, main, ...) {
  ld <- logLik(x, per_row = TRUE)
  v <- if (is.matrix(x$var)) {
    vv <- x$var
    vv[vv == Inf] <- NA
    rowMeans(vv, na.rm = TRUE)
  } else rep(x$var, length(ld))
  if (is.null(col)) col <- cluster_colours(nclusters(x))[x$cluster]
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
  invisible(ld)
}
