# rivulet(), its methods and rivulet_select().

ari <- rivulet:::ari

# Fits of the bundled data, made once and shared by the tests below.
bundled <- local({
  cache <- list()
  function(which) {
    if (is.null(cache[[which]])) {
      d <- noisy_profiles
      set.seed(11)
      cache[[which]] <<- switch(which,
        var = rivulet(d$x, d$var, k = 4, nstart = 2, verbose = FALSE),
        novar = rivulet(d$x, 0, k = 4, nstart = 2, verbose = FALSE),
        tight = rivulet(d$x, d$var, k = 4, nstart = 1, tol = 1e-12, maxit = 2000,
                        verbose = FALSE))
    }
    cache[[which]]
  }
})

# Two well separated groups of rows with names, for the cheap checks.
small <- local({
  set.seed(5)
  x <- rbind(matrix(rnorm(30, 0, 0.3), 10), matrix(rnorm(30, 3, 0.3), 10))
  dimnames(x) <- list(sprintf("r%02d", 1:20), c("a", "b", "c"))
  x
})

test_that("the adjusted Rand index helper is right on known partitions", {
  expect_equal(ari(c(1, 1, 2, 2, 3), c("b", "b", "a", "a", "c")), 1)
  # Pairs: a = {1,1,1,2,2,2}, b = {1,1,2,2,3,3}; by hand ARI = 0.2424...
  expect_equal(ari(c(1, 1, 1, 2, 2, 2), c(1, 1, 2, 2, 3, 3)), (2 - 6 * 3 / 15) / (4.5 - 6 * 3 / 15))
})

test_that("bad arguments give errors that name the argument", {
  x <- small
  cases <- list(
    list(list(x = "a"), "'x'"),
    list(list(x = replace(x, cbind(3, 1:3), NA)), "'x'.*1 row without any observed.*row 3, 'r03'"),
    list(list(x = replace(x, 3, Inf)), "'x'.*infinite"),
    list(list(x = x[0, ]), "'x'.*no rows"),
    list(list(x = list(1:10)), "'x'.*numeric"),
    list(list(x = data.frame(id = letters[1:20])), "'x'.*no numeric columns"),
    list(list(var = -1), "'var'.*negative"),
    list(list(var = matrix(0, 20, 2)), "'var'.*shape.*20 x 3"),
    list(list(var = replace(x^2, 1, NaN)), "'var'.*missing"),
    list(list(var = rep(0.1, 60)), "'var'.*vector of length 60"),
    list(list(var = "0"), "'var'"),
    list(list(var = NA), "'var'.*missing"),
    list(list(var = x[20:1, ]^2), "'var'.*row names.*another order"),
    list(list(x = x * 1e200), "'x'.*scale"),
    list(list(k = NULL), "'k'.*missing"),
    list(list(k = 0), "'k'.*at least 1"),
    list(list(k = 2.5), "'k'.*whole"),
    list(list(k = 21), "'k'.*at most 20"),
    list(list(k = c(2, 3)), "'k'"),
    list(list(k = NA), "'k'"),
    list(list(centers = matrix(0, 3, 3)), "'centers'.*k = 2 rows"),
    list(list(centers = matrix(0, 2, 2)), "'centers'.*3 columns"),
    list(list(centers = matrix(c(NA, 0, 0, 0, 0, 0), 2)), "'centers'.*NA"),
    list(list(sigma2 = -1), "'sigma2'.*positive"),
    list(list(sigma2 = 0), "'sigma2'.*positive"),
    list(list(sigma2 = c(1, 1, 1)), "'sigma2'"),
    list(list(tol = -1), "'tol'.*negative"),
    list(list(tol = NA_real_), "'tol'"),
    list(list(tol = "a"), "'tol'"),
    list(list(maxit = 0), "'maxit'.*at least 1"),
    list(list(maxit = 1.5), "'maxit'.*whole"),
    list(list(rule = "likelihood"), "'rule'.*one of"),
    list(list(rule = 1), "'rule'"),
    list(list(del0 = 0), "'del0'.*positive"),
    list(list(del0 = Inf), "'del0'"),
    list(list(nstart = 0), "'nstart'"),
    list(list(verbose = NA), "'verbose'"),
    list(list(verbose = "yes"), "'verbose'")
  )
  for (case in cases) {
    args <- modifyList(list(x = x, k = 2, verbose = FALSE), case[[1]])
    expect_error(do.call(rivulet, args), case[[2]], info = deparse(case[[1]]))
  }
  fit <- rivulet(x, k = 2, nstart = 1, verbose = FALSE)
  expect_error(predict(fit, unname(x[, 1:2])), "'newdata'.*3 columns")
  expect_error(predict(fit, x, matrix(0, 2, 2)), "'newvar'")
  expect_error(predict(fit, `colnames<-`(x, c("a", "b", "z"))), "'newdata'.*lacks.*'c'")
  expect_error(predict(fit, x[1, 1:2]), "'newdata'.*vector.*3")
  expect_error(predict(fit, x[, 3:1], unname(x[, 1:2])), "'newvar'")
  expect_error(predict(fit, x * 1e200), "'newdata'.*overflow")
  expect_error(fitted(fit, "residuals"), "'method'")
  expect_error(plot(fit, which = 3), "'which'")
  expect_error(rivulet_select(x, k = 0:2, verbose = FALSE), "'k'")
  expect_error(rivulet_select(x, k = c(2, 30), verbose = FALSE), "'k'.*20")
  expect_error(rivulet_select(x, k = 2:3, centers = x[1:2, ]), "'centers'")
  # Arguments of the fits are checked before the first one starts.
  for (case in list(list(foo = 1), list(var = -1), list(verbose = "yes"))) {
    out <- capture.output(err <- tryCatch(do.call(rivulet_select, c(list(x, k = 1:2), case)),
                                          error = identity))
    expect_match(conditionMessage(err), sprintf("'%s'", names(case)), info = names(case))
    expect_identical(out, character(), info = names(case))
  }
})

