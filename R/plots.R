# The plots of a single fit, drawn by plot.rivulet(x, type = ...): the
# profiles of the rows of every cluster, the classification in two columns or
# the first two principal components, and the memberships as a heatmap.
# Each takes the call of plot() for its errors and restores the graphical
# parameters it sets.

# One colour per cluster: the Okabe-Ito colours (told apart by most people
# with a colour vision deficiency) up to 8 clusters, the yellow, which is
# hard to see on white, last; an HCL palette beyond.
cluster_colours <- function(k) {
  if (k <= 8L) unname(grDevices::palette.colors(9L, "Okabe-Ito")[c(2:4, 6:8, 5, 9)][seq_len(k)])
  else grDevices::hcl.colors(k, "Dark 3")
}

# Rows drawn of a fit whose data, variances or memberships are on disk (the
# option rivulet.plot_rows, if set): the plots take evenly spaced rows,
# read as one index, never the whole matrix.
plot_rows <- 5000L

# Whether a plot of fit x with data 'data' reads a sample of its rows.
plot_sampled <- function(x, data)
  is_ondisk(data) || is_ondisk(x$var) || per_row_ondisk(x)

# The fit x restricted to evenly spaced rows of it, for the plots: data
# (NA at missing elements), variances (one number or a matrix, Inf at
# missing elements), memberships, clusters and uncertainties of those rows
# in memory, and in 'drawn' the number of rows of the fit and the sizes of
# its clusters.
plot_sample <- function(x, data, call) {
  n <- length(x$cluster)
  rows <- even_rows(n, getOption("rivulet.plot_rows", plot_rows))
  src <- block_source(data, x$var, NULL, call)
  if (src$n != n || src$p != ncol(x$centers))
    arg_error("data", sprintf("must be the fitted data (%d x %d)", n, ncol(x$centers)), call)
  d <- source_index(src, rows, 1, call, "in the rows read for the plot")
  labels <- rownames(x$centers)
  x$drawn <- list(n = n, sizes = cluster_sizes(x))
  x$data <- d$x
  dimnames(x$data) <- list(src$rownames[rows], colnames(x$centers))
  x$var <- d$var
  x$membership <- matrix_rows(x$membership, rows)
  dimnames(x$membership) <- list(NULL, labels)
  x$cluster <- vector_rows(x$cluster, rows)
  x$uncertainty <- vector_rows(x$uncertainty, rows)
  x
}

# " (m of n rows drawn, evenly spaced)" for a sampled fit, else "".
drawn_text <- function(x)
  if (is.null(x$drawn)) "" else
    sprintf(" (%d of %d rows drawn, evenly spaced)", length(x$cluster), x$drawn$n)

# The fitted data for a plot, with NA at every missing element (also where
# the variance is infinite and a value was given).
plot_data <- function(x, data, call) {
  data <- as_data_matrix(data, "data", call)
  if (nrow(data) != length(x$cluster) || ncol(data) != ncol(x$centers))
    arg_error("data", sprintf("must be the fitted data (%d x %d)", length(x$cluster),
                              ncol(x$centers)), call)
  if (is.matrix(x$var) && max(x$var) == Inf) data[x$var == Inf] <- NA
  data
}

# Relative precision of every row in its cluster, between 0 and 1: the mean
# over its observed elements of sigma2 / (sigma2 + var), the share of the
# variance of an element that the cluster's own spread makes up.  1 for rows
# measured without error; near 0 for rows whose measurement noise swamps the
# cluster's spread, which the fit discounts.
row_precision <- function(x, data) {
  n <- nrow(data)
  s2 <- x$sigma2[x$cluster]
  v <- if (is.matrix(x$var)) x$var else matrix(x$var, n, ncol(data))
  r <- s2 / (s2 + v)
  r[is.na(data)] <- NA
  w <- rowMeans(r, na.rm = TRUE)
  w[!is.finite(w)] <- 1
  w
}

