# rivulet_select(): criteria, degenerate fits, methods, the default range and
# fits through future.

# 30 rows in five tight groups of six, no measurement variances: large k
# can shrink clusters onto single rows, whose likelihood grows without bound.
five_groups <- local({
  set.seed(4)
  cen <- matrix(c(0, 0, 4, 0, 0, 4, 4, 4, 8, 8), 5, byrow = TRUE)
  cen[rep(1:5, each = 6), ] + matrix(rnorm(60, sd = 0.3), 30)
})

quiet_select <- function(...) {
  withCallingHandlers(rivulet_select(..., verbose = FALSE),
                      warning = function(w) invokeRestart("muffleWarning"))
}
# Fits of degenerate data may stop at maxit; those warnings are not the
# point here.
no_maxit_warning <- function(expr) {
  withCallingHandlers(expr, warning = function(w)
    if (grepl("did not converge", conditionMessage(w))) invokeRestart("muffleWarning"))
}

test_that("degenerate fits are marked, not chosen, and print says why", {
  set.seed(1)
  expect_warning(sel <- no_maxit_warning(rivulet_select(five_groups, 0, k = 1:15,
                                                        verbose = FALSE)),
                 "k = .*15 are degenerate.*not considered")
  tab <- sel$table
  best <- sel$best
  expect_false(isTRUE(best$degenerate))
  expect_false(tab$degenerate[tab$k == sel$k])
  # No cluster of the chosen fit is a single row on the variance bound.
  expect_true(all(colSums(best$membership) > 1.5 |
                    best$sigma2 > 2 * rivulet:::sigma2_floor))
  # Without the marks the lowest score would be that of a degenerate fit.
  expect_true(tab$degenerate[which.min(tab$score)])
  expect_true(tab$degenerate[tab$k == 15])
  expect_output(print(sel), "Not considered: k = [0-9, ]*15, degenerate")
})

test_that("the criteria are BIC, ICL and the score, with the score's relation to BIC", {
  d <- noisy_profiles
  set.seed(3)
  sel <- quiet_select(d$x, d$var, k = 2:5)
  for (f in sel$fits) {
    kk <- nrow(f$centers)
    row <- sel$table[sel$table$k == kk, ]
    expect_equal(row$BIC, stats::BIC(f))
    expect_equal(row$score, f$score)
    z <- f$membership
    zmax <- z[cbind(seq_along(f$cluster), f$cluster)]
    expect_equal(row$ICL, row$BIC - 2 * sum(log(zmax)))
    # At convergence the score is BIC plus twice the entropy of the
    # memberships (to the accuracy of the fit).
    h <- -sum(ifelse(z > 0, z * log(z), 0))
    expect_equal(f$score, row$BIC + 2 * h, tolerance = 1e-5)
  }
  # Exactly, the score of a fit stopped after m passes is BIC plus twice the
  # cross-entropy of the memberships of m - 1 passes against those of m
  # passes (tol = 0: the fits stop at maxit, from the same start; plain
  # passes, whose m - 1 first are those of the fit of m - 1 passes).
  run <- function(m) suppressWarnings(rivulet(
    d$x, d$var, centers = d$x[c(1, 100, 200, 300), ], sigma2 = 0.1, tol = 0, maxit = m,
    verbose = FALSE, accelerate = FALSE))
  for (m in 2:4) {
    before <- run(m - 1)$membership
    f <- run(m)
    # (Memberships that underflow to 0 are left out; the earlier ones are
    # then below 1e-300 and their terms negligible.)
    cross <- -sum(ifelse(before > 0 & f$membership > 0, before * log(f$membership), 0))
    expect_equal(f$score, stats::BIC(f) + 2 * cross, tolerance = 1e-12, info = m)
    # The cross-entropy is the entropy of the earlier memberships plus their
    # divergence from the later ones, which is not negative.
    expect_gt(cross, -sum(ifelse(before > 0, before * log(before), 0)))
  }

  # Each criterion chooses its own minimum.
  for (cr in c("BIC", "ICL", "score")) {
    set.seed(3)
    s <- quiet_select(d$x, d$var, k = 2:5, criterion = cr)
    ok <- !s$table$degenerate
    expect_identical(s$k, s$table$k[ok][which.min(s$table[[cr]][ok])], info = cr)
    expect_output(print(s), sprintf("chosen by the %s", cr), info = cr)
  }
  expect_error(rivulet_select(d$x, k = 2:3, criterion = "AIC"), "'criterion'")
})