test_that("names carry over and the parts fit together", {
  set.seed(1)
  fit <- rivulet(as.data.frame(small), var = 0.01, k = 2, nstart = 1, verbose = FALSE)
  expect_s3_class(fit, "rivulet")
  expect_named(fit$cluster, rownames(small))
  expect_identical(dimnames(fit$membership), list(rownames(small), c("1", "2")))
  expect_identical(colnames(fit$centers), colnames(small))
  expect_identical(rownames(fitted(fit)), rownames(small))
  expect_equal(fit$mixweight, colMeans(fit$membership), tolerance = 1e-4)
  expect_equal(unname(rowSums(fit$membership)), rep(1, 20))
  expect_equal(ari(fit$cluster, rep(1:2, each = 10)), 1)
  expect_equal(attr(logLik(fit), "df"), 2 * (3 + 2) - 1)
  expect_equal(attr(logLik(fit), "nobs"), 20)
  expect_identical(nobs(fit), 20L)
  expect_identical(fit$var, 0.01)

  # k follows from start centres; one number for var is the same as a matrix.
  a <- rivulet(small, var = 0.01, centers = small[c(1, 11), ], verbose = FALSE)
  b <- rivulet(small, var = matrix(0.01, 20, 3), centers = small[c(1, 11), ],
               verbose = FALSE)
  expect_equal(nrow(a$centers), 2)
  expect_equal(a[c("centers", "sigma2", "membership", "loglik")],
               b[c("centers", "sigma2", "membership", "loglik")])

  # New rows whose columns come in another order, or among other columns,
  # are matched by name, and their variances follow by name or position.
  v <- matrix(seq(0.01, 0.5, length.out = 60), 20, 3, dimnames = dimnames(small))
  p2 <- predict(a, small, v)
  expect_equal(predict(a, small[, c(3, 1, 2)], v)$membership, p2$membership)
  expect_equal(predict(a, small[, c(3, 1, 2)], unname(v[, c(3, 1, 2)]))$membership,
               p2$membership)
  framed <- data.frame(id = rownames(small), small, note = "x")
  expect_equal(predict(a, framed, v)$membership, p2$membership)
  rownames(framed) <- NULL
  expect_identical(names(predict(a, framed, v)$cluster), rownames(small))
  # One row may come as a vector.
  expect_equal(predict(a, small[5, ], v[5, ])$membership, p2$membership[5, , drop = FALSE],
               ignore_attr = TRUE)
})

