# After the fit: what a fit records, what it tells while it runs, the
# generics R users reach for, and the round trip through Bioconductor
# containers.

workflow_fit <- local({
  fit <- NULL
  function() {
    if (is.null(fit)) {
      d <- noisy_profiles
      set.seed(11)
      fit <<- rivulet(d$x, d$var, k = 4, verbose = FALSE)
    }
    fit
  }
})

test_that("a fit records what produced it, and its generator state reproduces it", {
  d <- noisy_profiles
  fit <- workflow_fit()
  expect_identical(fit[c("n", "p", "k", "nstart", "init")],
                   list(n = 300L, p = 8L, k = 4L, nstart = 5L, init = "screen"))
  expect_identical(fit$df, as.double(attr(logLik(fit), "df")))
  expect_identical(fit$version, as.character(utils::packageVersion("rivulet")))
  expect_identical(fit$rng$kind, RNGkind())
  # Restoring the recorded state gives the same fit again.
  set.seed(99)
  assign(".Random.seed", fit$rng$seed, envir = globalenv())
  again <- rivulet(d$x, d$var, k = 4, verbose = FALSE)
  expect_identical(again$membership, fit$membership)
  expect_identical(rivulet(d$x, d$var, k = 2, init = "hclust", verbose = FALSE)$init, "hclust")
  expect_identical(rivulet(d$x, d$var, k = 2, start = fit$cluster %% 2 + 1,
                           verbose = FALSE)$init, "start")
})

test_that("progress names screening stops and the start kept; print() names degeneracy", {
  d <- noisy_profiles
  set.seed(11)
  msgs <- character(0)
  withCallingHandlers(rivulet(d$x, d$var, k = 4),
                      message = function(m) {
                        msgs <<- c(msgs, conditionMessage(m))
                        invokeRestart("muffleMessage")
                      })
  screened <- grep("start [0-9] of 5.*stopped after 10 passes \\(screening\\)", msgs)
  expect_gt(length(screened), 0L)
  expect_length(grep("not converged", msgs), 0L)
  expect_match(msgs[length(msgs)], "^k = 4: kept start [1-5] of 5 \\((hclust|kmeans)\\), ")
  set.seed(2)
  deg <- suppressWarnings(rivulet(d$x[1:40, ], 0, k = 6, nstart = 1, verbose = FALSE))
  expect_true(deg$degenerate)
  expect_match(paste(capture.output(print(deg)), collapse = " "), "Degenerate fit: .*lower bound")
  expect_no_match(paste(capture.output(print(workflow_fit())), collapse = " "), "Degenerate")
})

test_that("coef(), fitted(), residuals(), nobs() and as.data.frame() give the parts of a fit", {
  fit <- workflow_fit()
  cf <- coef(fit)
  expect_identical(dim(cf), c(4L, 10L))
  expect_identical(cf[, "mixweight"], fit$mixweight)
  expect_identical(cf[, "sigma2"], fit$sigma2)
  expect_identical(cf[, colnames(fit$centers)], fit$centers)
  expect_identical(coef(fit, "centers"), fit$centers)
  expect_identical(coef(fit, "covariance")[, , 3], diag(fit$sigma2[[3]], 8),
                   ignore_attr = TRUE)
  r <- residuals(fit)
  expect_equal(r + fitted(fit), fit$data)
  expect_equal(residuals(fit, "standardized"),
               r / sqrt(fit$sigma2[fit$cluster] + fit$var))
  expect_identical(nobs(fit), 300L)
  df <- as.data.frame(fit)
  expect_identical(rownames(df), rownames(fit$data))
  expect_identical(as.integer(df$cluster), unname(fit$cluster))
  expect_identical(unname(as.matrix(df[paste0("membership.", 1:4)])), unname(fit$membership))
  expect_identical(df$uncertainty, unname(fit$uncertainty))
  # Missing elements have no residual.
  x <- noisy_profiles$x
  x[2, 3] <- NA
  f2 <- rivulet(x, noisy_profiles$var, k = 2, nstart = 1, verbose = FALSE)
  expect_true(is.na(residuals(f2)[2, 3]))
  expect_identical(sum(is.na(residuals(f2))), 1L)
  # A fit with full covariance matrices gives their variances.
  cov_fit <- fit
  cov_fit$model <- "VVV"
  cov_fit$covariance <- array(vapply(1:4, function(j) diag(j, 8), numeric(64)), c(8, 8, 4))
  expect_identical(unname(coef(cov_fit)[, "var.h4"]), as.double(1:4))
})