plot_profiles <- function(x, call, data, which, col, rowcol, precision, ylim, xlab, ylab,
                          main, ...) {
  data <- plot_data(x, data, call)
  k <- nclusters(x)
  if (is.null(which)) which <- seq_len(k)
  if (is.null(col)) col <- "firebrick"
  if (is.null(rowcol)) rowcol <- grDevices::adjustcolor("grey25", 0.35)
  if (is.null(xlab)) xlab <- ""
  if (is.null(ylab)) ylab <- "value"
  if (!is.numeric(which) || !length(which) || anyNA(which) || any(!which %in% seq_len(k)))
    arg_error("which", sprintf("must be cluster numbers between 1 and %d", k), call)
  precision <- check_flag(precision, "precision", call)
  p <- ncol(data)
  labels <- colnames(x$centers)
  if (is.null(labels)) labels <- as.character(seq_len(p))
  if (is.null(ylim)) ylim <- range(data, x$centers, na.rm = TRUE)
  # Each row's opacity is that of rowcol times its relative precision (with
  # a floor, so that no row vanishes); noisy rows are drawn first, beneath.
  base <- grDevices::col2rgb(rowcol, alpha = TRUE)[, 1L]
  w <- if (precision) row_precision(x, data) else rep(1, nrow(data))
  rowcols <- grDevices::rgb(base[1L], base[2L], base[3L],
                            alpha = base[4L] * (0.08 + 0.92 * w), maxColorValue = 255)
  op <- graphics::par(mfrow = grDevices::n2mfrow(length(which)),
                      mar = c(4, 4, 2.5, 1) + 0.1,
                      oma = if (is.null(main)) c(0, 0, 0, 0) else c(0, 0, 2, 0))
  on.exit(graphics::par(op))
  sizes <- tabulate(x$cluster, k)
  total <- if (is.null(x$drawn)) sizes else x$drawn$sizes
  # One column has no profile to draw: its values are drawn as points and the
  # centre as a bold bar.
  xlim <- if (p == 1L) c(0.5, 1.5) else c(1, p)
  for (j in which) {
    rows <- which(x$cluster == j)
    rows <- rows[order(w[rows])]
    graphics::plot(NA, xlim = xlim, ylim = ylim, xaxt = "n", xlab = xlab, ylab = ylab,
                   main = sprintf("Cluster %d (%d row%s%s)", j, total[j],
                                  if (total[j] == 1L) "" else "s",
                                  if (is.null(x$drawn)) "" else sprintf(", %d drawn", sizes[j])),
                   ...)
    graphics::axis(1, at = seq_len(p), labels = labels)
    if (p == 1L) {
      if (length(rows))
        graphics::points(rep(1, length(rows)), data[rows, 1], col = rowcols[rows], pch = 16)
      graphics::segments(0.75, x$centers[j, 1], 1.25, x$centers[j, 1], lwd = 3, col = col)
    } else {
      if (length(rows))
        graphics::matlines(seq_len(p), t(data[rows, , drop = FALSE]), lty = 1,
                           col = rowcols[rows])
      graphics::lines(seq_len(p), x$centers[j, ], lwd = 3, col = col)
    }
  }
  if (!is.null(main)) graphics::mtext(main, outer = TRUE, cex = 1.2, font = 2)
}

