# Choosing k on held-out rows and by the bootstrap test, how sure a fit is,
# data simulated from a fit, per-row log densities, and how rivulet_select()
# runs its fits (early stop, progress, the call of its warnings, threads).

# Two well separated groups of 40 rows in 3 columns with heterogeneous
# measurement variances.
two_groups <- local({
  set.seed(11)
  z <- rep(1:2, each = 40)
  v <- matrix(rexp(240, 1 / 0.05), 80, 3)
  x <- rbind(c(0, 0, 0), c(3, -2, 2))[z, ] + matrix(rnorm(240), 80) * sqrt(0.1 + v)
  list(x = x, var = v, z = z)
})

# The log density of every row, written out from the model: the mixture of
# products of normal densities with variance sigma2 + var, missing elements
# (infinite variance) left out.
oracle_logdens <- function(fit, x, v) {
  k <- nrow(fit$centers)
  dens <- sapply(seq_len(k), function(j) {
    d <- dnorm(x, rep(fit$centers[j, ], each = nrow(x)), sqrt(fit$sigma2[j] + v), log = TRUE)
    d[!is.finite(v)] <- 0
    log(fit$mixweight[j]) + rowSums(d)
  })
  dens <- matrix(dens, nrow(x))
  m <- apply(dens, 1, max)
  m + log(rowSums(exp(dens - m)))
}

quietly <- function(expr) suppressWarnings(suppressMessages(expr))

test_that("per-row log densities follow the model, missing elements left out", {
  d <- noisy_profiles
  fit <- quietly(rivulet(d$x, d$var, k = 4, verbose = FALSE))
  ld <- logLik(fit, per_row = TRUE)
  expect_equal(unname(ld), oracle_logdens(fit, d$x, d$var), tolerance = 1e-12)
  expect_identical(names(ld), rownames(d$x))
  expect_equal(sum(ld), fit$loglik, tolerance = 1e-6)
  x <- d$x[1:20, ]
  v <- d$var[1:20, ]
  x[cbind(1:5, 1:5)] <- NA
  v[cbind(6:8, 2)] <- Inf
  vo <- v
  vo[is.na(x)] <- Inf
  expect_equal(unname(predict(fit, x, v, type = "density", log = TRUE)),
               oracle_logdens(fit, replace(x, is.na(x), 0), vo), tolerance = 1e-12)
  expect_equal(predict(fit, x, v, type = "density"), exp(predict(fit, x, v)$logdens))
  expect_error(predict(fit, x, v, type = "cdf"), "'type'")
  expect_error(logLik(fit, per_row = NA), "'per_row'")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_invisible(plot(fit, type = "density"))
  # One column: the covariances are 1 x 1.
  one <- quietly(rivulet(d$x[, 1, drop = FALSE], d$var[, 1, drop = FALSE], k = 2,
                         verbose = FALSE))
  expect_invisible(plot(one, type = "density"))
})

test_that("data simulated from a fit have its clusters, variances and missing elements", {
  set.seed(2)
  n <- 6000
  fit <- list(centers = rbind(c(0, 5), c(-4, 1)), sigma2 = c(0.5, 2), mixweight = c(0.3, 0.7))
  v <- matrix(rep(c(0, 1, 3), length.out = 2 * n), n, 2)
  v[1:50, 1] <- Inf
  x <- rivulet:::simulate_rows(fit, v, n)
  z <- attr(x, "cluster")
  expect_equal(mean(z == 1), 0.3, tolerance = 0.05)
  expect_true(all(is.na(x[1:50, 1])) && !anyNA(x[-(1:50), ]))
  ok <- is.finite(v)
  # Standardised by the model's variance of every element, the residuals
  # have mean 0 and variance 1 in each cluster and column.
  r <- (x - fit$centers[z, ]) / sqrt(fit$sigma2[z] + v)
  for (j in 1:2) for (c in 1:2) {
    e <- r[z == j & ok[, c], c]
    expect_lt(abs(mean(e)), 4 / sqrt(length(e)))
    expect_lt(abs(var(e) - 1), 6 * sqrt(2 / length(e)))
  }
  # Rows from the model are far from their cluster (chi-squared p below
  # 0.001 given their variances) in 0.1 % of the cases; missing elements
  # leave the degrees of freedom.
  far <- rivulet:::far_rows(c(fit, list(data = x, var = v, cluster = z)))
  expect_lt(abs(mean(far) - 0.001), 4 * sqrt(0.001 / n))
  x[7, 2] <- x[7, 2] + 20
  expect_true(rivulet:::far_rows(c(fit, list(data = x, var = v, cluster = z)))[7])
  # With a covariance matrix per cluster: its covariance plus the row's
  # variances.
  fit$covariance <- array(c(1, 0.8, 0.8, 1, 2, -1, -1, 2), c(2, 2, 2))
  x <- rivulet:::simulate_rows(fit, 0.5, n)
  z <- attr(x, "cluster")
  for (j in 1:2)
    expect_equal(cov(x[z == j, ]), fit$covariance[, , j] + diag(0.5, 2), tolerance = 0.1)
  # Far rows are judged by the covariances, correlations included.
  far <- rivulet:::far_rows(c(fit, list(data = x, var = 0.5, cluster = z)))
  expect_lt(abs(mean(far) - 0.001), 4 * sqrt(0.001 / n))
  x[7, ] <- x[7, ] + c(3, -3 * sign(fit$covariance[1, 2, z[7]]))
  expect_true(rivulet:::far_rows(c(fit, list(data = x, var = 0.5, cluster = z)))[7])
  # simulate() on a fit: the data's shape and names, reproducible by seed.
  f <- quietly(rivulet(two_groups$x, two_groups$var, k = 2, verbose = FALSE))
  s1 <- simulate(f, seed = 5)
  expect_identical(dim(s1), dim(two_groups$x))
  expect_identical(simulate(f, seed = 5)[, ], s1[, ])
  expect_length(simulate(f, nsim = 3), 3)
})

