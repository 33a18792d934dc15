# replicate_summary(): group means and the variances of the means.

# 12 rows, 9 samples in three groups of sizes 2, 3 and 4; a few missing values.
replicate_fixture <- function(na = TRUE) {
  set.seed(11)
  groups <- factor(rep(c("ctl", "early", "late"), c(2, 3, 4)),
                   levels = c("ctl", "early", "late"))
  x <- matrix(rnorm(12 * 9, mean = rep(1:12, 9), sd = rep(seq(0.1, 2, length.out = 12), 9)),
              12, 9, dimnames = list(sprintf("g%02d", 1:12), sprintf("s%d", 1:9)))
  if (na) {
    x[1, 1] <- NA          # ctl left with one sample in row 1
    x[2, 4:5] <- NA        # early left with one sample in row 2
    x[3, 8] <- NA
  }
  list(x = x, groups = groups)
}

# The same numbers computed one row and one group at a time.
direct_summary <- function(x, groups, pool) {
  lev <- levels(groups)
  mean <- var <- matrix(NA_real_, nrow(x), length(lev), dimnames = list(rownames(x), lev))
  for (i in seq_len(nrow(x))) {
    vals <- lapply(lev, function(g) { v <- x[i, groups == g]; v[!is.na(v)] })
    mean[i, ] <- vapply(vals, mean, numeric(1))
    if (pool) {
      ss <- sum(vapply(vals, function(v) sum((v - mean(v))^2), numeric(1)))
      s2 <- ss / sum(lengths(vals) - 1)
      var[i, ] <- s2 / lengths(vals)
    } else {
      var[i, ] <- vapply(vals, function(v) stats::var(v) / length(v), numeric(1))
    }
  }
  list(x = mean, var = var)
}

test_that("raw means and variances of the means equal a direct computation", {
  d <- replicate_fixture()
  for (pool in c(TRUE, FALSE)) {
    r <- if (pool) replicate_summary(d$x, d$groups, pool = pool, moderate = FALSE)
         else suppressWarnings(replicate_summary(d$x, d$groups, pool = pool, moderate = FALSE))
    ref <- direct_summary(d$x, d$groups, pool)
    expect_equal(r$x, ref$x, info = paste("pool =", pool))
    # Per group, a group reduced to one observed sample has no variance: Inf.
    ref$var[is.na(ref$var)] <- Inf
    expect_equal(r$var, ref$var, info = paste("pool =", pool))
    expect_identical(r$n, vapply(levels(d$groups), function(g)
      as.integer(rowSums(!is.na(d$x[, d$groups == g]))), integer(12)), ignore_attr = TRUE)
  }
  expect_identical(replicate_summary(d$x, d$groups, moderate = FALSE)$size,
                   c(ctl = 2L, early = 3L, late = 4L))
})

test_that("pooled moderated variances equal limma's linear model with a group-means design", {
  skip_if_not_installed("limma")
  d <- replicate_fixture()
  r <- replicate_summary(d$x, d$groups)
  fit <- limma::eBayes(limma::lmFit(d$x, stats::model.matrix(~ 0 + d$groups)))
  expect_equal(r$s2_post, fit$s2.post, ignore_attr = TRUE)
  expect_equal(r$df, fit$df.residual, ignore_attr = TRUE)
  expect_equal(r$prior$var, fit$s2.prior)
  expect_equal(r$prior$df, fit$df.prior)
  # Variance of each mean: the moderated variance times the unscaled
  # variance of the coefficient.
  expect_equal(r$var, fit$stdev.unscaled^2 * fit$s2.post, ignore_attr = TRUE)
  expect_equal(r$x, unclass(fit$coefficients), ignore_attr = TRUE)
})