plot_classification <- function(x, call, dims, data, col, xlab, ylab, main, ...) {
  data <- plot_data(x, data, call)
  k <- nclusters(x)
  p <- ncol(data)
  if (is.null(col)) col <- cluster_colours(k)
  if (!length(col)) arg_error("col", "must give at least one colour", call)
  col <- rep_len(col, k)
  cn <- colnames(data)
  if (is.null(dims)) {
    if (p < 2L)
      arg_error("dims", paste("is for data of two or more columns: these have one",
                              "(plot the profiles instead)"), call)
    # Principal components of the data, missing elements filled with the
    # mean of their column; the centres are projected alongside.
    filled <- fill_column_means(data)
    pc <- stats::prcomp(filled)
    share <- 100 * pc$sdev^2 / sum(pc$sdev^2)
    xy <- pc$x[, 1:2, drop = FALSE]
    cxy <- scale(x$centers, center = pc$center, scale = FALSE) %*% pc$rotation[, 1:2]
    axis_labels <- sprintf("PC%d (%.0f%% of the variance)", 1:2, share[1:2])
  } else {
    ok <- length(dims) == 2L && !anyNA(dims) &&
      ((is.numeric(dims) && all(dims == round(dims)) && all(dims >= 1 & dims <= p)) ||
       (is.character(dims) && !is.null(cn) && all(dims %in% cn)))
    if (!ok)
      arg_error("dims", sprintf("must be NULL or two column numbers (1 to %d)%s", p,
                                if (is.null(cn)) "" else " or names of the data"), call)
    if (is.character(dims)) dims <- match(dims, cn)
    xy <- data[, dims, drop = FALSE]
    cxy <- x$centers[, dims, drop = FALSE]
    axis_labels <- if (is.null(cn)) sprintf("column %d", dims) else cn[dims]
  }
  if (is.null(xlab)) xlab <- axis_labels[1]
  if (is.null(ylab)) ylab <- axis_labels[2]
  if (is.null(main))
    main <- paste0("Classification (larger points: more uncertain)",
                   if (!is.null(x$drawn)) sprintf("\n%d of %d rows, evenly spaced",
                                                  length(x$cluster), x$drawn$n))
  u <- x$uncertainty
  if (is.null(u)) u <- 1 - own_membership(x$membership, x$cluster)
  umax <- 1 - 1 / k
  size <- if (umax > 0) 0.5 + 2.5 * pmin(u / umax, 1) else rep(0.8, length(u))
  # The most certain rows first, so that uncertain ones are drawn on top.
  ord <- order(u)
  op <- graphics::par(mar = c(4, 4, 2.5, 1) + 0.1)
  on.exit(graphics::par(op))
  graphics::plot(xy[ord, 1], xy[ord, 2], pch = 21, cex = size[ord],
                 bg = grDevices::adjustcolor(col[x$cluster[ord]], 0.6),
                 col = grDevices::adjustcolor(col[x$cluster[ord]], 0.9), lwd = 0.5,
                 xlab = xlab, ylab = ylab, main = main,
                 xlim = range(xy[, 1], cxy[, 1], na.rm = TRUE),
                 ylim = range(xy[, 2], cxy[, 2], na.rm = TRUE), ...)
  graphics::points(cxy[, 1], cxy[, 2], pch = 4, cex = 2, lwd = 3)
  graphics::text(cxy[, 1], cxy[, 2], labels = seq_len(k), pos = 3, offset = 0.9, font = 2)
  graphics::legend("topright", legend = sprintf("cluster %d", seq_len(k)), pch = 21,
                   pt.bg = grDevices::adjustcolor(col, 0.6), col = col, bty = "n",
                   cex = 0.8, inset = 0.01)
  if (umax > 0) {
    key <- signif(c(0, 0.5, 1) * umax, 2)
    # Spaced for the largest point (2.5 + 0.5 character heights across), so
    # that the points do not cover the labels or each other.
    graphics::legend("bottomright", legend = format(key), title = "uncertainty",
                     pch = 21, pt.cex = 0.5 + 2.5 * key / umax, col = "grey30",
                     bty = "n", cex = 0.8, inset = 0.01, y.intersp = 2.6, x.intersp = 2.2)
  }
}

plot_membership <- function(x, call, col, xlab, ylab, main, ...) {
  k <- nclusters(x)
  if (is.null(col)) col <- grDevices::hcl.colors(64, "Blues 3", rev = TRUE)
  if (is.null(ylab)) ylab <- "cluster"
  n <- length(x$cluster)
  if (!length(col)) arg_error("col", "must give at least one colour", call)
  m <- x$membership
  # Rows by cluster, and within a cluster from the most to the least certain.
  ord <- cluster_order(x)
  sizes <- tabulate(x$cluster, k)
  if (is.null(xlab)) xlab <- if (is.null(x$drawn))
    sprintf("%d rows, ordered by cluster and membership", n)
  else sprintf("%d of %d rows (evenly spaced), by cluster and membership", n, x$drawn$n)
  if (is.null(main)) main <- "Memberships"
  op <- graphics::par(mar = c(4, 4, 2.5, 1) + 0.1)
  on.exit({
    graphics::layout(1)
    graphics::par(op)
  })
  graphics::layout(matrix(1:2, 1L), widths = c(8, 1))
  graphics::image(seq_len(n), seq_len(k), m[ord, , drop = FALSE], col = col,
                  zlim = c(0, 1), useRaster = TRUE, axes = FALSE, xlab = xlab,
                  ylab = ylab, main = main, ...)
  graphics::axis(2, at = seq_len(k), labels = colnames(m), las = 1, tick = FALSE)
  ends <- cumsum(sizes)
  graphics::abline(v = ends[-k] + 0.5, col = "grey20", lwd = 1.5)
  mids <- ends - sizes / 2 + 0.5
  shown <- sizes > 0
  graphics::axis(1, at = mids[shown], tick = FALSE, line = -0.5,
                 labels = sprintf("%d (%d row%s)", seq_len(k), sizes,
                                  ifelse(sizes == 1L, "", "s"))[shown])
  graphics::box()
  # Colour key.
  graphics::par(mar = c(4, 0.5, 2.5, 3) + 0.1)
  graphics::image(1, seq(0, 1, length.out = length(col)),
                  matrix(seq(0, 1, length.out = length(col)), 1L), col = col,
                  axes = FALSE, xlab = "", ylab = "")
  graphics::axis(4, las = 1)
  graphics::mtext("membership", side = 3, line = 0.5, cex = 0.8)
  graphics::box()
}
