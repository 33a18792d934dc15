# Choosing the number of clusters, and how sure a fit is, on simulated data
# with known k and heterogeneous measurement variances (row i, column c:
# variance 10^U(-2, 0) * Gamma(2, 2), cluster variances 0.1 to 0.4, centres
# N(0, 1.5^2) in p = 6 columns, unequal mixing weights).  Prints, with the
# load average beside every table:
#   1. for true k = 2..8 and n = 500 and 5000 (SETS sets each), the share
#      of sets in which rivulet_select(k = 1:10) chooses the true k by
#      criterion = "cv", "lrt" (B = LRT_B), "BIC" and "ICL", beside
#      mclust::Mclust(G = 1:10, "VII")'s BIC choice (without the variances);
#      and how the fits of the folds started ("own", the default: the fold's
#      own default starts; "full": from the fit of all rows; "both": the
#      better of the two) for one set per k, with the seconds of each;
#   2. the coverage of the true centres by the 95 % percentile intervals of
#      rivulet_bootstrap() (B = BOOT_B) over COVER_SETS sets (n = 500, k = 3);
#   3. the time of each criterion against a plain rivulet_select() (the
#      score), as ratios of the means over the sets.
# Environment: SETS (10), LRT_B (99), BOOT_B (99), COVER_SETS (100),
# NS ("500,5000"), KS ("2,3,4,5,6,7,8"), WORKERS (4; local future workers,
# each fit on its share of the cores).
#
#   make r-install && R_LIBS=.rlib Rscript bench/choosek.R
#   SETS=2 LRT_B=19 BOOT_B=49 COVER_SETS=40 R_LIBS=.rlib Rscript bench/choosek.R
suppressPackageStartupMessages(library(rivulet))
env_num <- function(name, default) as.numeric(strsplit(Sys.getenv(name, default), ",")[[1]])
sets <- env_num("SETS", "10")
lrt_b <- env_num("LRT_B", "99")
boot_b <- env_num("BOOT_B", "99")
cover_sets <- env_num("COVER_SETS", "100")
ns <- env_num("NS", "500,5000")
ks <- env_num("KS", "2,3,4,5,6,7,8")
workers <- env_num("WORKERS", "4")
p <- 6L
kmax <- 10L
have_mclust <- requireNamespace("mclust", quietly = TRUE)
if (have_mclust) suppressPackageStartupMessages(library(mclust))
if (workers > 1 && requireNamespace("future.apply", quietly = TRUE)) {
  future::plan(future::multisession, workers = workers)
  invisible(future::value(future::future(NULL)))
}
load_line <- function() cat("load:", system("uptime", intern = TRUE), "\n")

simulate_set <- function(n, k) {
  centres <- matrix(rnorm(k * p, sd = 1.5), k, p)
  w <- runif(k, 0.5, 1.5)
  z <- sample.int(k, n, replace = TRUE, prob = w / sum(w))
  s2 <- runif(k, 0.1, 0.4)
  var <- 10^runif(n, -2, 0) * matrix(rgamma(n * p, 2, 2), n, p)
  x <- centres[z, , drop = FALSE] + matrix(rnorm(n * p), n, p) * sqrt(s2[z] + var)
  list(x = x, var = var, z = z, centres = centres)
}
quiet <- function(expr) suppressWarnings(suppressMessages(expr))

