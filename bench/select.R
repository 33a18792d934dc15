# rivulet_select() over k = 1:8 on 5000 x 12 simulated rows (4 clusters,
# heteroscedastic measurement variances), with its defaults, in this
# session (plan(sequential)) and on 3 local workers (plan(multisession)),
# side by side with mclust::Mclust(G = 1:8, modelNames = "VII") on the same
# data (the spherical mixture without measurement variances); prints the
# seconds, their ratios, the chosen k and whether the two rivulet_select()
# runs gave identical fits.  One thread per fit (option rivulet.threads).
#
#   make r-install && R_LIBS=.rlib Rscript bench/select.R
suppressPackageStartupMessages(library(rivulet))
options(rivulet.threads = 1L)

set.seed(1)
n <- 5000L
p <- 12L
k <- 4L
centres <- matrix(rnorm(k * p, sd = 0.8), k, p)
z <- sample.int(k, n, replace = TRUE)
var <- 10^runif(n, -2, 0) * matrix(rgamma(n * p, 2, 2), n, p)
x <- centres[z, ] + matrix(rnorm(n * p, sd = sqrt(0.3 + var)), n, p)

time_select <- function() {
  set.seed(2)
  t <- system.time(s <- suppressWarnings(rivulet_select(x, var, verbose = FALSE)))
  list(seconds = t[["elapsed"]], sel = s)
}
have_future <- requireNamespace("future.apply", quietly = TRUE)
if (have_future) future::plan(future::sequential)
seq_run <- time_select()
par_run <- NULL
if (have_future) {
  future::plan(future::multisession, workers = 3L)
  invisible(future::value(future::future(NULL)))  # workers started before timing
  par_run <- time_select()
  future::plan(future::sequential)
}
peer <- if (requireNamespace("mclust", quietly = TRUE)) {
  # Mclust() calls its helpers by name: the package must be attached.
  suppressPackageStartupMessages(library(mclust))
  t <- system.time(m <- mclust::Mclust(x, G = 1:8, modelNames = "VII", verbose = FALSE))
  list(seconds = t[["elapsed"]], k = m$G)
}

cat(sprintf("rivulet_select(), %d x %d, k = 1:8, defaults\n", n, p))
cat(sprintf("  sequential:            %7.2f s, chosen k = %d\n", seq_run$seconds, seq_run$sel$k))
if (!is.null(par_run)) {
  same <- identical(lapply(seq_run$sel$fits, `[`, c("cluster", "centers", "sigma2", "loglik")),
                    lapply(par_run$sel$fits, `[`, c("cluster", "centers", "sigma2", "loglik")))
  cat(sprintf("  multisession, 3 workers: %5.2f s, chosen k = %d, identical fits: %s, speed-up %.2f\n",
              par_run$seconds, par_run$sel$k, same, seq_run$seconds / par_run$seconds))
}
if (!is.null(peer))
  cat(sprintf("mclust::Mclust(G = 1:8, \"VII\"): %.2f s, chosen k = %d; rivulet_select / Mclust = %.2f (sequential)%s\n",
              peer$seconds, peer$k, seq_run$seconds / peer$seconds,
              if (is.null(par_run)) "" else sprintf(", %.2f (3 workers)", par_run$seconds / peer$seconds)))
cat(sprintf("Generating clusters: %d; adjusted Rand index of the chosen fit: %.3f\n", k,
            rivulet:::ari(seq_run$sel$best$cluster, z)))
