# Why the measurement variances matter: how well three fits recover the
# generating groups of simulated expression profiles, measured by the
# adjusted Rand index (1 = the groups exactly, about 0 = no better than
# chance), over settings that differ in how unequal the measurement
# variances of the genes are.
#
#   rivulet     rivulet(x, var, k): the model with the known variances
#   var = 0     rivulet(x, 0, k): the same fit with the variances ignored
#   mclust      mclust::Mclust(x, G = k), covariance model chosen by BIC
#               (when mclust is installed)
#
# Every fit is given the true number of groups, so that the index measures
# the partition alone.  The data are made like the package's noisy_profiles:
# four groups of profiles over 8 time points (flat, induced, repressed,
# transient), biological spread 0.03 within each group, and per-gene noise
# levels whose log10 is uniform over 'spread' orders of magnitude around
# 0.1 (spread 0: every gene has the same level); each element's variance is
# its gene's level times a gamma(2, 2) factor.
#
# Use:  source() this file and call ari_study() and plot_ari_study(), or
#   Rscript ari-study.R [file.csv]
# which runs the default study and writes its results (the vignette's
# precomputed inst/extdata/ari-study.csv is made so, from the package root:
#   Rscript inst/scripts/ari-study.R inst/extdata/ari-study.csv).

simulate_profiles <- function(n = 200L, spread = 2, sigma2 = 0.03, centre_level = -1) {
  times <- c(0, 1, 2, 4, 6, 8, 12, 24)
  p <- length(times)
  centres <- rbind(
    flat      = rep(0, p),
    induced   = 1.6 * (1 - exp(-times / 4)),
    repressed = -1.4 * (1 - exp(-times / 6)),
    transient = 1.8 * exp(-((log1p(times) - log1p(3))^2) / 0.5) - 0.2)
  k <- nrow(centres)
  truth <- sample(rep_len(seq_len(k), n))
  level <- 10^stats::runif(n, centre_level - spread / 2, centre_level + spread / 2)
  var <- level * matrix(stats::rgamma(n * p, shape = 2, rate = 2), n, p)
  x <- centres[truth, , drop = FALSE] +
    matrix(stats::rnorm(n * p, sd = sqrt(sigma2)), n, p) +
    matrix(stats::rnorm(n * p, sd = sqrt(var)), n, p)
  dimnames(x) <- dimnames(var) <- list(NULL, paste0("h", times))
  list(x = x, var = var, truth = truth, k = k)
}

# mclust's Mclust() looks up its helpers from the caller's frame: call it
# from a frame whose enclosure is mclust's namespace, so that mclust need
# not be attached.
mclust_classes <- function(x, k) {
  e <- new.env(parent = asNamespace("mclust"))
  e$x <- x
  e$k <- k
  fit <- eval(quote(Mclust(x, G = k, verbose = FALSE)), e)
  if (is.null(fit)) rep(NA_integer_, nrow(x)) else fit$classification
}

ari_study <- function(spreads = c(0, 1, 2, 3), reps = 20L, n = 200L, nstart = 3L,
                      seed = 1L, mclust = requireNamespace("mclust", quietly = TRUE)) {
  ari <- utils::getFromNamespace("ari", "rivulet")
  set.seed(seed)
  rows <- list()
  for (spread in spreads) for (r in seq_len(reps)) {
    d <- simulate_profiles(n, spread)
    timed <- function(expr) {
      t0 <- proc.time()[["elapsed"]]
      cl <- expr
      c(ari = ari(cl, d$truth), seconds = proc.time()[["elapsed"]] - t0)
    }
    res <- list(
      rivulet = timed(rivulet::rivulet(d$x, d$var, k = d$k, nstart = nstart,
                                       verbose = FALSE)$cluster),
      "var = 0" = timed(rivulet::rivulet(d$x, 0, k = d$k, nstart = nstart,
                                         verbose = FALSE)$cluster))
    if (mclust) res$mclust <- timed(mclust_classes(d$x, d$k))
    for (m in names(res))
      rows[[length(rows) + 1L]] <- data.frame(spread = spread, rep = r, method = m,
                                              ari = res[[m]][["ari"]],
                                              seconds = res[[m]][["seconds"]])
  }
  out <- do.call(rbind, rows)
  out$method <- factor(out$method, levels = c("rivulet", "var = 0", "mclust"))
  out$method <- droplevels(out$method)
  out
}

# Index against setting: one point per data set (jittered), the mean of
# each method joined by a line.
plot_ari_study <- function(res, ...) {
  methods <- levels(res$method)
  col <- c(rivulet = "firebrick", "var = 0" = "grey35", mclust = "steelblue")[methods]
  pch <- c(rivulet = 19, "var = 0" = 1, mclust = 2)[methods]
  spreads <- sort(unique(res$spread))
  off <- (seq_along(methods) - (length(methods) + 1) / 2) * 0.12
  graphics::plot(NA, xlim = range(spreads) + c(-0.4, 0.4), ylim = c(min(0, res$ari, na.rm = TRUE), 1),
                 xaxt = "n", xlab = "spread of the genes' noise levels (orders of magnitude)",
                 ylab = "adjusted Rand index", ...)
  graphics::axis(1, at = spreads)
  for (i in seq_along(methods)) {
    s <- res[res$method == methods[i], ]
    graphics::points(s$spread + off[i] + stats::runif(nrow(s), -0.03, 0.03), s$ari,
                     col = grDevices::adjustcolor(col[i], 0.6), pch = pch[i], cex = 0.8)
    m <- tapply(s$ari, s$spread, mean, na.rm = TRUE)
    graphics::lines(as.numeric(names(m)) + off[i], m, col = col[i], lwd = 2)
  }
  graphics::legend("bottomleft", legend = methods, col = col, pch = pch, lwd = 2, bty = "n")
  invisible(res)
}

if (sys.nframe() == 0L && !interactive()) {
  args <- commandArgs(trailingOnly = TRUE)
  t0 <- proc.time()[["elapsed"]]
  res <- ari_study()
  elapsed <- proc.time()[["elapsed"]] - t0
  print(stats::aggregate(cbind(ari, seconds) ~ method + spread, res, mean))
  cat(sprintf("Whole study: %.1f s (R %s, rivulet %s%s)\n", elapsed,
              getRversion(), utils::packageVersion("rivulet"),
              if ("mclust" %in% res$method)
                sprintf(", mclust %s", utils::packageVersion("mclust")) else ""))
  if (length(args)) {
    utils::write.csv(res, args[1], row.names = FALSE)
    cat("Results written to", args[1], "\n")
  }
}