test_that("the one-standard-error rule takes the smallest k within one error of the best", {
  cases <- list(
    # values, standard errors, eligible, chosen index
    list(c(10, 5, 4, 4.5), c(1, 1, 1.5, 1), rep(TRUE, 4), 2L),
    list(c(10, 5, 4, 4.5), c(1, 1, 0.5, 1), rep(TRUE, 4), 3L),
    list(c(10, 5, 1, 4.5), c(1, 1, 5, 1), c(TRUE, TRUE, FALSE, TRUE), 2L),
    list(c(NA, 5, 4, 3), c(NA, 1, 1, 0.1), rep(TRUE, 4), 4L),
    list(c(NA, NA), c(NA, NA), c(FALSE, TRUE), 2L))
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    expect_identical(rivulet:::one_se_choice(cs[[1]], cs[[2]], cs[[3]]), cs[[4]], info = i)
  }
})

test_that("criterion = \"cv\" scores held-out rows, reproducibly, and chooses by one error", {
  d <- noisy_profiles
  set.seed(4)
  sel <- quietly(rivulet_select(d$x, d$var, k = 2:5, criterion = "cv", folds = 4,
                                verbose = FALSE))
  tab <- sel$table
  expect_identical(sel$k, 4L)
  expect_identical(sel$k, tab$k[rivulet:::one_se_choice(tab$cv, tab$cv_se, !tab$degenerate)])
  expect_true(all(tab$cv_se > 0))
  # The folds are shared by every k and nearly equal in size.
  expect_identical(sort(as.vector(table(sel$cv$fold))), c(75L, 75L, 75L, 75L))
  expect_equal(tab$cv, -2 * colSums(sel$cv$heldout), ignore_attr = TRUE)
  # A fold's value is the log density of its rows under a fit of the other
  # rows alone (here started from the fit of all rows at k = 3).
  fold <- sel$cv$fold
  full <- sel$fits[["3"]]
  train <- quietly(rivulet(d$x[fold != 2, ], d$var[fold != 2, ], k = 3, centers = full$centers,
                           sigma2 = full$sigma2, verbose = FALSE))
  one <- rivulet:::cv_fold_fit(full[c("centers", "sigma2")], d$x, d$var, fold, 2, list(),
                               "full")
  expect_equal(one[["heldout"]],
               sum(oracle_logdens(train, d$x[fold == 2, ], d$var[fold == 2, ])),
               tolerance = 1e-10)
  expect_equal(one[["train"]], train$loglik)
  set.seed(4)
  again <- quietly(rivulet_select(d$x, d$var, k = 2:5, criterion = "cv", folds = 4,
                                  verbose = FALSE))
  expect_identical(again$table, tab)
  expect_output(print(sel), "4-fold cross-validation.*Chosen: k = 4")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_invisible(plot(sel))
  expect_invisible(plot(sel, criterion = "BIC"))
  expect_error(plot(sel, criterion = "lrt"), "'criterion'")
  expect_error(rivulet_select(d$x, d$var, k = 2:3, criterion = "cv", folds = 1),
               "'folds' must be at least 2")
  expect_error(rivulet_select(d$x[1:5, ], k = 1:2, criterion = "cv", folds = 6),
               "'folds' must be at most 5")
  # The other criteria make no folds, and take data of fewer rows.
  expect_identical(quietly(rivulet_select(d$x[1:5, ], k = 1:2, verbose = FALSE))$table$k, 1:2)
})