test_that("moderated variances lie between the raw ones and the prior value", {
  skip_if_not_installed("limma")
  d <- replicate_fixture(na = FALSE)
  r <- replicate_summary(d$x, d$groups)
  lo <- pmin(r$s2, r$prior$var)
  hi <- pmax(r$s2, r$prior$var)
  expect_true(all(r$s2_post >= lo - 1e-12 & r$s2_post <= hi + 1e-12))
  # The robust moderation (limma needs statmod for it).
  if (nzchar(system.file(package = "statmod"))) {
    rob <- replicate_summary(d$x, d$groups, robust = TRUE)
    expect_equal(rob$s2_post, limma::squeezeVar(r$s2, r$df, robust = TRUE)$var.post,
                 ignore_attr = TRUE)
  } else {
    expect_error(replicate_summary(d$x, d$groups, robust = TRUE),
                 "moderation of the variances failed: .*statmod")
  }
  # Per group: each group moderated on its own equals squeezeVar on that group.
  g <- replicate_summary(d$x, d$groups, pool = FALSE)
  for (j in levels(d$groups)) {
    cols <- d$groups == j
    raw <- apply(d$x[, cols], 1, stats::var)
    sq <- limma::squeezeVar(raw, sum(cols) - 1)
    expect_equal(g$s2_post[, j], sq$var.post, ignore_attr = TRUE, info = j)
    expect_equal(g$var[, j], sq$var.post / sum(cols), ignore_attr = TRUE, info = j)
    expect_true(all(g$s2_post[, j] >= pmin(raw, sq$var.prior) - 1e-12 &
                    g$s2_post[, j] <= pmax(raw, sq$var.prior) + 1e-12))
  }
})

test_that("groups of one sample, missing groups and constant rows give clear results", {
  d <- replicate_fixture(na = FALSE)
  one <- factor(c("a", "b", "b", "c", "c", "c", "c", "c", "c"))
  r <- replicate_summary(d$x, one, moderate = FALSE)
  # The single sample is its group's mean and carries the pooled variance.
  expect_equal(r$x[, "a"], d$x[, 1])
  expect_equal(r$var[, "a"], r$s2)
  expect_error(replicate_summary(d$x, one, pool = FALSE, moderate = FALSE),
               "group of one sample \\('a'\\).*pool = TRUE")

  # A group with no observed value in a row: mean NA, variance Inf.
  x <- d$x
  x[4, d$groups == "ctl"] <- NA
  r <- replicate_summary(x, d$groups, moderate = FALSE)
  expect_true(is.na(r$x[4, "ctl"]))
  expect_identical(r$var[4, "ctl"], Inf)
  expect_true(all(is.finite(r$var[-4, ])))

  # A row whose observed samples are all unreplicated: raw variances cannot
  # be estimated (Inf, with a warning); moderated ones take the prior.
  x <- d$x
  x[5, c(2, 4, 5, 7, 8, 9)] <- NA
  expect_warning(r <- replicate_summary(x, d$groups, moderate = FALSE),
                 "3 means without a within-group variance estimate")
  expect_identical(unname(r$var[5, ]), rep(Inf, 3))
  if (requireNamespace("limma", quietly = TRUE)) {
    m <- replicate_summary(x, d$groups)
    expect_equal(unname(m$s2_post[5]), m$prior$var)
  }

  # A row constant within its groups: raw variance 0 with a warning,
  # moderated variance positive.
  x <- d$x
  x[6, ] <- rep(c(1, 2, 3), c(2, 3, 4))
  expect_warning(r <- replicate_summary(x, d$groups, moderate = FALSE),
                 "1 row is constant within a group")
  expect_identical(unname(r$var[6, ]), c(0, 0, 0))
  if (requireNamespace("limma", quietly = TRUE)) {
    # limma says that it offsets the zero variance.
    m <- suppressWarnings(replicate_summary(x, d$groups))
    expect_true(all(m$var[6, ] > 0))
  }

  # Samples whose group is NA take no part; unused levels are dropped.
  grp <- factor(c(NA, as.character(d$groups[-1])), levels = c("ctl", "early", "late", "x"))
  r <- replicate_summary(d$x, grp, moderate = FALSE)
  expect_identical(colnames(r$x), c("ctl", "early", "late"))
  expect_equal(r$x[, "ctl"], d$x[, 2])

  # Character groups keep the order of their first appearance, numbers sort.
  lab <- rep(c("h6", "h0", "h24"), c(2, 3, 4))
  expect_identical(colnames(replicate_summary(d$x, lab, moderate = FALSE)$x),
                   c("h6", "h0", "h24"))
  expect_identical(colnames(replicate_summary(d$x, rep(c(6, 0, 24), c(2, 3, 4)),
                                              moderate = FALSE)$x), c("0", "6", "24"))
})