test_that("tidy(), glance() and augment() follow the generics package's conventions", {
  skip_if_not_installed("generics")
  fit <- workflow_fit()
  td <- generics::tidy(fit)
  expect_identical(nrow(td), 32L)
  expect_identical(names(td), c("cluster", "column", "center", "variance", "mixweight", "size"))
  row <- td[td$cluster == "3" & td$column == "h6", ]
  expect_identical(row$center, fit$centers["3", "h6"])
  expect_identical(row$variance, fit$sigma2[["3"]])
  expect_identical(row$size, sum(fit$cluster == 3L))
  gl <- generics::glance(fit)
  expect_identical(nrow(gl), 1L)
  expect_equal(gl$BIC, BIC(fit))
  expect_equal(gl$AIC, AIC(fit))
  expect_identical(gl[c("k", "n", "converged")],
                   data.frame(k = 4L, n = 300L, converged = TRUE))
  au <- generics::augment(fit)
  expect_identical(names(au), c(colnames(fit$data), ".cluster", ".uncertainty",
                                paste0(".membership.", 1:4)))
  expect_identical(as.integer(au$.cluster), unname(fit$cluster))
  d <- noisy_profiles
  an <- generics::augment(fit, newdata = d$x[1:5, ], newvar = d$var[1:5, ])
  expect_identical(as.integer(an$.cluster), unname(predict(fit, d$x[1:5, ], d$var[1:5, ])$cluster))
  expect_error(generics::augment(fit, data = d$x[1:5, ]), "'data'.*one row per fitted row")
})

test_that("containers: rivulet() reads summaries and ELists, add_clusters() writes back", {
  d <- noisy_profiles
  set.seed(12)
  y <- matrix(rnorm(600), 50) + rep(c(0, 0, 2, 2), each = 150)
  g <- rep(1:4, each = 3)
  rs <- replicate_summary(y, g, moderate = FALSE)
  same <- function(a, b) {
    set.seed(1)
    fa <- rivulet(a, k = 2, verbose = FALSE)
    set.seed(1)
    fb <- do.call(rivulet, c(b, list(k = 2, verbose = FALSE)))
    expect_identical(fa[c("membership", "centers", "sigma2", "loglik")],
                     fb[c("membership", "centers", "sigma2", "loglik")])
  }
  same(rs, list(rs$x, rs$var))
  expect_error(rivulet(rs, var = 1, k = 2, verbose = FALSE),
               "'var' cannot be given together with the variances of 'x'")
  skip_if_not_installed("limma")
  w <- 1 / d$var
  w[4, 2] <- 0
  el <- new("EList", list(E = d$x, weights = w))
  # The variances are the inverse weights (a weight 0: a missing element).
  v <- 1 / w
  expect_identical(v[4, 2], Inf)
  same(el, list(d$x, v))
  expect_error(rivulet(new("EList", list(E = d$x, weights = -w)), k = 2, verbose = FALSE),
               "'x' is an EList whose weights")

  skip_if_not_installed("SummarizedExperiment")
  fit <- workflow_fit()
  se <- SummarizedExperiment::SummarizedExperiment(
    assays = list(expr = d$x, var = d$var),
    rowData = S4Vectors::DataFrame(symbol = toupper(rownames(d$x))))
  out <- add_clusters(se, fit)
  rd <- SummarizedExperiment::rowData(out)
  expect_identical(names(rd), c("symbol", "cluster", "uncertainty", paste0("membership.", 1:4)))
  expect_identical(as.integer(rd$cluster), unname(fit$cluster))
  expect_identical(S4Vectors::metadata(out)$rivulet$centers, fit$centers)
  # A second fit replaces the columns of the first.
  f2 <- rivulet(se, var_assay = "var", k = 2, nstart = 1, verbose = FALSE)
  expect_message(out2 <- add_clusters(out, f2), "replacing the columns 'cluster'")
  expect_identical(names(SummarizedExperiment::rowData(out2)),
                   c("symbol", "cluster", "uncertainty", paste0("membership.", 1:2)))
  expect_error(add_clusters(se[1:10, ], fit), "'object' has 10 rows, but the fit has 300")
  expect_error(add_clusters(se[300:1, ], fit), "'object' has other row names")
  expect_error(add_clusters(d$x, fit), "'object' must be a SummarizedExperiment")
  skip_if_not_installed("Biobase")
  es <- Biobase::ExpressionSet(d$x)
  oe <- add_clusters(es, fit)
  expect_identical(as.integer(Biobase::fData(oe)$cluster), unname(fit$cluster))
  expect_identical(Biobase::notes(oe)$rivulet$sigma2, fit$sigma2)
})
