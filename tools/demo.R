# The main job: cluster the bundled example data, print the summary and draw
# the cluster profiles into a PNG file.  Run by `make demo` after the package
# has been installed into ./.rlib; run from the project root.
suppressPackageStartupMessages(library(rivulet))

d <- noisy_profiles
cat(sprintf("Example data: %d genes x %d time points, measurement variances from %.2g to %.2g\n\n",
            nrow(d$x), ncol(d$x), min(d$var), max(d$var)))

set.seed(2024)
fit <- rivulet(d$x, d$var, k = 4)
cat("\n")
print(summary(fit))

# The same data with the measurement variances ignored, for comparison.
set.seed(2024)
fit0 <- rivulet(d$x, var = 0, k = 4, verbose = FALSE)
ari <- rivulet:::ari
cat("\nAgreement with the generating groups (adjusted Rand index, 1 = perfect):\n")
cat(sprintf("  with the measurement variances:   %.3f\n", ari(fit$cluster, d$truth)))
cat(sprintf("  ignoring them (var = 0):          %.3f\n", ari(fit0$cluster, d$truth)))
cat("\nClusters against the generating groups:\n")
print(table(cluster = fit$cluster, group = d$truth))

out_dir <- file.path(getwd(), "demo-output")
dir.create(out_dir, showWarnings = FALSE)
draw <- function(name, width, height, expr) {
  file <- file.path(out_dir, name)
  grDevices::png(file, width = width, height = height, res = 150)
  on.exit(grDevices::dev.off())
  expr
  cat(sprintf("  %s\n", file))
}
cat("\nPlots written:\n")
draw("cluster-profiles.png", 1600, 1200,
     plot(fit, xlab = "time point", ylab = "log ratio",
          main = "noisy_profiles: cluster profiles (noisy rows faint, centres bold)"))
draw("classification.png", 1400, 1200,
     plot(fit, "classification",
          main = "noisy_profiles: first two principal components"))
draw("classification-columns.png", 1400, 1200,
     plot(fit, "classification", dims = c("h2", "h24"),
          main = "noisy_profiles: classification at 2 h and 24 h"))
draw("membership.png", 1800, 900,
     plot(fit, "membership", main = "noisy_profiles: memberships"))
draw("heatmap.png", 1400, 1400,
     plot(fit, "heatmap", main = "noisy_profiles: the data by cluster"))

# The number of clusters chosen by the score over k = 1..8.
set.seed(2024)
sel <- rivulet_select(d$x, d$var, k = 1:8, verbose = FALSE)
cat(sprintf("\nrivulet_select() over k = 1..8 chooses k = %d\n", sel$k))
draw("select-criterion.png", 1400, 1000,
     plot(sel, main = "noisy_profiles: score against the number of clusters"))

# Missing values: 15 % of the elements removed at random.
x_na <- d$x
set.seed(7)
x_na[sample(length(x_na), round(0.15 * length(x_na)))] <- NA
set.seed(2024)
fit_na <- rivulet(x_na, d$var, k = 4, verbose = FALSE)
# Its clusters numbered as those of the full fit, so that the plots of the
# two speak of the same clusters by the same numbers: each takes the number
# of the full fit's cluster that holds most of its rows.
same_numbers <- function(f, ref) {
  tab <- table(factor(f$cluster, seq_len(nrow(f$centers))),
               factor(ref$cluster, seq_len(nrow(ref$centers))))
  to <- integer(nrow(tab))
  for (i in order(-apply(tab, 1, max))) {
    free <- setdiff(seq_len(ncol(tab)), to)
    to[i] <- free[which.max(tab[i, free])]
  }
  from <- order(to)
  f$cluster[] <- to[f$cluster]
  f$centers[] <- f$centers[from, , drop = FALSE]
  f$sigma2[] <- f$sigma2[from]
  f$mixweight[] <- f$mixweight[from]
  f$membership[] <- f$membership[, from, drop = FALSE]
  f
}
fit_na <- same_numbers(fit_na, fit)
draw("missing-profiles.png", 1600, 1200,
     plot(fit_na, xlab = "time point", ylab = "log ratio",
          main = "noisy_profiles with 15% of the elements missing: cluster profiles"))
draw("missing-classification.png", 1400, 1200,
     plot(fit_na, "classification",
          main = "15% missing: principal components (gaps at column means)"))
draw("missing-heatmap.png", 1400, 1400,
     plot(fit_na, "heatmap", main = "15% missing: the data by cluster (missing in grey)"))
cat(sprintf(paste("\nWith 15%% of the elements missing: adjusted Rand index %.3f against",
                  "the generating groups (%.3f with all elements)\n"),
            ari(fit_na$cluster, d$truth), ari(fit$cluster, d$truth)))
source(file.path("tools", "demo-real.R"))