test_that("fits do not depend on the scale of the data", {
  # The variance parameters are bounded below by an absolute 1e-05, and the
  # optimizer stops short of large ones; fits on rescaled data must not see
  # either.
  d <- noisy_profiles
  np <- length(d$x)
  set.seed(8)
  ref <- rivulet(d$x, d$var, k = 4, nstart = 1, verbose = FALSE)
  for (s in c(1e-3, 2^-20, 1e4, 2^40)) {
    set.seed(8)
    f <- rivulet(d$x * s, d$var * s^2, k = 4, nstart = 1, verbose = FALSE)
    info <- format(s)
    expect_true(f$converged, info = info)
    expect_identical(f$cluster, ref$cluster, info = info)
    expect_equal(f$centers / s, ref$centers, tolerance = 1e-6, info = info)
    expect_equal(f$sigma2 / s^2, ref$sigma2, tolerance = 1e-6, info = info)
    expect_equal(f$loglik + np * log(s), ref$loglik, tolerance = 1e-9, info = info)
    expect_equal(f$score - 2 * np * log(s), ref$score, tolerance = 1e-9, info = info)
    expect_equal(predict(f)$loglik, f$loglik, tolerance = 1e-8, info = info)
  }
})

test_that("using the measurement variances recovers the generating clusters, ignoring them does not", {
  d <- noisy_profiles
  fit <- bundled("var")
  fit0 <- bundled("novar")
  expect_true(fit$converged)
  a1 <- ari(fit$cluster, d$truth)
  a0 <- ari(fit0$cluster, d$truth)
  expect_gt(a1, 0.85)
  expect_gt(a1 - a0, 0.25)
  # Each pass of the default rule does not lower the log-likelihood.
  tr <- fit$loglik_trace
  expect_true(all(diff(tr) >= -1e-9 * abs(tr[-1])))
  expect_equal(fit$loglik, tr[length(tr)])
})

test_that("predict agrees with the fit on its rows and classifies new rows", {
  d <- noisy_profiles
  fit <- bundled("tight")
  expect_true(fit$converged)
  p <- predict(fit, d$x, d$var)
  # The fit's memberships and log-likelihood are those of its parameters:
  # converged, after one pass, on a rescaled copy and with missing elements.
  x_na <- d$x
  x_na[seq(5, 2400, by = 17)] <- NA
  set.seed(2)
  one <- suppressWarnings(rivulet(d$x, d$var, k = 4, maxit = 1, verbose = FALSE))
  big <- rivulet(d$x * 64, d$var * 64^2, k = 4, nstart = 1, verbose = FALSE)
  gaps <- rivulet(x_na, d$var, k = 4, nstart = 2, verbose = FALSE)
  for (f in list(fit, one, big, gaps)) {
    q <- predict(f, f$data, f$var)
    expect_lt(max(abs(q$membership - f$membership)), 1e-12)
    expect_identical(q$cluster, f$cluster)
    expect_equal(q$loglik, f$loglik, tolerance = 1e-12)
  }
  # Without newdata the fitted data and their variances are used.
  expect_equal(predict(fit), p)

  # Fitted on half the genes, the other half is classified well.
  train <- seq(1, 300, by = 2)
  set.seed(4)
  half <- rivulet(d$x[train, ], d$var[train, ], k = 4, nstart = 1, verbose = FALSE)
  q <- predict(half, d$x[-train, ], d$var[-train, ])
  expect_identical(names(q$cluster), rownames(d$x)[-train])
  expect_gt(ari(q$cluster, d$truth[-train]), 0.8)
})

