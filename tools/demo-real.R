# The real-data part of `make demo`: the ALL leukaemia arrays (Bioconductor
# package ALL, an ExpressionSet of 12625 probe sets x 128 patients).  The
# most variable genes are summarised by their mean profile over the B- and
# T-cell stages of the disease (phenotype column BT) with the variance of
# every mean, clustered with rivulet_select(), and fitted again with
# var = 0 for comparison.  Skipped, with a message, when the packages are
# absent.  Run from the project root after the package has been installed.
suppressPackageStartupMessages(library(rivulet))

cat("\n== Real data: ALL leukaemia arrays ==\n")
needed <- c("ALL", "Biobase", "limma")
absent <- needed[!vapply(needed, requireNamespace, logical(1), quietly = TRUE)]
if (length(absent)) {
  one <- length(absent) == 1L
  cat(sprintf("Skipped: the package%s %s %s not installed (tools/setup.sh installs %s).\n",
              if (one) "" else "s", paste(absent, collapse = ", "), if (one) "is" else "are",
              if (one) "it" else "them"))
} else local({
  t_start <- proc.time()[["elapsed"]]
  env <- new.env()
  utils::data("ALL", package = "ALL", envir = env)
  all_arrays <- env$ALL
  e <- Biobase::exprs(all_arrays)

  # The 200 probe sets that vary most over the patients, each centred on its
  # mean over all samples so that the clusters gather profiles, not levels.
  # (The centring lowers the variance of a group mean by s2/128, which is
  # ignored here.)
  ngenes <- 200L
  top <- order(apply(e, 1, stats::var), decreasing = TRUE)[seq_len(ngenes)]
  sub <- all_arrays[top, ]
  Biobase::exprs(sub) <- e[top, ] - rowMeans(e[top, ])
  s <- replicate_summary(sub, "BT")
  cat(sprintf("%d probe sets x %d stages (%s); samples per stage: %s\n",
              nrow(s$x), ncol(s$x), paste(colnames(s$x), collapse = " "),
              paste(s$size, collapse = " ")))
  cat(sprintf(paste("Variances of the means (moderated, pooled over the stages: %d residual",
                    "degrees of freedom per gene, prior %.1f): %.3g to %.3g, median %.3g\n"),
              as.integer(s$df[1]), s$prior$df, min(s$var), max(s$var), stats::median(s$var)))

  ks <- 2:8
  set.seed(7)
  t0 <- proc.time()[["elapsed"]]
  sel <- rivulet_select(s$x, s$var, k = ks, nstart = 2L, verbose = FALSE)
  t_sel <- proc.time()[["elapsed"]] - t0
  cat("\nWith the variances of the means:\n")
  print(sel)
  k <- sel$k

  set.seed(7)
  t0 <- proc.time()[["elapsed"]]
  sel0 <- rivulet_select(s$x, 0, k = ks, nstart = 2L, verbose = FALSE)
  t_sel0 <- proc.time()[["elapsed"]] - t0
  cat("\nIgnoring them (var = 0):\n")
  print(sel0)

  # The information criteria count every row as carrying the same
  # information, and on these data keep preferring the largest k tried.
  # Cross-validation asks instead how well each k predicts rows it was not
  # fitted to, given their own variances; among the k whose held-out
  # log-likelihood the folds cannot tell apart from the best (within one
  # standard error), the smallest is taken.
  set.seed(7)
  t0 <- proc.time()[["elapsed"]]
  sel_cv <- rivulet_select(s$x, s$var, k = 1:8, criterion = "cv", nstart = 2L,
                           verbose = FALSE)
  t_cv <- proc.time()[["elapsed"]] - t0
  cat("\nChosen by 10-fold cross-validation (with the variances of the means):\n")
  print(sel_cv)
  tab <- sel_cv$table
  low <- tab$k[which.min(tab$cv)]
  cat(strwrap(sprintf(paste(
    "Cross-validation chooses k = %d where the score chooses k = %d: the held-out",
    "log-likelihood is lowest at k = %d, but the folds cannot tell it from that of",
    "k = %s (within one standard error), and the smallest of those is taken: more",
    "clusters than that are not borne out on rows the fit has not seen."),
    sel_cv$k, sel$k, low, paste(tab$k[tab$k < low & tab$cv <= min(tab$cv) + tab$cv_se[tab$k == low]],
                                collapse = ", "))), sep = "\n")

  # The var = 0 fit at the k chosen with the variances, for a side-by-side look.
  fit <- sel$fits[[as.character(k)]]
  fit0 <- sel0$fits[[as.character(k)]]
  cat(sprintf("\nThe two fits at k = %d against each other (rows: with variances, columns: var = 0);",
              k))
  cat(sprintf(" adjusted Rand index %.2f\n", rivulet:::ari(fit$cluster, fit0$cluster)))
  print(table(with = fit$cluster, var0 = fit0$cluster))

  out_dir <- file.path(getwd(), "demo-output")
  dir.create(out_dir, showWarnings = FALSE)
  draw <- function(file, f, main) {
    grDevices::png(file.path(out_dir, file), width = 1800, height = 1200, res = 150)
    plot(f, xlab = "stage", ylab = "centred log2 expression", main = main)
    invisible(grDevices::dev.off())
  }
  draw("all-profiles.png", fit, sprintf(
    "ALL, %d most variable probe sets: k = %d with the variances of the means", ngenes, k))
  draw("all-profiles-var0.png", fit0, sprintf(
    "ALL, %d most variable probe sets: k = %d, variances ignored (var = 0)", ngenes, k))
  grDevices::png(file.path(out_dir, "all-select.png"), width = 1200, height = 900, res = 150)
  plot(sel, main = "ALL: score against k (with the variances of the means)")
  invisible(grDevices::dev.off())
  grDevices::png(file.path(out_dir, "all-select-cv.png"), width = 1200, height = 900, res = 150)
  plot(sel_cv, main = "ALL: cross-validated -2 log-likelihood, one standard error bars")
  invisible(grDevices::dev.off())
  cat(sprintf("\nProfiles written to %s/all-profiles.png and all-profiles-var0.png,",
              out_dir))
  cat(" the score against k to all-select.png, the cross-validated curve to all-select-cv.png\n")
  cat(sprintf(paste("Times: selection over k = %d..%d with the variances %.1f s, with var = 0",
                    "%.1f s; cross-validation over k = 1..8 %.1f s; the whole example %.1f s\n"),
              min(ks), max(ks), t_sel, t_sel0, t_cv, proc.time()[["elapsed"]] - t_start))
})
