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
png_file <- file.path(out_dir, "cluster-profiles.png")
grDevices::png(png_file, width = 1600, height = 1200, res = 150)
plot(fit, xlab = "time point", ylab = "log ratio",
     main = "noisy_profiles: cluster profiles (rows faint, centres bold)")
invisible(grDevices::dev.off())
cat(sprintf("\nCluster profiles written to %s\n", png_file))
source(file.path("tools", "demo-real.R"))