test_that("bad input gives clear errors", {
  d <- replicate_fixture(na = FALSE)
  cases <- list(
    list(quote(replicate_summary(d$x)), "'groups' is missing"),
    list(quote(replicate_summary(d$x, d$groups[-1])), "one group per sample .* 9, not 8"),
    list(quote(replicate_summary(d$x, "BT")), "names a column of the sample table"),
    list(quote(replicate_summary(d$x, rep(NA, 9))), "no sample with a group"),
    list(quote(replicate_summary(d$x, 1:9)), "no group of two or more samples"),
    list(quote(replicate_summary(d$x, d$groups, assay = "exprs")), "only used with an"),
    list(quote(replicate_summary(letters, d$groups)), "must be a numeric matrix"),
    list(quote(replicate_summary(data.frame(a = 1:3, b = letters[1:3]), 1:2)),
         "column 'b' is not numeric"),
    list(quote(replicate_summary(d$x[0, ], d$groups)), "has no rows"),
    list(quote(replicate_summary(replace(d$x, 3, Inf), d$groups)), "infinite values"),
    list(quote(replicate_summary(matrix(1, 4, 9), d$groups, moderate = FALSE)),
         "does not vary within any group"),
    list(quote(replicate_summary(d$x, d$groups, pool = NA)), "'pool' must be TRUE or FALSE"),
    list(quote(replicate_summary(d$x[1, , drop = FALSE], d$groups)), "has one row"))
  for (case in cases)
    expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
})

test_that("ExpressionSet and SummarizedExperiment give the numbers of the matrix path", {
  d <- replicate_fixture()
  ref <- replicate_summary(d$x, d$groups, moderate = FALSE)
  pheno <- data.frame(stage = d$groups, row.names = colnames(d$x))
  if (requireNamespace("Biobase", quietly = TRUE)) {
    es <- Biobase::ExpressionSet(d$x, phenoData = Biobase::AnnotatedDataFrame(pheno))
    expect_identical(replicate_summary(es, "stage", moderate = FALSE), ref)
    expect_identical(replicate_summary(es, d$groups, assay = "exprs", moderate = FALSE), ref)
    expect_error(replicate_summary(es, "stag"), "names no column of the sample table")
    expect_error(replicate_summary(es, "stage", assay = "counts"), "names no assay")
  }
  if (requireNamespace("SummarizedExperiment", quietly = TRUE)) {
    se <- SummarizedExperiment::SummarizedExperiment(
      assays = list(counts = d$x + 100, logexpr = d$x), colData = pheno)
    expect_identical(replicate_summary(se, "stage", assay = "logexpr", moderate = FALSE), ref)
    plus <- replicate_summary(se, "stage", moderate = FALSE)   # the first assay
    expect_equal(plus$x, ref$x + 100)
    # An unnamed assay is taken by position.
    un <- SummarizedExperiment::SummarizedExperiment(assays = list(d$x), colData = pheno)
    expect_identical(replicate_summary(un, d$groups, moderate = FALSE), ref)
    expect_identical(replicate_summary(se, "stage", assay = 2, moderate = FALSE), ref)
    expect_error(replicate_summary(se, "stage", assay = 3), "one of 1 to 2")
  }
  if (!requireNamespace("Biobase", quietly = TRUE) &&
      !requireNamespace("SummarizedExperiment", quietly = TRUE))
    skip("neither Biobase nor SummarizedExperiment is installed")
})

test_that("the summary is ready for rivulet()", {
  skip_if_not_installed("limma")
  set.seed(3)
  groups <- rep(1:4, each = 3)
  truth <- rep(1:2, each = 30)
  centre <- rbind(c(0, 1, 2, 3), c(3, 2, 1, 0))
  x <- centre[truth, groups] + matrix(rnorm(60 * 12, sd = 0.3), 60, 12)
  r <- replicate_summary(x, groups)
  fit <- rivulet(r$x, r$var, k = 2, nstart = 2, verbose = FALSE)
  expect_identical(rivulet:::ari(fit$cluster, truth), 1)
})