test_that("the bootstrap test rejects one cluster for two, not two for three", {
  g <- two_groups
  set.seed(9)
  sel <- quietly(rivulet_select(g$x, g$var, k = 1:3, criterion = "lrt", B = 19,
                                verbose = FALSE))
  expect_identical(sel$k, 2L)
  expect_equal(sel$table$lrt_p[1], 1 / 20)
  expect_gt(sel$table$lrt_p[2], 0.05)
  expect_true(is.na(sel$table$lrt_p[3]))
  expect_output(print(sel), "first k not rejected against k = 3")
  # The p-value counts the simulated statistics at least as large as the
  # observed one.
  set.seed(3)
  t <- quietly(rivulet_lrt(sel$fits[[2]], sel$fits[[3]], B = 9))
  expect_s3_class(t, "htest")
  expect_equal(t$p.value, (1 + sum(t$replicates >= t$statistic)) / 10)
  expect_equal(unname(t$statistic), 2 * (sel$fits[[3]]$loglik - sel$fits[[2]]$loglik))
  expect_error(rivulet_select(g$x, g$var, k = 1:2, criterion = "lrt", B = 9),
               "'B' is 9, too few.*at least 19")
  expect_error(rivulet_select(g$x, g$var, k = 2, criterion = "lrt"), "at least two")
  expect_error(rivulet_lrt(sel$fits[[3]], sel$fits[[2]]), "more clusters")
  other <- quietly(rivulet(g$x + 1, g$var, k = 3, verbose = FALSE))
  expect_error(rivulet_lrt(sel$fits[[2]], other), "same data")
  expect_error(rivulet_lrt(sel$fits[[1]], sel$fits[[2]], centers = 1), "'centers'")
})

test_that("the best assignment is that of the largest total", {
  set.seed(1)
  perms <- function(k) if (k == 1) matrix(1L) else
    do.call(rbind, lapply(seq_len(k), function(i) cbind(i, matrix(seq_len(k)[-i][perms(k - 1)], ncol = k - 1))))
  for (k in 1:6) for (rep in 1:3) {
    m <- matrix(sample.int(20, k * k, replace = TRUE), k)
    pm <- perms(k)
    totals <- apply(pm, 1, function(p) sum(m[cbind(seq_len(k), p)]))
    a <- rivulet:::best_assignment(m)
    expect_identical(sort(a), seq_len(k))
    expect_equal(sum(m[cbind(seq_len(k), a)]), max(totals), info = paste(k, rep))
  }
})

test_that("the bootstrap gives errors and intervals with the labels of the fit", {
  g <- two_groups
  fit <- quietly(rivulet(g$x, g$var, k = 2, verbose = FALSE))
  # A fit with its labels exchanged is matched back.
  swapped <- fit
  swapped$centers <- fit$centers[2:1, ]
  swapped$sigma2 <- fit$sigma2[2:1]
  swapped$mixweight <- fit$mixweight[2:1]
  expect_identical(rivulet:::match_labels(fit, swapped), 2:1)
  set.seed(1)
  b <- quietly(rivulet_bootstrap(fit, B = 20))
  s <- summary(b)
  expect_identical(dim(b$centers), c(2L, 3L, 20L))
  expect_equal(s$estimate, c(as.vector(fit$centers), fit$sigma2, fit$mixweight),
               ignore_attr = TRUE)
  expect_true(all(s$se > 0))
  # The resampled centres stay with their cluster: their spread is far
  # below the distance between the clusters.
  expect_lt(max(s$se[1:6]), 0.5)
  ci <- confint(b, "sigma2", level = 0.9)
  expect_identical(dim(ci), c(2L, 2L))
  expect_identical(colnames(ci), c("5 %", "95 %"))
  expect_true(all(ci[, 1] <= ci[, 2]))
  expect_identical(rownames(confint(b, "mixweight[2]")), "mixweight[2]")
  expect_error(confint(b, "mu"), "'parm'")
  expect_error(confint(b, level = 2), "'level'")
  expect_error(rivulet_bootstrap(fit, B = 1), "'B'")
  expect_error(rivulet_bootstrap(fit, k = 3), "'k' is set by the bootstrap")
  expect_error(rivulet_bootstrap(unclass(fit)), "'fit'")
  expect_output(print(b), "20 resamples")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_invisible(plot(b))
})

