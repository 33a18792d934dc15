# Cross-validation of the number of clusters (criterion = "cv" of
# rivulet_select()): the predictive log-likelihood of held-out rows, each
# with its own measurement variances, under the fit of the other rows.

# How the fit of a fold starts: "own" from the fold's own default starts,
# as rivulet() fits the rows outside the fold; "full" from the fit of all
# rows at that k (its centres and variance parameters); "both" from the two,
# keeping the better (a sound fit before a degenerate one, then the higher
# log-likelihood of the rows it was fitted to).  "own" is the default: the
# fit of all rows has seen the held-out rows, and a start from it carries
# them into the fold's fit.  Measured (bench/choosek.R and the ALL arrays of
# make demo, k = 1..10, three splits each): on simulated sets the three
# choose alike; on the arrays "own" chose the same k for every split, while
# "full" (which costs a fifth of the time) gave lower held-out values at
# the largest k and its choice moved with the split, and "both" kept the
# full fit's start in about half the folds and moved too.
cv_starts <- c("own", "both", "full")

# The fold of every row: a random permutation of 1..folds repeated, so that
# the folds differ in size by at most one row.  Drawn from the session's
# generator (deterministic given its seed) and shared by every k, so that
# the k are compared on the same splits.
cv_folds <- function(n, folds) sample(rep_len(seq_len(folds), n))

# Rows idx of x and of the variances v (one number or a matrix).
rows_of <- function(x, v, idx) {
  list(x = x[idx, , drop = FALSE],
       var = if (length(v) == 1L && is.null(dim(v))) v else v[idx, , drop = FALSE])
}

# The fit of one fold: the rows outside the fold fitted with k clusters
# (started as 'start' says, from 'full', the centres and variance
# parameters of the fit of all rows), and the
# log-likelihood of the rows in the fold under it.  Returns c(heldout,
# train, from_full): the held-out log-likelihood, that of the training
# rows, and whether the fit kept came from the full fit's start.
cv_fold_fit <- function(full, x, v, fold, f, args, start) {
  tr <- rows_of(x, v, fold != f)
  te <- rows_of(x, v, fold == f)
  k <- nclusters(full)
  fit_from <- function(extra) {
    fit <- withCallingHandlers(
      do.call(rivulet, c(list(tr$x, tr$var, k = k), extra, args, list(verbose = FALSE))),
      warning = function(w) invokeRestart("muffleWarning"))
    fit$data <- fit$var <- NULL
    fit
  }
  # The full fit's start holds its variance parameters: no start method
  # or number of starts applies to it.
  full_args <- list(centers = full$centers, sigma2 = full$sigma2)
  fits <- list()
  if (start != "own")
    fits$full <- fit_from(full_args)
  if (start != "full") {
    own <- tryCatch(fit_from(list()), error = function(e) NULL)
    if (!is.null(own)) fits$own <- own
  }
  rank <- vapply(fits, function(f) (if (isTRUE(f$degenerate)) 1e300 else 0) - f$loglik, 0)
  kept <- fits[[which.min(rank)]]
  c(heldout = predict(kept, te$x, te$var)$loglik, train = kept$loglik,
    from_full = names(fits)[which.min(rank)] == "full")
}

# The cross-validated predictive log-likelihood of every fit of
# rivulet_select() (a list of fits with k clusters each), on the deviance
# scale (lower is better): cv = -2 n m, with m the mean over the folds of
# the held-out log-likelihood per row, and its standard error 2 n sd(m_f) /
# sqrt(folds) over the folds.  Every (k, fold) is a job with its own random
# number stream, on the user's future plan; the larger k first.  Returns
# list(table = data.frame(k, cv, cv_se), heldout = the folds x k matrix of
# held-out log-likelihoods, from_full = which fold fits came from the full
# fit's start, fold = the fold of every row, start).
cv_scores <- function(fits, x, v, folds, args, use_future, call, start = cv_starts[1]) {
  n <- nrow(x)
  fold <- cv_folds(n, folds)
  ks <- vapply(fits, nclusters, integer(1))
  jobs <- expand.grid(f = seq_len(folds), i = rev(seq_along(fits)))
  seeds <- rng_streams(nrow(jobs))
  # A job needs the start values of its k, not the fits (see run_jobs()).
  starts <- lapply(fits, `[`, c("centers", "sigma2"))
  run <- function(j) {
    tryCatch(cv_fold_fit(starts[[jobs$i[j]]], x, v, fold, jobs$f[j], args, start),
             error = function(e) c(heldout = NA_real_, train = NA_real_, from_full = NA))
  }
  out <- run_jobs(as.list(seq_len(nrow(jobs))), run, seeds, use_future, call,
                  label = function(j, r) sprintf("k = %d, fold %d of %d: held-out log-likelihood %s",
                                                 ks[jobs$i[j]], jobs$f[j], folds,
                                                 format(r[["heldout"]], digits = 8)),
                  scheduling = short_jobs)
  heldout <- from_full <- matrix(NA_real_, folds, length(fits), dimnames = list(NULL, ks))
  for (j in seq_len(nrow(jobs))) {
    heldout[jobs$f[j], jobs$i[j]] <- out[[j]][["heldout"]]
    from_full[jobs$f[j], jobs$i[j]] <- out[[j]][["from_full"]]
  }
  failed <- colSums(is.na(heldout))
  if (any(failed > 0))
    warning(simpleWarning(sprintf(paste(
      "the fits of some folds failed (k = %s: too few distinct rows outside the fold?);",
      "those k have no cross-validated value"), paste(ks[failed > 0], collapse = ", ")), call))
  per_row <- heldout / as.vector(tabulate(fold, folds))
  m <- colMeans(per_row)
  se <- apply(per_row, 2L, stats::sd) / sqrt(folds)
  list(table = data.frame(k = ks, cv = -2 * n * m, cv_se = 2 * n * se, row.names = NULL),
       heldout = heldout, from_full = from_full == 1, fold = fold, start = start)
}

# The one-standard-error rule: the smallest k (index into values) whose
# value is within one standard error of the lowest among the eligible ones
# (not degenerate, finite); the first eligible one when none is finite.
one_se_choice <- function(values, se, eligible) {
  ok <- eligible & is.finite(values) & is.finite(se)
  if (!any(ok)) return(which(eligible)[1])
  best <- which(ok)[which.min(values[ok])]
  which(ok & values <= values[best] + se[best])[1]
}