test_that("the selection stands for its chosen fit in the usual methods", {
  d <- noisy_profiles
  set.seed(6)
  sel <- quiet_select(d$x, d$var, k = 3:5)
  b <- sel$best
  expect_identical(sel$best, sel$fits[[as.character(sel$k)]])
  expect_identical(logLik(sel), logLik(b))
  expect_identical(stats::BIC(sel), stats::BIC(b))
  expect_identical(nobs(sel), nobs(b))
  expect_identical(predict(sel, d$x[1:5, ], d$var[1:5, ]), predict(b, d$x[1:5, ], d$var[1:5, ]))
  expect_identical(fitted(sel, "classes"), b$cluster)
  expect_identical(summary(sel), summary(b))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_invisible(plot(sel))
  expect_invisible(plot(sel, criterion = "ICL"))
  expect_invisible(plot(sel, what = "profiles"))
  expect_error(plot(sel, what = "heatmap"), "'what'")
})

test_that("the default range of k stops at the number of distinct rows", {
  x <- cbind(rep(c(0, 1), 5), rep(c(2, 5), 5))
  sel <- quiet_select(x, 0)
  expect_identical(sel$table$k, 1:2)
  # A k beyond them fails, and is listed beside the others.
  said <- character()
  sel3 <- withCallingHandlers(rivulet_select(x, 0, k = 1:3, verbose = FALSE),
                              warning = function(w) {
                                said <<- c(said, conditionMessage(w))
                                invokeRestart("muffleWarning")
                              })
  expect_match(said, "k = 3: 'k' is 3.*2 distinct rows", all = FALSE)
  expect_identical(sel3$failed$k, 3L)
  expect_identical(sel3$table$k, 1:2)
  expect_error(rivulet_select(x, 0, k = 2, start = rep(1:2, 5)), "'start'.*depend on k")
  # Distinct rows beyond the first thousand count too.
  set.seed(3)
  y <- rbind(x[rep(1:2, 500), ], matrix(rnorm(10), 5))
  expect_identical(quiet_select(y, 0.1, maxit = 2)$table$k, 1:7)
})

test_that("standard errors are used as rivulet() uses them, and not beside var", {
  set.seed(2)
  x <- rbind(matrix(rnorm(60), 30), matrix(rnorm(60, 3), 30))
  s <- matrix(0.5, 60, 2)
  # Values given with an infinite standard error are missing, for the
  # shared start tree as well.
  x[1:25, 1] <- 50
  s[1:25, 1] <- Inf
  # (Plain passes: rivulet_select() looks at its fits after a few passes
  # and goes on from there, which for plain passes is the same fit to the
  # bit.)
  sel <- quiet_select(x, se = s, k = 3, init = "hclust", accelerate = FALSE)
  fit <- suppressWarnings(rivulet(x, se = s, k = 3, init = "hclust", verbose = FALSE,
                                  accelerate = FALSE))
  expect_identical(sel$fits[[1]]$loglik, fit$loglik)
  expect_error(rivulet_select(x, 0.1, se = s, k = 3), "'se' cannot be given together with 'var'")
})

