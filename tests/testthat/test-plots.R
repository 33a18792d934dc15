# The plots of single fits: drawn without error for every type, on data with
# and without measurement variances and with missing elements; the
# graphical state is left as it was; bad arguments are refused.

plot_fits <- local({
  fits <- NULL
  function() {
    if (is.null(fits)) {
      d <- noisy_profiles
      set.seed(31)
      fits <<- list(var = rivulet(d$x, d$var, k = 4, nstart = 1, verbose = FALSE),
                    novar = rivulet(d$x[, 1:2], 0, k = 3, nstart = 1, verbose = FALSE),
                    one = rivulet(d$x[, 1], 0.01, k = 2, nstart = 1, verbose = FALSE))
    }
    fits
  }
})

test_that("every plot type draws and restores the graphical parameters", {
  fits <- plot_fits()
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  keep <- graphics::par(c("mfrow", "mar", "oma"))
  calls <- list(
    list(fits$var), list(fits$var, "profiles", precision = FALSE, main = "m", which = 2:3),
    list(fits$var, "classification"), list(fits$var, "classification", dims = c("h1", "h8")),
    list(fits$var, "membership"), list(fits$novar, "classification"),
    list(fits$novar, "membership", col = grDevices::gray.colors(10)),
    list(fits$one, "profiles"), list(fits$one, "membership"),
    list(fits$var, "heatmap"), list(fits$one, "heatmap", main = "m", col = grDevices::gray.colors(5))
  )
  # A fit with missing elements: the stored data keep the value under an
  # infinite variance, which the plots must not use.
  miss <- fits$var
  miss$data[1:5, 2] <- NA
  miss$var[6, 3] <- Inf
  miss$data[6, 3] <- 1e6
  calls <- c(calls, list(list(miss), list(miss, "classification"),
                         list(miss, "classification", dims = 2:3), list(miss, "heatmap")))
  for (cl in calls) {
    expect_invisible(do.call(plot, cl))
    expect_identical(graphics::par(c("mfrow", "mar", "oma")), keep,
                     info = paste(cl[-1], collapse = " "))
  }
  # The value under the infinite variance sets no axis.
  expect_lt(diff(graphics::par("usr")[3:4]), 100)
})

test_that("noisy rows are drawn faintly, precise ones fully", {
  fits <- plot_fits()
  d <- noisy_profiles
  w <- rivulet:::row_precision(fits$var, d$x)
  expect_true(all(w > 0 & w <= 1))
  # Within a cluster, the precision falls as the measurement variance of the
  # row rises.
  for (j in 1:4) {
    rows <- fits$var$cluster == j
    expect_lt(stats::cor(w[rows], rowMeans(d$var[rows, ]), method = "spearman"), -0.9)
  }
  expect_identical(unname(rivulet:::row_precision(fits$novar, d$x[, 1:2])), rep(1, 300))
})

test_that("bad plot arguments are refused", {
  fits <- plot_fits()
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  cases <- list(
    list(list(type = "heats"), "'type'.*one of"),
    list(list(type = "heatmap", which = 1), "'which'.*not used.*\"heatmap\""),
    list(list(which = 5), "'which'.*between 1 and 4"),
    list(list(type = "classification", dims = 1), "'dims'.*two column"),
    list(list(type = "classification", dims = c("h1", "zz")), "'dims'.*names"),
    list(list(type = "classification", dims = c(0, 9)), "'dims'.*1 to 8"),
    list(list(type = "membership", dims = 1:2), "'dims'.*not used.*\"membership\""),
    list(list(type = "classification", which = 1), "'which'.*not used"),
    list(list(precision = NA), "'precision'"),
    list(list(data = noisy_profiles$x[1:10, ]), "'data'.*fitted data \\(300 x 8\\)"),
    list(list(type = "classification", col = character(0)), "'col'")
  )
  for (case in cases)
    expect_error(do.call(plot, c(list(fits$var), case[[1]])), case[[2]],
                 info = deparse(case[[1]]))
  expect_error(plot(fits$one, "classification"), "'dims'.*one")
})

# The text drawn by a plot, from its display list.
drawn_text <- function(expr) {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  grDevices::dev.control("enable")
  expr
  unlist(lapply(grDevices::recordPlot()[[1]], function(op)
    Filter(is.character, unlist(op[[2]], recursive = TRUE))))
}

test_that("the heatmap orders the rows by cluster and membership and marks the missing elements", {
  fits <- plot_fits()
  f <- fits$var
  ord <- rivulet:::cluster_order(f)
  expect_false(is.unsorted(f$cluster[ord]))
  own <- rivulet:::own_membership(f$membership, f$cluster)[ord]
  for (j in 1:4) expect_false(is.unsorted(-own[f$cluster[ord] == j]))
  miss <- f
  miss$data[1:5, 2] <- NA
  expect_true("missing" %in% drawn_text(plot(miss, "heatmap")))
  expect_false("missing" %in% drawn_text(plot(f, "heatmap")))
  expect_true(all(as.character(1:4) %in% drawn_text(plot(f, "heatmap"))))
})

test_that("plot(sel, \"profiles\") takes xlab and ylab", {
  d <- noisy_profiles
  set.seed(3)
  sel <- rivulet_select(d$x[1:60, ], d$var[1:60, ], k = 1:2, verbose = FALSE)
  txt <- drawn_text(plot(sel, "profiles", xlab = "time point", ylab = "log ratio"))
  expect_true(all(c("time point", "log ratio") %in% txt))
  expect_true("number of clusters k" %in% drawn_text(plot(sel)))
})