test_that("predict copes with duplicated column names and huge variances; uncertainty is 1 - largest membership", {
  d <- noisy_profiles
  fit <- bundled("var")
  expect_equal(fit$uncertainty, 1 - apply(fit$membership, 1, max))
  expect_identical(predict(fit)$uncertainty, 1 - apply(predict(fit)$membership, 1, max))

  # Duplicated names say nothing about which column is which: by position.
  dup <- fit
  colnames(dup$centers) <- colnames(dup$data) <- c("a", "a", letters[2:7])
  expect_equal(predict(dup)$loglik, predict(fit)$loglik)
  expect_error(predict(dup, dup$data[, 8:1], d$var), "'newdata'.*not unique.*by position")
  expect_error(predict(fit, `colnames<-`(d$x, c("h0", "h0", colnames(d$x)[-1:-2])), d$var),
               "'newdata'.*not unique")

  # A variance near the largest double: 2 pi h would overflow.
  big <- predict(fit, d$x[1:3, ], 1e308)
  expect_true(is.finite(big$loglik))
  expect_equal(unname(big$membership), matrix(fit$mixweight, 3, 4, byrow = TRUE),
               ignore_attr = TRUE)
  expect_equal(big$loglik, -0.5 * 24 * (log(2 * pi) + log(1e308)), tolerance = 1e-12)
})

test_that("rivulet_select chooses the generating number of clusters", {
  d <- noisy_profiles
  set.seed(7)
  sel <- suppressWarnings(rivulet_select(d$x, d$var, k = 2:6, nstart = 1, verbose = FALSE))
  expect_s3_class(sel, "rivulet_select")
  expect_identical(sel$table$k, 2:6)
  expect_identical(sel$k, 4L)
  expect_identical(sel$best, sel$fits[["4"]])
  expect_equal(sel$table$score, unname(vapply(sel$fits, `[[`, 0, "score")))
  expect_equal(sel$best$call$k, 4L)
  expect_gt(ari(sel$best$cluster, d$truth), 0.85)
  expect_output(print(sel), "Chosen: k = 4")
})

test_that("a fit cut off by maxit warns and says it did not converge", {
  d <- noisy_profiles
  set.seed(2)
  expect_warning(fit <- rivulet(d$x, 0, k = 4, nstart = 1, maxit = 1, verbose = FALSE),
                 "k = 4 did not converge in 1 pass \\(")
  expect_false(fit$converged)
  expect_identical(fit$passes, 1L)
})

test_that("start variances far above the data's spread are brought down, and the fit moves", {
  set.seed(12)
  x <- rbind(matrix(rnorm(40), 20), matrix(rnorm(40, 3), 20))
  set.seed(13)
  ref <- rivulet(x, 0, k = 2, nstart = 1, verbose = FALSE)
  for (s in c(1e5, 1e8, 1e300)) {
    set.seed(13)
    expect_message(f <- rivulet(x, 0, k = 2, sigma2 = s, nstart = 1, verbose = FALSE),
                   "'sigma2' above .*brought down")
    expect_equal(f$loglik, ref$loglik, tolerance = 1e-6, info = format(s))
    expect_lt(max(f$sigma2), 2)
  }
  # Ordinary starts are left alone.
  set.seed(13)
  expect_silent(rivulet(x, 0, k = 2, sigma2 = 1, nstart = 1, verbose = FALSE))
})

test_that("the log-likelihood rule gets further than the objective rule", {
  # From this start the objective rule stops while the likelihood still
  # rises (plain passes; the accelerated loop takes both further).
  d <- noisy_profiles
  start <- d$x[1:4, ]
  fl <- rivulet(d$x, 0, centers = start, sigma2 = 0.1, tol = 0, maxit = 300,
                verbose = FALSE, accelerate = FALSE)
  fo <- rivulet(d$x, 0, centers = start, sigma2 = 0.1, tol = 0, rule = "objective",
                maxit = 300, verbose = FALSE, accelerate = FALSE)
  expect_true(fl$converged)
  expect_identical(fo$rule, "objective")
  expect_gt(fl$loglik, fo$loglik + 1e-3)
})