# 1. The share of sets with the true k chosen, and the times.
rows <- list()
starts <- list()
set.seed(20270101)
for (n in ns) for (k in ks) for (s in seq_len(sets)) {
  d <- simulate_set(n, k)
  seed <- sample.int(1e6, 1)
  tm <- c()
  pick <- c()
  for (cr in c("score", "BIC", "ICL", "cv", "lrt")) {
    set.seed(seed)
    t <- system.time(sel <- quiet(rivulet_select(d$x, d$var, k = 1:kmax, criterion = cr,
                                                 B = lrt_b, verbose = FALSE)))
    tm[cr] <- t[["elapsed"]]
    pick[cr] <- sel$k
    if (cr == "cv" && s == 1L) {
      # The starts of the folds, on this set: the share of fold fits of the
      # default ("both") that kept the full fit's start, and the choice of
      # each start rule.
      for (st in rivulet:::cv_starts) {
        set.seed(seed + 1)
        t_st <- system.time(cv <- quiet(rivulet:::cv_scores(sel$fits, d$x, d$var, 10L, list(),
                                                            TRUE, NULL, start = st)))
        tab <- merge(sel$table[, c("k", "degenerate")], cv$table)
        chosen <- tab$k[rivulet:::one_se_choice(tab$cv, tab$cv_se, !tab$degenerate)]
        starts[[length(starts) + 1L]] <- data.frame(
          n = n, true_k = k, start = st, chosen = chosen, seconds = t_st[["elapsed"]],
          kept_full = if (st == "both") mean(cv$from_full, na.rm = TRUE) else NA)
      }
    }
  }
  mk <- NA
  if (have_mclust) {
    t <- system.time(m <- quiet(Mclust(d$x, G = 1:kmax, modelNames = "VII", verbose = FALSE)))
    tm["Mclust"] <- t[["elapsed"]]
    mk <- m$G
  }
  rows[[length(rows) + 1L]] <- data.frame(n = n, true_k = k, set = s, t(pick), Mclust = mk,
                                          t(setNames(tm, paste0("t_", names(tm)))))
  cat(sprintf("n = %d, k = %d, set %d: %s; Mclust %s\n", n, k, s,
              paste(names(pick), pick, sep = " ", collapse = ", "), mk))
}
# SETS=0 runs the coverage alone.
if (length(rows)) {
  res <- do.call(rbind, rows)
  crits <- c("cv", "lrt", "BIC", "ICL", "score", "Mclust")
  share <- aggregate(res[, crits] == res$true_k, by = list(n = res$n, true_k = res$true_k),
                     FUN = mean)
  cat(sprintf("\n1. Share of sets (%d per row) in which the true k is chosen (k = 1..%d tried;",
              sets, kmax), sprintf("lrt with B = %d)\n", lrt_b))
  print(share, digits = 2, row.names = FALSE)
  cat("Overall:\n")
  print(round(colMeans(res[, crits] == res$true_k), 3))
  load_line()
  if (length(starts)) {
    st <- do.call(rbind, starts)
    st$correct <- st$chosen == st$true_k
    cat("\nStarts of the fold fits (one set per n and k): share choosing the true k\n")
    print(aggregate(cbind(correct, seconds) ~ n + start, st, mean), digits = 3,
          row.names = FALSE)
    cat(sprintf("Share of fold fits of \"both\" that kept the full fit's start: %.2f\n",
                mean(st$kept_full, na.rm = TRUE)))
    load_line()
  }

  # 3. Times.
  tcols <- grep("^t_", names(res), value = TRUE)
  times <- aggregate(res[, tcols], by = list(n = res$n), FUN = mean)
  ratio <- times
  for (tc in tcols) ratio[[tc]] <- times[[tc]] / times$t_score
  cat("\n3. Mean seconds per set, and as ratios to a plain rivulet_select() (t_score)\n")
  print(times, digits = 3, row.names = FALSE)
  print(ratio, digits = 3, row.names = FALSE)
  load_line()

}

# 2. Coverage of the bootstrap intervals.
set.seed(7)
hit <- c()
if (cover_sets > 0) for (s in seq_len(cover_sets)) {
  d <- simulate_set(500L, 3L)
  fit <- quiet(rivulet(d$x, d$var, k = 3, verbose = FALSE))
  # The fit's clusters matched to the true ones by the assignment of most
  # agreement.
  o <- rivulet:::best_assignment(unclass(table(factor(d$z, levels = 1:3),
                                               factor(fit$cluster, levels = 1:3))))
  b <- quiet(rivulet_bootstrap(fit, B = boot_b))
  ci <- confint(b, "centers")
  lo <- matrix(ci[, 1], 3)[o, ]
  hi <- matrix(ci[, 2], 3)[o, ]
  hit <- c(hit, as.vector(d$centres >= lo & d$centres <= hi))
}
if (cover_sets > 0) cat(sprintf(paste("\n2. Coverage of the true centres by the 95%% bootstrap percentile intervals:",
                  "%.1f %% (%d sets x 18 centre elements, B = %d; goal 93-97 %%)\n"),
            100 * mean(hit), cover_sets, boot_b))
load_line()
