# rivulet_select() over k = 1:8 on N x 12 simulated rows (4 clusters,
# heteroscedastic measurement variances; N = 1e5 by default), with its
# defaults, in this session (plan(sequential), the engine's default
# threads) and on WORKERS local workers (plan(multisession), 4 by default,
# each fit with its share of the cores), side by side with
# mclust::Mclust(G = 1:8, modelNames = "VII") on the same data (the
# spherical mixture without measurement variances); prints the seconds,
# their ratios, the chosen k, whether the two rivulet_select() runs gave
# identical fits, the passes of every k (and which stopped early as
# degenerate), and the load average of the machine beside the table.
#
#   make r-install && R_LIBS=.rlib Rscript bench/select.R
#   N=5000 WORKERS=3 R_LIBS=.rlib Rscript bench/select.R
suppressPackageStartupMessages(library(rivulet))
n <- as.integer(as.numeric(Sys.getenv("N", "1e5")))
workers <- as.integer(Sys.getenv("WORKERS", "4"))

set.seed(1)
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
  future::plan(future::multisession, workers = workers)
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

cat(sprintf("rivulet_select(), %d x %d, k = 1:8, defaults (engine threads: %d sequentially)\n",
            n, p, rivulet:::engine_threads()))
cat(sprintf("  sequential:            %7.2f s, chosen k = %d\n", seq_run$seconds, seq_run$sel$k))
if (!is.null(par_run)) {
  same <- identical(lapply(seq_run$sel$fits, `[`, c("cluster", "centers", "sigma2", "loglik")),
                    lapply(par_run$sel$fits, `[`, c("cluster", "centers", "sigma2", "loglik")))
  cat(sprintf("  multisession, %d workers: %5.2f s, chosen k = %d, identical fits: %s, speed-up %.2f\n",
              workers, par_run$seconds, par_run$sel$k, same, seq_run$seconds / par_run$seconds))
}
if (!is.null(peer))
  cat(sprintf("mclust::Mclust(G = 1:8, \"VII\"): %.2f s, chosen k = %d; rivulet_select / Mclust = %.2f (sequential)%s\n",
              peer$seconds, peer$k, seq_run$seconds / peer$seconds,
              if (is.null(par_run)) "" else sprintf(", %.2f (%d workers)",
                                                    par_run$seconds / peer$seconds, workers)))
cat(sprintf("Generating clusters: %d; adjusted Rand index of the chosen fit: %.3f\n", k,
            rivulet:::ari(seq_run$sel$best$cluster, z)))
tab <- seq_run$sel$table
print(tab[, intersect(c("k", "passes", "converged", "degenerate", "stopped"), names(tab))],
      row.names = FALSE)
cat("load:", system("uptime", intern = TRUE), "\n")