test_that("progress goes through messages, one closing line per start, none when not verbose", {
  set.seed(3)
  out <- capture.output(msgs <- capture_messages(fit <- rivulet(small, k = 2, nstart = 2)))
  expect_identical(out, character())
  # One line per start and one for the start kept.
  expect_length(msgs, 3)
  expect_match(msgs[3], "^k = 2: kept start [12] of 2 ")
  expect_match(msgs[1], paste0("^k = 2, start 1 of 2 \\(hclust\\): converged after \\d+ pass(es)?, ",
                               "log-likelihood -?[0-9.]+ \\(last change .*\\)\n$"))
  expect_match(msgs[2], "^k = 2, start 2 of 2 \\(kmeans\\): ")
  expect_silent(rivulet(small, k = 2, nstart = 2, verbose = FALSE))
  suppressWarnings(expect_message(
    rivulet(small, k = 2, centers = small[c(1, 11), ], maxit = 1),
    "^k = 2: not converged after 1 pass, .*\\(last change none, one pass\\)"))
  # Long fits report while they run: the reporter speaks when its interval
  # has passed, in the user's units.
  report <- rivulet:::progress_reporter("k = 3", shift = 10, every = 0)
  expect_message(report(1L, -5), "^k = 3: pass 1, log-likelihood -15 \\(change NA\\)")
  expect_message(report(2L, -4.5), "pass 2, log-likelihood -14.5 \\(change 0.5\\)")
  expect_silent(rivulet:::progress_reporter("k = 3", 0, every = 1e6)(1L, -5))
})

test_that("the engine's reports of every pass reach the progress messages", {
  called <- FALSE
  rivulet:::fit_engine(small, matrix(0, 20, 3), 2L, small[c(1, 11), ], c(0.1, 0.1),
                       tol = 1e-8, del0 = 1e-4, maxit = 5L,
                       progress = function(pass, loglik) called <<- TRUE)
  skip_if_not(called, "the fitting engine does not report progress")
  op <- options(rivulet.progress_interval = 0)
  on.exit(options(op))
  msgs <- capture_messages(fit <- rivulet(small, k = 2, centers = small[c(1, 11), ]))
  expect_length(msgs, fit$passes + 1L)
  expect_identical(substr(msgs[seq_len(fit$passes)], 1, 15),
                   sprintf("k = 2: pass %d, ", seq_len(fit$passes)))
  # The change reported is that of the log-likelihood of the fit.
  ll <- fit$loglik_trace
  last <- sub(".*\\(change (.*)\\)\n$", "\\1", msgs[fit$passes])
  expect_equal(as.numeric(last), ll[fit$passes] - ll[fit$passes - 1L], tolerance = 1e-2)
})

test_that("print, summary and the plots work and leave the graphics state alone", {
  fit <- bundled("var")
  expect_output(print(fit), "4 clusters, 300 rows x 8 columns")
  s <- summary(fit)
  expect_equal(s$clusters$size, tabulate(fit$cluster, 4))
  expect_output(print(s), "certainty")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  mfrow <- graphics::par("mfrow")
  expect_invisible(plot(fit, main = "profiles"))
  expect_identical(graphics::par("mfrow"), mfrow)
  sel <- structure(list(table = data.frame(k = 1:3, score = c(3, 1, 2)), k = 2L),
                   class = "rivulet_select")
  expect_invisible(plot(sel))
})

test_that("rivulet() gives the same fit for any number of threads and keeps one variance as one number", {
  set.seed(11)
  x <- rbind(matrix(rnorm(600, 0), 200), matrix(rnorm(600, 3), 200))
  v <- matrix(rexp(length(x), 4), nrow(x))
  strip <- function(f) f[setdiff(names(f), "call")]
  f1 <- rivulet(x, v, k = 2, nstart = 2, init = "hclust", verbose = FALSE, threads = 1)
  f2 <- rivulet(x, v, k = 2, nstart = 2, init = "hclust", verbose = FALSE, threads = 2)
  expect_identical(strip(f1), strip(f2))
  expect_error(rivulet(x, v, k = 2, threads = 0), "threads")
  g <- rivulet(x, 0.25, k = 2, init = "hclust", verbose = FALSE)
  expect_identical(g$var, 0.25)
  h <- rivulet(x, matrix(0.25, nrow(x), ncol(x)), k = 2, init = "hclust", verbose = FALSE)
  expect_equal(g$centers, h$centers, tolerance = 1e-7)
  expect_equal(g$sigma2, h$sigma2, tolerance = 1e-7)
  expect_identical(g$cluster, h$cluster)
})
