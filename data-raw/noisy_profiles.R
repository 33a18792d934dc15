# Makes data/noisy_profiles.rda, the example data of the package.
#
# Simulated expression profiles of 300 genes over 8 time points, in 4 groups
# of co-regulated genes, each element with its own known measurement variance.
# The measurement variances are strongly heteroscedastic: every gene has its
# own noise level (lowly expressed genes are measured far less precisely than
# highly expressed ones), spread over three orders of magnitude, and every
# element varies around its gene's level.
#
# Run from the package root:  Rscript data-raw/noisy_profiles.R

set.seed(20240611)

times <- c(0, 1, 2, 4, 6, 8, 12, 24)
conditions <- paste0("h", times)
p <- length(times)

# Group centres on the log-ratio scale: unchanged, induced, repressed and a
# transient response that peaks at 2 to 4 hours.
centres <- rbind(
  flat      = rep(0, p),
  induced   = 1.6 * (1 - exp(-times / 4)),
  repressed = -1.4 * (1 - exp(-times / 6)),
  transient = 1.8 * exp(-((log1p(times) - log1p(3))^2) / 0.5) - 0.2
)
colnames(centres) <- conditions
sizes <- c(110, 80, 60, 50)
sigma2 <- c(0.02, 0.04, 0.03, 0.05)  # biological spread within each group
k <- length(sizes)
n <- sum(sizes)

truth <- rep(seq_len(k), sizes)
truth <- truth[sample.int(n)]

# Noise level of each gene: log10 of its typical measurement variance is
# uniform on (-2.5, 0.5); each element varies around it (gamma, mean 1).
level <- 10^runif(n, -2.5, 0.5)
var <- level * matrix(rgamma(n * p, shape = 2, rate = 2), n, p)

x <- centres[truth, , drop = FALSE] +
  matrix(rnorm(n * p, sd = rep(sqrt(sigma2[truth]), p)), n, p) +
  matrix(rnorm(n * p, sd = sqrt(var)), n, p)

genes <- sprintf("gene%03d", seq_len(n))
dimnames(x) <- list(genes, conditions)
dimnames(var) <- list(genes, conditions)
x <- round(x, 4)
var <- signif(var, 4)
names(truth) <- genes

noisy_profiles <- list(
  x = x,
  var = var,
  truth = factor(rownames(centres)[truth], levels = rownames(centres))
)
names(noisy_profiles$truth) <- genes

save(noisy_profiles, file = file.path("data", "noisy_profiles.rda"),
     compress = "xz", version = 2)
