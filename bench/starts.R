# Start strategies of rivulet(): log-likelihood reached and time taken by
#   kmeans   nstart complete fits from k-means starts (best of 10 runs, then
#            single runs from random rows), the best kept;
#   same     nstart complete fits from the starts of "screen" (the
#            agglomerative start, then those of "kmeans");
#   screenM  the same starts fitted for M passes each (M = 5, 10, 20), the
#            better half of them for 2M more, and so on until one is left,
#            which is fitted to convergence (init = "screen", the default,
#            with M = 10); when the start rows are a subsample (n above
#            2000), on them, and the fit it keeps then on all rows;
#   hclust   the agglomerative start alone (no random numbers);
#   before   screen10 as the default made it before the screening moved
#            onto the start rows (k-means on 5000 rows, the tree on 2000,
#            every screening run on all rows);
#   one      one fit from the start of the best of 10 k-means runs, the unit
#            of the default's cost (target: screen10 at most 2x of it at
#            n = 1e4);
# on mixtures of k = 5 clusters in d = 10 columns (n = 1e3, 1e4; 1e5 with
# --large) with var = 0 and heteroscedastic measurement variances, and on
# simulated data of the shape of a new user's first fit, 20000 x 6 (--user).  Every setting is
# run from several seeds; for each strategy the script prints the seconds,
# the passes (all starts together), the log-likelihood reached and its
# shortfall against the best complete fit of "kmeans" and "same" of the
# same seed (0 when it is as good or better; positive is worse), and the
# adjusted Rand index of the clusters against the simulated truth.  Shortfalls
# below about 1e-8 relative are those of the stopping rule (tol = 1e-8: a fit
# stops when a pass gains less than that), not other optima.
#
#   make r-install && R_LIBS=.rlib Rscript bench/starts.R [--small] [--large | --large-only]
#       [--user | --user-only] [--seeds=3] [--spread=0.5] [--quick]
# (--spread: standard deviation of the centres; smaller values overlap the
# clusters more.  --quick: without screen20.)
suppressPackageStartupMessages(library(rivulet))

args <- commandArgs(trailingOnly = TRUE)
large <- "--large" %in% args
user <- "--user" %in% args
seeds <- {
  a <- grep("^--seeds=", args, value = TRUE)
  if (length(a)) as.integer(sub("^--seeds=", "", a)) else 3L
}
nstart <- 5L
# One thread per fit, so that the figures compare strategies, not cores.
options(rivulet.threads = 1L)

# A mixture of k clusters in p columns; the clusters overlap (centres with
# standard deviation 'spread' against cluster spreads of 0.2 to 0.6) so that
# the likelihood has local maxima.
simulate <- function(n, p, k, het, spread, seed) {
  set.seed(1000 + seed)
  centres <- matrix(rnorm(k * p, sd = spread), k, p)
  sigma2 <- seq(0.2, 0.6, length.out = k)
  z <- sample.int(k, n, replace = TRUE, prob = seq(1, 2, length.out = k))
  var <- if (het) 10^runif(n, -2, 0) * matrix(rgamma(n * p, 2, 2), n, p) else 0
  x <- centres[z, ] + matrix(rnorm(n * p, sd = sqrt(sigma2[z] + var)), n, p)
  list(x = x, var = var, k = k, truth = z)
}

# The start strategy as it was before the screening moved onto the start
# rows: k-means on 5000 rows, the tree on 2000, the screening on all rows.
with_full_subsamples <- function(expr) {
  ns <- asNamespace("rivulet")
  keep <- list(s = ns$start_rows_for, t = ns$tree_rows_for)
  assignInNamespace("start_rows_for", function(n) 5000L, "rivulet")
  assignInNamespace("tree_rows_for", function(n) 2000L, "rivulet")
  on.exit({
    assignInNamespace("start_rows_for", keep$s, "rivulet")
    assignInNamespace("tree_rows_for", keep$t, "rivulet")
  })
  expr
}