test_that("rivulet_select() stops degenerate k early and says so; warnings carry its call", {
  # Without their measurement variances, 100 profiles give a fit of 12
  # clusters whose every start is degenerate after screening.
  x <- noisy_profiles$x[1:100, ]
  set.seed(1)
  w <- list()
  sel <- withCallingHandlers(rivulet_select(x, 0, k = c(4, 12), verbose = FALSE),
                             warning = function(c) {
                               w[[length(w) + 1L]] <<- c
                               invokeRestart("muffleWarning")
                             })
  tab <- sel$table
  expect_true(any(tab$stopped))
  for (f in sel$fits[tab$stopped]) {
    expect_identical(f$degeneracy$stopped, "stopped after 10 passes, degenerate")
    expect_true(f$degenerate)
    expect_false(f$converged)
  }
  expect_identical(sel$k, 4L)
  expect_output(print(sel), "Stopped early as degenerate after a few passes: k = 12")
  # Stopped or not, the fit is marked degenerate and not chosen.
  options(rivulet.stop_degenerate = FALSE)
  on.exit(options(rivulet.stop_degenerate = NULL))
  set.seed(1)
  full <- suppressWarnings(rivulet(x, 0, k = 12, start = rivulet:::start_tree(x, 0),
                                   verbose = FALSE))
  expect_true(full$degenerate)
  expect_gt(full$passes, sel$fits[["12"]]$passes)
  # No warning says that a stopped fit did not converge, and every warning
  # names the user's call.
  msgs <- vapply(w, conditionMessage, "")
  expect_false(any(grepl("did not converge", msgs)))
  for (c in w) expect_identical(conditionCall(c)[[1]], quote(rivulet_select))
  # A fit that runs out of passes warns on the user's call too.
  expect_warning(s <- rivulet_select(two_groups$x, two_groups$var, k = 2, maxit = 1,
                                     verbose = FALSE), "did not converge")
  cond <- tryCatch(rivulet_select(two_groups$x, two_groups$var, k = 2, maxit = 1,
                                  verbose = FALSE), warning = function(c) c)
  expect_identical(conditionCall(cond)[[1]], quote(rivulet_select))
})

test_that("progress of every k is signalled through progressr", {
  skip_if_not_installed("progressr")
  got <- character(0)
  old <- options(progressr.enable = TRUE)
  on.exit(options(old))
  set.seed(1)
  withCallingHandlers(
    quietly(rivulet_select(two_groups$x, two_groups$var, k = 1:3, verbose = FALSE)),
    progression = function(p) if (isTRUE(nzchar(p$message))) got <<- c(got, p$message))
  expect_setequal(sub(":.*", "", got), c("k = 1", "k = 2", "k = 3"))
  expect_match(got, "converged|not converged|stopped|paused for a look")
})

test_that("cross-validation and bootstraps are the same on workers, which share the cores", {
  skip_if_not_installed("future.apply")
  if (nzchar(Sys.getenv("_R_CHECK_PACKAGE_NAME_")) && !identical(Sys.getenv("NOT_CRAN"), "true"))
    skip("worker processes are not started under R CMD check")
  g <- two_groups
  run <- function() {
    set.seed(2)
    sel <- quietly(rivulet_select(g$x, g$var, k = 1:3, criterion = "cv", folds = 3,
                                  verbose = FALSE))
    set.seed(2)
    b <- quietly(rivulet_bootstrap(sel$best, B = 4))
    list(sel$table, sel$cv$heldout, b$centers)
  }
  old <- options(rivulet.threads = NULL)
  on.exit(options(old), add = TRUE)
  oplan <- future::plan(future::sequential)
  on.exit(future::plan(oplan), add = TRUE)
  expect_null(rivulet:::worker_threads(4, TRUE))
  ref <- run()
  future::plan(future::multisession, workers = 2)
  cores <- rivulet:::core_count()
  expect_identical(rivulet:::worker_threads(10, TRUE), as.integer(max(1, min(8, cores %/% 2))))
  expect_identical(rivulet:::worker_threads(1, TRUE), as.integer(max(1, min(8, cores))))
  options(rivulet.threads = 1L)
  expect_identical(rivulet:::worker_threads(10, TRUE), 1L)
  expect_identical(run(), ref)
})
