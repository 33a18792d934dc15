# rivulet_select() over k = 1:8 on N simulated rows with heteroscedastic
# measurement variances (N = 1e5 by default), in two sets: "A" (12 columns,
# 4 clusters) and "B" (10 columns, 5 clusters), with its defaults, in this
# session (plan(sequential), the engine's default threads) and on WORKERS
# local workers (plan(multisession), 4 by default, each fit with its share
# of the cores), side by side with mclust::Mclust(G = 1:8, modelNames =
# "VII") on the same data (the spherical mixture without measurement
# variances).  Two more sequential runs show what the defaults save: every
# fit run to convergence (option rivulet.early_stop = FALSE), and that with
# plain passes (accelerate = FALSE), the loop of earlier versions.  Prints
# the seconds, their ratios to Mclust, the chosen k of every run (the early
# stop must not change it), whether the sequential and parallel runs gave
# identical fits, the passes of every k in every run (and which stopped
# early), and the load average of the machine beside every table.
#
#   make r-install && R_LIBS=.rlib Rscript bench/select.R
#   N=5000 WORKERS=3 SETS=A R_LIBS=.rlib Rscript bench/select.R
suppressPackageStartupMessages(library(rivulet))
n <- as.integer(as.numeric(Sys.getenv("N", "1e5")))
workers <- as.integer(Sys.getenv("WORKERS", "4"))
sets <- strsplit(Sys.getenv("SETS", "A,B"), ",")[[1]]
have_future <- requireNamespace("future.apply", quietly = TRUE)
have_mclust <- requireNamespace("mclust", quietly = TRUE)
# Mclust() calls its helpers by name: the package must be attached.
if (have_mclust) suppressPackageStartupMessages(library(mclust))

make_set <- function(name) {
  set.seed(1)
  p <- if (name == "A") 12L else 10L
  k <- if (name == "A") 4L else 5L
  centres <- matrix(rnorm(k * p, sd = if (name == "A") 0.8 else 1), k, p)
  z <- sample.int(k, n, replace = TRUE)
  var <- 10^runif(n, -2, 0) * matrix(rgamma(n * p, 2, 2), n, p)
  x <- centres[z, ] + matrix(rnorm(n * p, sd = sqrt(0.3 + var)), n, p)
  list(x = x, var = var, z = z, k = k, p = p)
}

time_select <- function(d, ...) {
  set.seed(2)
  t <- system.time(s <- suppressWarnings(rivulet_select(d$x, d$var, verbose = FALSE, ...)))
  list(seconds = t[["elapsed"]], sel = s)
}
parts <- function(sel) lapply(sel$fits, `[`, c("cluster", "centers", "sigma2", "loglik"))

for (name in sets) {
  d <- make_set(name)
  if (have_future) future::plan(future::sequential)
  runs <- list(default = time_select(d))
  if (have_future) {
    future::plan(future::multisession, workers = workers)
    invisible(future::value(future::future(NULL)))  # workers started before timing
    runs$workers <- time_select(d)
    future::plan(future::sequential)
  }
  op <- options(rivulet.early_stop = FALSE)
  runs$converged <- time_select(d)
  runs$plain <- time_select(d, accelerate = FALSE)
  options(op)
  peer <- if (have_mclust) {
    t <- system.time(m <- mclust::Mclust(d$x, G = 1:8, modelNames = "VII", verbose = FALSE))
    list(seconds = t[["elapsed"]], k = m$G)
  }
  what <- c(default = "defaults, sequential",
            workers = sprintf("defaults, %d workers", workers),
            converged = "every fit to convergence",
            plain = "plain passes, every fit to convergence")
  cat(sprintf("\nSet %s: rivulet_select(), %d x %d, %d clusters, k = 1:8 (engine threads: %d sequentially)\n",
              name, n, d$p, d$k, rivulet:::engine_threads()))
  tab <- data.frame(run = what[names(runs)],
                    seconds = vapply(runs, `[[`, 0, "seconds"),
                    chosen_k = vapply(runs, function(r) r$sel$k, 0L), row.names = NULL)
  if (!is.null(peer)) {
    tab$vs_Mclust <- round(tab$seconds / peer$seconds, 3)
    tab <- rbind(tab, data.frame(run = "mclust::Mclust(G = 1:8, \"VII\")", seconds = peer$seconds,
                                 chosen_k = peer$k, vs_Mclust = 1))
  }
  print(tab, row.names = FALSE)
  if (!is.null(runs$workers))
    cat(sprintf("identical fits sequentially and on %d workers: %s\n", workers,
                identical(parts(runs$default$sel), parts(runs$workers$sel))))
  cat(sprintf("adjusted Rand index of the chosen fit: %.3f\n",
              rivulet:::ari(runs$default$sel$best$cluster, d$z)))
  passes <- data.frame(k = runs$default$sel$table$k)
  for (r in c("default", "converged", "plain")) {
    t <- runs[[r]]$sel$table
    passes[[paste0("passes_", r)]] <- t$passes
    if (!is.null(t$stopped)) passes[[paste0("stopped_", r)]] <- t$stopped
  }
  # The score (the default criterion) of every k: at the stop, and after
  # the run to convergence; the stopped ones must stay above the chosen.
  passes$score_default <- round(runs$default$sel$table$score, 1)
  passes$score_converged <- round(runs$converged$sel$table$score, 1)
  print(passes, row.names = FALSE)
  cat("load:", system("uptime", intern = TRUE), "\n")
}
