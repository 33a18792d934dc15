# The data users hold: shapes of the measurement variances, standard errors,
# data frames with identifiers, vectors, Bioconductor containers.

# Two groups of rows, 20 x 3, with names; every fit starts from the same
# centres, so that fits of the same data are the same to the last bit.
two_groups <- local({
  set.seed(5)
  x <- rbind(matrix(rnorm(30, 0, 0.3), 10), matrix(rnorm(30, 2, 0.3), 10))
  dimnames(x) <- list(sprintf("r%02d", 1:20), c("a", "b", "c"))
  x
})
fit_of <- function(x, ..., p = 3) {
  f <- rivulet(x, k = 2, centers = matrix(c(0, 2), 2, p), sigma2 = 0.1, verbose = FALSE, ...)
  f[c("centers", "sigma2", "membership", "loglik", "cluster")]
}

test_that("every shape of the variances is the matrix it stands for", {
  x <- two_groups
  byrow <- seq(0.01, 0.2, length.out = 20)
  bycol <- c(a = 0.02, b = 0.1, c = 0.3)
  full <- outer(byrow, bycol)
  dimnames(full) <- dimnames(x)
  cases <- list(
    "one number"          = list(list(var = 0.05), matrix(0.05, 20, 3)),
    "per column"          = list(list(var = bycol), matrix(bycol, 20, 3, byrow = TRUE)),
    "per row"             = list(list(var = byrow), matrix(byrow, 20, 3)),
    "matrix"              = list(list(var = full), full),
    "data frame"          = list(list(var = as.data.frame(full)), full),
    "integer matrix"      = list(list(var = matrix(1:60, 20)), matrix(1:60 + 0, 20)),
    "standard errors"     = list(list(se = sqrt(full)), sqrt(full)^2),
    "se per column"       = list(list(se = sqrt(bycol)),
                                 matrix(sqrt(bycol)^2, 20, 3, byrow = TRUE)),
    "se one number"       = list(list(se = 0.2), matrix(0.2^2, 20, 3))
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    expect_identical(do.call(fit_of, c(list(x), case[[1]])),
                     fit_of(x, var = unname(case[[2]])), info = name)
  }

  # Square data: a vector is per column, unless its names are the row names.
  sq <- matrix(c(0, 0.1, 2, 2.1), 4, 4, dimnames = list(letters[1:4], LETTERS[1:4]))
  v <- 1:4
  expect_identical(rivulet:::as_var_matrix(v, sq, "var", NULL),
                   matrix(as.double(v), 4, 4, byrow = TRUE))
  expect_identical(rivulet:::as_var_matrix(setNames(v, letters[1:4]), sq, "var", NULL),
                   matrix(as.double(v), 4, 4))
  expect_identical(rivulet:::as_var_matrix(setNames(v, LETTERS[1:4]), sq, "var", NULL),
                   matrix(as.double(v), 4, 4, byrow = TRUE))

  errors <- list(
    list(list(var = 0.1, se = 0.1), "'se'.*together with 'var'"),
    list(list(se = -1), "'se'.*negative.*standard errors"),
    list(list(var = c(0.1, 0.2)), "'var'.*per column \\(3\\) or per row \\(20\\).*length 2"),
    list(list(var = bycol[3:1]), "'var'.*column names.*another order"),
    list(list(var = array(0, c(20, 3, 1))), "'var'.*an array"),
    list(list(se = "a"), "'se'.*character"),
    list(list(var = numeric(0)), "'var'.*empty"),
    # Data in memory are fitted in memory: a membership file is refused, not
    # left unwritten, and the other entries are checked.
    list(list(blocks = list(membership = "m.h5")), "'blocks' names a membership file"),
    list(list(blocks = list(foo = 1)), "'blocks' must be a list with the entries"),
    list(list(blocks = list(rows = 0)), "'blocks\\$rows'")
  )
  for (case in errors)
    expect_error(do.call(fit_of, c(list(x), case[[1]])), case[[2]], info = deparse(case[[1]]))
})

test_that("predict() takes the same shapes and standard errors", {
  x <- two_groups
  fit <- rivulet(x, k = 2, centers = matrix(c(0, 2), 2, 3), sigma2 = 0.1, verbose = FALSE,
                 se = 0.2)
  expect_identical(fit$var, 0.2^2)
  bycol <- c(a = 0.02, b = 0.1, c = 0.3)
  ref <- predict(fit, x, matrix(bycol, 20, 3, byrow = TRUE))
  expect_identical(predict(fit, x, bycol), ref)
  expect_equal(predict(fit, x, newse = sqrt(bycol)), ref)
  expect_equal(predict(fit, x[, 3:1], newse = sqrt(bycol)), ref)
  expect_error(predict(fit, x, 0.1, newse = 0.1), "'newse'.*together with 'newvar'")
  expect_error(predict(fit, x, newse = -1), "'newse'.*negative.*standard errors")
  # rivulet()'s own names are not taken for var_assay or se_assay.
  expect_error(predict(fit, x, var = bycol), "'var' is not an argument of predict\\(\\).*'newvar'")
  expect_error(predict(fit, x, se = bycol), "'se' is not an argument.*'newse'")
  # Data of no usable kind are refused at once, without the warning about
  # their missing variances first.
  for (bad in list("a", list(1, 2, 3), factor(1:3)))
    expect_error(expect_no_warning(predict(fit, bad)), "'newdata' must be a numeric matrix")
})