# One strategy on one data set: seconds, passes of all starts (those on the
# start rows counted in the rows' share of n), the final log-likelihood and
# the adjusted Rand index of the clusters against the truth.  "before" is
# screen10 as it was made before (see with_full_subsamples()); "one" a
# single fit from the k-means start, the unit of the default's cost.
run <- function(d, strategy, seed) {
  set.seed(seed)
  xf <- d$x
  vf <- d$var
  init <- switch(strategy, kmeans = , one = "kmeans", hclust = "hclust", "screen")
  passes <- switch(strategy, same = .Machine$integer.max,
                   screen5 = 5L, screen10 = 10L, screen20 = 20L, 10L)
  fit <- function() suppressWarnings(rivulet:::fit_starts(
    xf, vf, d$k, init = init, nstart = if (strategy == "one") 1L else nstart, tol = 1e-8,
    del0 = 1e-4, rule = "loglik", maxit = 500L, screen_passes = passes,
    on_start_rows = !strategy %in% c("same", "before")))
  t <- system.time(r <- if (strategy == "before") with_full_subsamples(fit()) else fit())[["elapsed"]]
  sc <- r$start_scores
  share <- if (is.null(sc$rows)) 1 else sc$rows / nrow(xf)
  total <- sum(sc$passes * share) +
    if (grepl("^screen|before", strategy)) r$best$passes * (1 - share[sc$kept]) else 0
  c(seconds = t, passes = total, loglik = r$best$loglik,
    ari = rivulet:::ari(r$best$cluster, d$truth))
}

strategies <- c("kmeans", "same", "before", "screen5", "screen10", "screen20", "hclust", "one")
if ("--quick" %in% args)
  strategies <- c("kmeans", "same", "before", "screen5", "screen10", "hclust", "one")
settings <- list(
  list(n = 1e3, p = 10, het = FALSE), list(n = 1e3, p = 10, het = TRUE),
  list(n = 1e4, p = 10, het = FALSE), list(n = 1e4, p = 10, het = TRUE))
# --small: n = 1e3 only.
if ("--small" %in% args) settings <- settings[1:2]
if (large) settings <- c(settings, list(list(n = 1e5, p = 10, het = FALSE),
                                        list(n = 1e5, p = 10, het = TRUE)))
if (user) settings <- c(settings, list(list(n = 2e4, p = 6, het = TRUE)))
# --user-only: the 20000 x 6 data alone.
if ("--user-only" %in% args) settings <- list(list(n = 2e4, p = 6, het = TRUE))
# --large-only: n = 1e5 alone.
if ("--large-only" %in% args) settings <- list(list(n = 1e5, p = 10, het = FALSE),
                                               list(n = 1e5, p = 10, het = TRUE))
# Centres with standard deviation 0.5 (by default) overlap the clusters
# enough for local maxima of the likelihood.
spread <- {
  a <- grep("^--spread=", args, value = TRUE)
  if (length(a)) as.numeric(sub("^--spread=", "", a)) else 0.5
}

cat(sprintf(paste("Start strategies, k = 5, nstart = %d, tol = 1e-8, centre spread %g,",
                  "%d seeds per setting\n\n"), nstart, spread, seeds))
rows <- list()
for (st in settings) {
  for (seed in seq_len(seeds)) {
    d <- simulate(st$n, st$p, 5L, st$het, spread = spread, seed = seed)
    res <- vapply(strategies, function(s) run(d, s, seed), numeric(4))
    ref <- max(res["loglik", c("kmeans", "same")])
    for (s in strategies)
      rows[[length(rows) + 1L]] <- data.frame(
        n = st$n, p = st$p, var = if (st$het) "het" else "0", seed = seed, strategy = s,
        seconds = res["seconds", s], passes = res["passes", s],
        loglik = res["loglik", s],
        shortfall = max(ref - res["loglik", s], 0), ari = res["ari", s],
        time_ratio = res["seconds", s] / res["seconds", "kmeans"],
        vs_one = res["seconds", s] / res["seconds", "one"])
    cat(sprintf("n = %g, p = %d, var = %s, seed %d done\n", st$n, st$p,
                if (st$het) "het" else "0", seed))
  }
}
tab <- do.call(rbind, rows)
cat("\nEvery run (load:", system("uptime", intern = TRUE), "):\n")
print(tab, digits = 6, row.names = FALSE)

cat("\nSummary per setting and strategy (worst shortfall over the seeds, relative to |loglik|;",
    "mean adjusted Rand index against the truth; mean time against the complete k-means",
    "fits and against one fit from the k-means start; load:", system("uptime", intern = TRUE),
    "):\n")
agg <- do.call(rbind, lapply(split(tab, list(tab$n, tab$p, tab$var, tab$strategy), drop = TRUE),
  function(g) data.frame(n = g$n[1], p = g$p[1], var = g$var[1], strategy = g$strategy[1],
                         worst_shortfall = max(g$shortfall),
                         rel_shortfall = max(g$shortfall / abs(g$loglik)),
                         mean_ari = mean(g$ari),
                         mean_passes = mean(g$passes), mean_seconds = mean(g$seconds),
                         time_ratio = mean(g$time_ratio), vs_one = mean(g$vs_one))))
agg <- agg[order(agg$n, agg$p, agg$var, match(agg$strategy, strategies)), ]
print(agg, digits = 4, row.names = FALSE)
