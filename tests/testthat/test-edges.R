# The edges of the valid inputs: one row or one column, data far from unit
# scale, defaults that are probably wrong for the data given, and threads
# that cannot be had.

test_that("one cluster fits one row, one column, and one element", {
  set.seed(3)
  cases <- list("one row" = matrix(rnorm(5), 1, 5), "one element" = matrix(2.5, 1, 1),
                "one column" = matrix(rnorm(40), 40, 1))
  for (nm in names(cases)) {
    x <- cases[[nm]]
    fit <- suppressWarnings(rivulet(x, k = 1, verbose = FALSE))
    # One cluster: its centre is the column means, its memberships 1.
    expect_equal(unname(fit$centers[1, ]), colMeans(x), tolerance = 1e-10, info = nm)
    expect_identical(unname(fit$membership[, 1]), rep(1, nrow(x)), info = nm)
    sel <- suppressWarnings(rivulet_select(x, verbose = FALSE))
    expect_true(1L %in% sel$table$k, info = nm)
  }
  # One row has no spread beyond its measurement variances, and says so.
  expect_warning(rivulet(cases[["one row"]], k = 1, verbose = FALSE),
                 "k = 1 is degenerate.*no spread beyond their measurement variances")
  expect_error(rivulet(cases[["one row"]], k = 2, verbose = FALSE), "'k' must be at most 1")
})

test_that("data far from unit scale give the same fit, or a clear error beyond the squares' range", {
  d <- noisy_profiles
  rows <- 1:120
  g <- rep(1:4, each = 3)
  set.seed(4)
  y <- matrix(rnorm(240), 20) + rep(1:4, each = 60)
  ref <- replicate_summary(y, g)
  fit <- rivulet(d$x[rows, ], d$var[rows, ], k = 3, init = "hclust", verbose = FALSE)
  for (e in c(-480, -200, 200, 480)) {
    f <- 2^e
    r <- replicate_summary(y * f, g)
    expect_equal(r$x, ref$x * f, tolerance = 1e-12, info = e)
    expect_equal(r$var, ref$var * f * f, tolerance = 1e-12, info = e)
    expect_equal(r$prior$var, ref$prior$var * f * f, tolerance = 1e-12, info = e)
    # The fit does not depend on the scale; standard errors are squared
    # after the rescaling.
    s <- rivulet(d$x[rows, ] * f, se = sqrt(d$var[rows, ]) * f, k = 3, init = "hclust",
                 verbose = FALSE)
    expect_identical(s$cluster, fit$cluster, info = e)
    expect_equal(s$sigma2, fit$sigma2 * f * f, tolerance = 1e-10, info = e)
  }
  # Beyond, the variances cannot be represented: a clear error, not a wrong one.
  for (f in c(1e-300, 1e-170, 1e170, 1e300)) {
    expect_error(replicate_summary(y * f, g), "'x' is on a scale.*squares.*beyond the range",
                 info = f)
    expect_error(rivulet(d$x * f, k = 2, verbose = FALSE), "'x' is on a scale.*squares", info = f)
  }
  expect_error(rivulet(d$x * 1e170, se = sqrt(d$var) * 1e170, k = 2, verbose = FALSE),
               "'se' has standard errors.*squares.*beyond the range")
  expect_error(rivulet(d$x, se = d$var * 1e-170, k = 2, verbose = FALSE),
               "'se' has standard errors.*squares")
})

test_that("defaults that are probably wrong for the data given are warned about, once", {
  d <- noisy_profiles
  fit <- rivulet(d$x, d$var, k = 4, nstart = 1, verbose = FALSE)
  # Taking new rows as measured exactly moves clusters.
  expect_warning(p0 <- predict(fit, d$x), "'newvar' not given.*newvar = 0.*'newse'")
  expect_gt(sum(p0$cluster != predict(fit, d$x, d$var)$cluster), 0L)
  n_warnings <- 0L
  withCallingHandlers(predict(fit, d$x[1:3, ]), warning = function(w) {
    n_warnings <<- n_warnings + 1L
    invokeRestart("muffleWarning")
  })
  expect_identical(n_warnings, 1L)
  for (ok in list(quote(predict(fit, d$x, 0)), quote(predict(fit, d$x, newse = sqrt(d$var))),
                  quote(predict(fit)),
                  quote(predict(rivulet(d$x, 0, k = 2, nstart = 1, verbose = FALSE), d$x))))
    expect_no_warning(eval(ok))

  # Raw counts are no measurements on a log scale.
  set.seed(6)
  counts <- matrix(rpois(240, rep(c(20, 3e4), 120)), 20)
  g <- rep(1:4, each = 3)
  expect_warning(replicate_summary(counts, g), "'x' looks like raw counts.*log-CPM")
  expect_no_warning(replicate_summary(log2(counts + 1), g))
  expect_no_warning(replicate_summary(matrix(rpois(240, 5), 20), g))
})

test_that("threads that cannot be created give fewer threads with a warning, not a dead process", {
  skip_on_os(c("windows", "mac"))
  # A child process under an address-space limit: R CMD check runs it when
  # NOT_CRAN is set (the package's own test runner runs it).
  if (nzchar(Sys.getenv("_R_CHECK_PACKAGE_NAME_")) && !identical(Sys.getenv("NOT_CRAN"), "true"))
    skip("a child process under a memory limit: set NOT_CRAN=true to run it")
  skip_if(Sys.which("bash") == "", "needs bash for ulimit")
  # Each OpenMP thread asks for a 256 MB stack within a 1 GB address
  # space: the runtime would end the process at its first parallel region.
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    "suppressPackageStartupMessages(library(rivulet))",
    "set.seed(1)",
    "x <- matrix(rnorm(20000 * 8), 20000)",
    "f <- withCallingHandlers(rivulet(x, k = 3, threads = 8, nstart = 1, verbose = FALSE),",
    "  warning = function(w) { cat('warning:', conditionMessage(w), '\\n'); invokeRestart('muffleWarning') })",
    "cat('fitted', format(f$loglik, digits = 15), '\\n')"), script)
  libs <- paste(.libPaths(), collapse = ":")
  run <- function(limit)
    suppressWarnings(system2("bash", c("-c", shQuote(sprintf(
      "ulimit -v %s; OMP_STACKSIZE=256M R_LIBS=%s '%s' --vanilla -f '%s' 2>&1", limit,
      shQuote(libs), file.path(R.home("bin"), "R"), script))), stdout = TRUE))
  out <- run("1000000")
  expect_true(any(grepl("^fitted", out)), info = paste(out, collapse = "\n"))
  expect_true(any(grepl("only [1-7] of the 8 threads wanted could be created", out)),
              info = paste(out, collapse = "\n"))
  # The same fit as with one thread.
  one <- rivulet(matrix(local({ set.seed(1); rnorm(20000 * 8) }), 20000), k = 3, threads = 1,
                 nstart = 1, verbose = FALSE)
  expect_identical(sub("^fitted +", "", trimws(grep("^fitted", out, value = TRUE))),
                   format(one$loglik, digits = 15))
})
