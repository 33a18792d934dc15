# plot(fit, type = "heatmap"): the data, one line per row, ordered by
# cluster and, within a cluster, from the most to the least certain row;
# lines between the clusters, missing elements in their own colour.

# The order of the rows in the membership and heatmap plots: by cluster,
# and within a cluster by falling membership of its own cluster.
cluster_order <- function(x) order(x$cluster, -own_membership(x$membership, x$cluster))

plot_heatmap <- function(x, call, data, col, na_col = "grey55", xlab, ylab, main, ...) {
  data <- plot_data(x, data, call)
  k <- nclusters(x)
  n <- nrow(data)
  p <- ncol(data)
  ord <- cluster_order(x)
  sizes <- tabulate(x$cluster, k)
  z <- data[ord, , drop = FALSE]
  lim <- suppressWarnings(range(z, na.rm = TRUE))
  if (!all(is.finite(lim))) lim <- c(-1, 1)
  # Data on both sides of 0 (log ratios, centred values) get a diverging
  # scale centred at 0; others a sequential one.
  diverging <- lim[1] < 0 && lim[2] > 0
  if (diverging) lim <- c(-1, 1) * max(abs(lim))
  if (lim[1] == lim[2]) lim <- lim + c(-0.5, 0.5)
  if (is.null(col)) col <- if (diverging) grDevices::hcl.colors(64, "Blue-Red 3")
                           else grDevices::hcl.colors(64, "YlOrRd", rev = TRUE)
  if (!length(col)) arg_error("col", "must give at least one colour", call)
  if (!is.character(na_col) || length(na_col) != 1L)
    arg_error("na_col", "must be one colour", call)
  if (is.null(xlab)) xlab <- ""
  if (is.null(ylab)) ylab <- sprintf("%d rows by cluster%s", n,
                                     if (is.null(x$drawn)) ""
                                     else sprintf(" (of %d, evenly spaced)", x$drawn$n))
  if (is.null(main)) main <- "Data by cluster"
  labels <- colnames(data)
  if (is.null(labels)) labels <- as.character(seq_len(p))
  op <- graphics::par(mar = c(4, 5, 2.5, 1) + 0.1)
  on.exit({
    graphics::layout(1)
    graphics::par(op)
  })
  graphics::layout(matrix(1:2, 1L), widths = c(8, 1.2))
  # The first row of the first cluster at the top.
  z <- z[rev(seq_len(n)), , drop = FALSE]
  graphics::image(seq_len(p), seq_len(n), t(z), col = col, zlim = lim, useRaster = TRUE,
                  axes = FALSE, xlab = xlab, ylab = ylab, main = main, ...)
  if (anyNA(z))
    graphics::image(seq_len(p), seq_len(n), t(ifelse(is.na(z), 1, NA)), col = na_col,
                    add = TRUE, useRaster = TRUE)
  graphics::axis(1, at = seq_len(p), labels = labels, tick = FALSE, las = 2)
  ends <- cumsum(sizes)
  graphics::abline(h = n - ends[-k] + 0.5, col = "grey10", lwd = 1.5)
  mids <- n - (ends - sizes / 2) + 0.5
  shown <- sizes > 0
  graphics::axis(2, at = mids[shown], labels = rownames(x$centers)[shown], las = 1,
                 tick = FALSE, line = -0.5)
  graphics::box()
  # Colour key, with the colour of missing elements below it when there are any.
  graphics::par(mar = c(if (anyNA(z)) 6 else 4, 0.5, 2.5, 3.5) + 0.1)
  graphics::image(1, seq(lim[1], lim[2], length.out = length(col)),
                  matrix(seq(lim[1], lim[2], length.out = length(col)), 1L), col = col,
                  axes = FALSE, xlab = "", ylab = "")
  graphics::axis(4, las = 1)
  graphics::mtext("value", side = 3, line = 0.5, cex = 0.8)
  graphics::box()
  if (anyNA(z))
    graphics::legend("bottom", inset = c(0, -0.12), xpd = NA, legend = "missing",
                     fill = na_col, bty = "n", cex = 0.8)
}
