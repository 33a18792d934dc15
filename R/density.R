# The log density of every row under its fit against the row's mean
# measurement variance (plot(fit, type = "density")), for screening
# outliers: rows far below the others at their level of noise fit no
# cluster.  Rows with large variances have flatter densities, hence the
# variance on the horizontal axis; the lowest 1 % of the log densities are
# drawn filled.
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
  low <- ld <= stats::quantile(ld, 0.01, names = FALSE)
  logx <- if (all(v > 0)) "x" else ""
  graphics::plot(v, ld, log = logx, col = col, pch = ifelse(low, 19, 1), cex = 0.7,
                 xlab = xlab, ylab = ylab, main = main, ...)
  graphics::legend("bottomleft", bty = "n", pch = c(1, 19),
                   legend = c("row", "lowest 1 % of the log densities"), cex = 0.8)
  invisible(ld)
}