test_that("fits are the same in this session and on workers, and reproducible", {
  d <- noisy_profiles
  keys <- c("cluster", "centers", "sigma2", "membership", "loglik", "score",
            "start_scores")
  strip <- function(s) lapply(s$fits, `[`, keys)
  set.seed(8)
  ref <- quiet_select(d$x, d$var, k = 2:4, init = "kmeans", nstart = 2)
  set.seed(8)
  again <- quiet_select(d$x, d$var, k = 2:4, init = "kmeans", nstart = 2)
  expect_identical(strip(again), strip(ref))
  # The fallback without future.apply uses the same streams.
  f <- function(i) stats::runif(2)
  seeds <- rivulet:::rng_streams(3)
  expect_identical(rivulet:::apply_streams(1:3, f, seeds, use_future = FALSE),
                   rivulet:::apply_streams(1:3, f, seeds, use_future = TRUE))
  skip_if_not_installed("future.apply")
  # Worker processes are started only by the package's own test runner (R CMD
  # check runs this part when NOT_CRAN is set).
  if (nzchar(Sys.getenv("_R_CHECK_PACKAGE_NAME_")) && !identical(Sys.getenv("NOT_CRAN"), "true"))
    skip("worker processes are not started under R CMD check")
  oplan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(oplan), add = TRUE)
  set.seed(8)
  par <- quiet_select(d$x, d$var, k = 2:4, init = "kmeans", nstart = 2)
  expect_identical(strip(par), strip(ref))
  expect_identical(par$table, ref$table)
})

test_that("the k values that finished are kept when others fail, in this session and on workers", {
  # Four distinct rows: the fits with k above 4 fail.
  x <- rbind(c(0, 0), c(3, 0), c(0, 3), c(3, 3))[rep(1:4, 30), ]
  set.seed(1)
  expect_warning(sel <- rivulet_select(x, 0.1, k = 2:5, verbose = FALSE),
                 "1 of the 4 fits failed.*k = 5: .*only 4 distinct rows")
  expect_identical(sel$table$k, 2:4)
  expect_identical(names(sel$fits), c("2", "3", "4"))
  expect_identical(sel$failed$k, 5L)
  expect_match(sel$failed$message, "only 4 distinct rows")
  expect_output(print(sel), "Failed, left out of the choice:\\n  k = 5: .*distinct rows")
  expect_error(rivulet_select(x, 0.1, k = 5:6, verbose = FALSE),
               "every fit failed:\\n  k = 5: .*distinct rows\\n  k = 6: ")
  expect_error(rivulet_select(x, 0.1, k = 1:2, verbose = FALSE, del0 = -1),
               "every fit failed: 'del0'")
  skip_if_not_installed("future.apply")
  if (nzchar(Sys.getenv("_R_CHECK_PACKAGE_NAME_")) && !identical(Sys.getenv("NOT_CRAN"), "true"))
    skip("worker processes are not started under R CMD check")
  oplan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(oplan), add = TRUE)
  set.seed(1)
  expect_warning(par <- rivulet_select(x, 0.1, k = 2:5, verbose = FALSE), "k = 5")
  expect_identical(par, sel)
  # A worker that dies under one fit (future's FutureError): that fit is
  # listed as failed, and those that finished are the fits of this session.
  op <- options(rivulet.select_fit = function(x, var, k, ...) {
    if (k == 4) tools::pskill(Sys.getpid(), tools::SIGKILL)
    rivulet::rivulet(x, var, k = k, ...)
  })
  on.exit(options(op), add = TRUE)
  set.seed(1)
  expect_warning(lost <- rivulet_select(x, 0.1, k = 2:4, verbose = FALSE), "k = 4: ")
  expect_true(4L %in% lost$failed$k)
  expect_setequal(c(lost$table$k, lost$failed$k), 2:4)
  for (kk in names(lost$fits))
    expect_identical(lost$fits[[kk]][c("centers", "membership", "loglik")],
                     sel$fits[[kk]][c("centers", "membership", "loglik")])
})