test_that("every data-frame column is data, but for one identifier column naming the rows", {
  x <- two_groups
  ref <- fit_of(x)
  framed <- data.frame(id = rownames(x), x, row.names = NULL)
  expect_identical(fit_of(framed), ref)
  expect_identical(fit_of(data.frame(id = factor(rownames(x)), x, row.names = NULL)), ref)
  # Numbers, all missing values, or a frame with row names of its own.
  expect_identical(fit_of(as.data.frame(x)), ref)
  expect_null(rownames(fit_of(data.frame(unname(x)))$membership))
  # Every other column is named in the error, with the way to convert it.
  text <- transform(framed, b = as.character(b))
  cases <- list(
    list(text, "1 column that would not be used.*column 'b': numbers stored as text.*as.numeric\\(\\)"),
    list(transform(framed, c = factor(c)), "column 'c': factors of numbers.*as.numeric\\(as.character\\(\\)\\)"),
    list(cbind(framed, flag = TRUE), "column 'flag': logical"),
    list(cbind(framed, group = rep(c("g1", "g2"), each = 10)), "column 'group': labels that repeat"),
    list(cbind(framed, id2 = toupper(rownames(x))), "2 columns.*'id', 'id2': identifiers"),
    list(`rownames<-`(framed, toupper(rownames(x))), "row names of its own and the identifier column 'id'"),
    list(cbind(text, flag = NA, f = FALSE), "2 columns.*column 'b': numbers stored as text.*column 'f': logical"),
    list(data.frame(id = rownames(x)), "no numeric columns"),
    list(c(TRUE, FALSE), "'x' is logical"))
  for (case in cases)
    expect_error(fit_of(case[[1]]), case[[2]], info = case[[2]])
  expect_error(rivulet_select(text, k = 1:2, verbose = FALSE), "'x'.*column 'b': numbers stored as text")
  # Shape errors about the variances speak of the columns used.
  expect_error(fit_of(framed, var = matrix(0.1, 20, 4)),
               "shape of the data \\(20 x 3: the numeric columns, the identifier column 'id' naming the rows\\).*it is 20 x 4")
  # A frame of variances with the same identifier column is read the same way.
  v <- outer(seq(0.01, 0.2, length.out = 20), c(0.02, 0.1, 0.3))
  expect_identical(fit_of(framed, var = data.frame(id = rownames(x), v)),
                   fit_of(x, var = `dimnames<-`(v, dimnames(x))))

  # predict() takes the fitted columns by name, the rest left out; an
  # identifier among the rest names the rows, a fitted column must be numeric.
  fit <- rivulet(x, k = 2, centers = matrix(c(0, 2), 2, 3), sigma2 = 0.1, verbose = FALSE)
  p <- predict(fit, cbind(framed[c(4, 2, 3)], note = "n", framed[1]))
  expect_identical(p, predict(fit, x))
  expect_error(predict(fit, text), "'newdata'.*column 'b': numbers stored as text")

  # A vector is one column, its names the row names.
  v <- setNames(x[, 1], rownames(x))
  expect_identical(fit_of(v, var = 0.01, p = 1), fit_of(matrix(v, dimnames = list(names(v), NULL)), var = 0.01, p = 1))
  expect_named(fit_of(v, p = 1)$cluster, rownames(x))
})

test_that("SummarizedExperiment and ExpressionSet data are read with their assays", {
  x <- two_groups
  se <- sqrt(outer(seq(0.01, 0.2, length.out = 20), c(0.02, 0.1, 0.3)))
  dimnames(se) <- dimnames(x)
  ref <- fit_of(x, se = se)

  skip_if_not_installed("SummarizedExperiment")
  sx <- SummarizedExperiment::SummarizedExperiment(
    assays = list(counts = x * 0 + 1, logexpr = x, se = se))
  expect_identical(fit_of(sx, assay = "logexpr", se_assay = "se"), ref)
  expect_identical(fit_of(sx, assay = 2, var_assay = "se", se = NULL),
                   fit_of(x, var = se))
  expect_identical(fit_of(sx, assay = "logexpr", se = se), ref)
  expect_named(rivulet(sx, k = 2, assay = 2, verbose = FALSE, nstart = 1)$cluster,
               rownames(x))
  for (case in list(list(list(assay = "nope"), "'assay'.*\"counts\", \"logexpr\", \"se\""),
                    list(list(assay = 4), "'assay'.*name or number"),
                    list(list(assay = 2, var_assay = 3, se_assay = 3), "'se_assay'.*'var_assay'"),
                    list(list(assay = 2, var_assay = 3, var = 1), "'var'.*'var_assay'")))
    expect_error(do.call(fit_of, c(list(sx), case[[1]])), case[[2]], info = deparse(case[[1]]))
  expect_error(fit_of(x, assay = "logexpr"), "'assay'.*SummarizedExperiment")
  fit <- rivulet(x, k = 2, centers = matrix(c(0, 2), 2, 3), sigma2 = 0.1, se = se,
                 verbose = FALSE)
  expect_identical(predict(fit, sx, assay = "logexpr", se_assay = "se"), predict(fit))
  expect_identical(predict(fit, sx, newse = se, assay = 2), predict(fit))
  expect_error(predict(fit, sx, 1, assay = 2, var_assay = 3), "'newvar'.*'var_assay'")

  skip_if_not_installed("Biobase")
  es <- Biobase::ExpressionSet(assayData = Biobase::assayDataNew(exprs = x, se.exprs = se))
  expect_identical(fit_of(es, se_assay = "se.exprs"), ref)
  # (Fitted as data, the standard errors leave the cluster centred at 2
  # empty: a degenerate fit, with its warning.)
  expect_identical(suppressWarnings(suppressMessages(fit_of(es, assay = "se.exprs"))),
                   suppressWarnings(suppressMessages(fit_of(se))))
  expect_error(fit_of(es, var_assay = "sd"), "'var_assay'.*\"exprs\", \"se.exprs\"")
})
