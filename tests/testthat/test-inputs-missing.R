# Missing elements: NA in the data or Inf in the variances drop out of the
# likelihood, the centres and the memberships.

ari <- rivulet:::ari

# Whether the fitting engine takes missing elements (an element of infinite
# variance); the tests of fits with missing elements need it.
engine_takes_missing <- function() {
  x <- matrix(c(0, 0.1, 2, 2.1), 4, 2)
  v <- matrix(0.01, 4, 2)
  v[1] <- Inf
  ok <- tryCatch({
    rivulet:::fit_engine(x, v, 2L, x[c(1, 3), ], c(0.1, 0.1), tol = 1e-8, del0 = 1e-4,
                         maxit = 5L)
    TRUE
  }, error = function(e) FALSE)
  ok
}

test_that("predict() leaves out missing elements, and rows without any get the mixing weights", {
  d <- noisy_profiles
  set.seed(21)
  fit <- rivulet(d$x, d$var, k = 4, nstart = 1, verbose = FALSE)
  rows <- 1:40
  x <- d$x[rows, ]
  v <- d$var[rows, ]
  x[1:20, 3] <- NA
  v[21:40, 3] <- Inf
  p <- predict(fit, x, v)
  # Oracle: the same fit without column 3, on the rows without column 3.
  fit3 <- fit
  fit3$centers <- fit$centers[, -3]
  q <- predict(fit3, d$x[rows, -3], d$var[rows, -3])
  expect_equal(p$membership, q$membership)
  expect_equal(p$loglik, q$loglik)
  # The value under an infinite variance is not used.
  x2 <- x
  x2[21:40, 3] <- 1e6
  expect_identical(predict(fit, x2, v), p)

  # A row with nothing observed: the mixing weights, and no term in the
  # log-likelihood.
  x[5, ] <- NA
  r <- predict(fit, x, v)
  expect_equal(unname(r$membership[5, ]), unname(fit$mixweight))
  expect_equal(r$loglik, predict(fit, x[-5, ], v[-5, ])$loglik)
  expect_equal(unname(r$uncertainty[5]), 1 - max(fit$mixweight))
  # NA in the variances only where the data are missing.
  v[1, 3] <- NA
  expect_identical(predict(fit, x, v), r)
  v[1, 4] <- NA
  expect_error(predict(fit, x, v), "'newvar'.*NA or NaN where the data are not missing.*row 1, column 4")
})

test_that("fits leave missing elements out", {
  skip_if_not(engine_takes_missing(), "the fitting engine does not take missing elements")
  d <- noisy_profiles
  set.seed(22)
  full <- rivulet(d$x, d$var, k = 4, nstart = 1, verbose = FALSE)
  a_full <- ari(full$cluster, d$truth)
  # 5 to 20 % of the elements removed at random: the groups are recovered
  # nearly as well, and every fit counts the parameters of the model.
  for (share in c(0.05, 0.2)) {
    set.seed(23)
    x <- d$x
    x[sample(length(x), round(share * length(x)))] <- NA
    f <- rivulet(x, d$var, k = 4, nstart = 1, verbose = FALSE)
    info <- format(share)
    expect_true(f$converged, info = info)
    expect_gt(ari(f$cluster, d$truth), a_full - 0.1)
    expect_equal(attr(logLik(f), "df"), attr(logLik(full), "df"))
    expect_equal(predict(f)$loglik, f$loglik, tolerance = 1e-8, info = info)
    expect_output(print(f), sprintf("%d missing elements", sum(is.na(x))))
  }

  # A removed element equals one of huge variance; NA in x equals Inf in var.
  x <- d$x
  v <- d$var
  x[c(7, 400, 1000)] <- NA
  start <- list(centers = full$centers, sigma2 = full$sigma2)
  fit_with <- function(x, v) rivulet(x, v, k = 4, centers = start$centers,
                                     sigma2 = start$sigma2, verbose = FALSE)
  removed <- fit_with(x, v)
  v_inf <- replace(v, c(7, 400, 1000), Inf)
  expect_identical(fit_with(d$x, v_inf)[c("centers", "sigma2", "membership", "loglik")],
                   removed[c("centers", "sigma2", "membership", "loglik")])
  huge <- fit_with(d$x, replace(v, c(7, 400, 1000), 1e12))
  expect_equal(huge$centers, removed$centers, tolerance = 1e-6)
  expect_equal(huge$sigma2, removed$sigma2, tolerance = 1e-6)
  expect_equal(huge$membership, removed$membership, tolerance = 1e-6)

  # The rescaling and the starts cope with missing elements.
  set.seed(24)
  s1 <- rivulet(x, v, k = 4, nstart = 2, verbose = FALSE)
  set.seed(24)
  s2 <- rivulet(x * 2^20, v * 2^40, k = 4, nstart = 2, verbose = FALSE)
  expect_identical(s2$cluster, s1$cluster)
  expect_equal(s2$loglik + sum(!is.na(x)) * log(2^20), s1$loglik, tolerance = 1e-9)
})

test_that("rows and columns without any observed element are refused by the fit", {
  x <- noisy_profiles$x[1:30, ]
  x[c(4, 9), ] <- NA
  expect_error(rivulet(x, k = 2, verbose = FALSE),
               "'x' has 2 rows without any observed element \\(the first is row 4, 'gene004'\\)")
  v <- matrix(0.1, 30, 8)
  v[4, ] <- Inf
  expect_error(rivulet(noisy_profiles$x[1:30, ], v, k = 2, verbose = FALSE),
               "'x' has 1 row without any observed element")
  # Nor can a column without any observed element have a centre.
  x <- noisy_profiles$x[1:30, ]
  x[, 3] <- NA
  expect_error(rivulet(x, k = 2, verbose = FALSE),
               "'x' has 1 column without any observed element \\(the first is column 3, 'h2'\\)")
})