test_that("rivulet_select() reads a SummarizedExperiment as rivulet() does", {
  skip_if_not_installed("SummarizedExperiment")
  d <- noisy_profiles
  idx <- seq(1, 300, by = 3)
  x <- d$x[idx, ]
  v <- d$var[idx, ]
  sx <- SummarizedExperiment::SummarizedExperiment(assays = list(y = x, v = v))
  a <- rivulet_select(x, v, k = 1:3, init = "hclust", verbose = FALSE)
  b <- rivulet_select(sx, assay = "y", var_assay = "v", k = 1:3, init = "hclust",
                      verbose = FALSE)
  expect_identical(a$table, b$table)
  expect_identical(a$best$cluster, b$best$cluster)
  expect_error(rivulet_select(sx, v, assay = "y", var_assay = "v", k = 1:2),
               "var_assay")
  # Arguments of rivulet() whose names begin with those of others
  # ('se_assay', 'start_jobs') are taken as themselves.
  se <- SummarizedExperiment::SummarizedExperiment(assays = list(y = x, s = sqrt(v)))
  c2 <- rivulet_select(se, assay = "y", se_assay = "s", k = 1:3, init = "hclust",
                       verbose = FALSE, start_jobs = FALSE)
  expect_equal(c2$table$loglik, a$table$loglik)
  op <- options(rivulet.early_stop = "no")
  on.exit(options(op))
  expect_error(rivulet_select(x, v, k = 1:2), "rivulet.early_stop.*TRUE or FALSE")
})

test_that("over-fitted k are stopped by their bound, and the choice is that of complete fits", {
  set.seed(1)
  n <- 3000
  centres <- matrix(rnorm(18), 3, 6)
  v <- 10^runif(n, -2, 0) * matrix(rgamma(n * 6, 2, 2), n, 6)
  x <- centres[sample.int(3, n, TRUE), ] + matrix(rnorm(n * 6, sd = sqrt(0.3 + v)), n, 6)
  for (crit in c("score", "BIC", "ICL")) {
    set.seed(2)
    early <- quiet_select(x, v, k = 1:6, criterion = crit)
    op <- options(rivulet.early_stop = FALSE)
    set.seed(2)
    full <- quiet_select(x, v, k = 1:6, criterion = crit)
    options(op)
    expect_identical(early$k, full$k, info = crit)
    tab <- early$table
    bounded <- vapply(early$fits, function(f) !is.null(f$stopped), logical(1))
    expect_true(any(bounded), info = crit)
    expect_true(all(tab$stopped[bounded] & !tab$converged[bounded]), info = crit)
    # Stopped fits are above the target at the stop, and above the choice.
    expect_true(all(tab[[crit]][bounded] > tab[[crit]][tab$k == early$k]), info = crit)
    for (f in early$fits[bounded])
      expect_match(f$stopped, sprintf("^stopped after [0-9]+ passes: its %s cannot come near", crit))
    expect_null(early$fits[[1]]$resume)
    # A fit converged before the first look is the complete run's, bit for bit.
    first <- tab$converged & tab$passes <= 10
    expect_identical(early$fits[first], full$fits[first], info = crit)
    expect_false("stopped" %in% names(full$table))
  }
  expect_output(print(early), "Stopped early, not converged: k = [0-9, ]+, whose ICL")
  # The bound: no value before two are known; the last change per step on to
  # maxit while the changes do not shrink; ten times the geometric rest once
  # they do (r = 1/2: 10 more changes), never beyond maxit.
  cases <- list(list(c(5), 10, 40, 3, -Inf),
                list(c(9, 6), 10, 40, 3, 6 - 3 * 10),
                list(c(12, 10, 9), 10, 500, 3, 9 - 1 * 10),
                list(c(12, 10, 9), 10, 16, 3, 9 - 1 * 2),
                list(c(10, 10, 10), 10, 500, 3, 10))
  for (cs in cases)
    expect_equal(rivulet:::reach_bound(cs[[1]], cs[[2]], cs[[3]], cs[[4]]), cs[[5]],
                 info = paste(cs[[1]], collapse = " "))
})
