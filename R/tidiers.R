# tidy(), glance() and augment() for the generics package (and so for broom,
# which takes its generics from there).  They are registered when generics
# is loaded (delayed S3 registration in NAMESPACE), so that the package
# needs generics only when its user has it.

# One row per cluster and data column: the cluster, the column, the centre,
# the cluster's variance in that column (sigma2, or the diagonal of its
# covariance matrix), the mixing weight and the size (rows assigned).
tidy.rivulet <- function(x, ...) {
  k <- nclusters(x)
  p <- ncol(x$centers)
  spread <- if (is.null(x$covariance)) matrix(x$sigma2, k, p)
            else matrix(t(apply(x$covariance, 3L, diag)), k, p)
  data.frame(cluster = factor(rep(rownames(x$centers), times = p),
                              levels = rownames(x$centers)),
             column = rep(column_labels(x), each = k),
             center = as.vector(x$centers),
             variance = as.vector(spread),
             mixweight = rep(unname(x$mixweight), times = p),
             size = rep(cluster_sizes(x), times = p),
             stringsAsFactors = FALSE)
}

# One row per fit: log-likelihood, AIC, BIC, ICL, score, k, df, n, the
# passes and whether the fit converged and is degenerate.
glance.rivulet <- function(x, ...) {
  crit <- fit_criteria(x)
  n <- nrow(x$membership)
  df <- fit_df(nclusters(x), ncol(x$centers), fit_model(x))
  data.frame(logLik = x$loglik, AIC = -2 * x$loglik + 2 * df, BIC = crit[["BIC"]],
             ICL = crit[["ICL"]], score = crit[["score"]], k = nclusters(x), df = df,
             n = n, passes = x$passes, converged = isTRUE(x$converged),
             degenerate = isTRUE(x$degenerate))
}

# The data (the fitted data, or newdata with its variances newvar or
# standard errors newse, classified by predict()) as a data frame with the
# columns .cluster, .uncertainty and .membership.1, .membership.2, ...
augment.rivulet <- function(x, data = NULL, newdata = NULL, ...) {
  ecall <- sys.call()
  if (!is.null(data) && !is.null(newdata))
    arg_error("newdata", "cannot be given together with 'data'", ecall)
  if (is.null(newdata)) {
    refuse_ondisk_rows(x, "augment()", paste(
      "augment some rows, augment(fit, newdata = fit$data[rows, ], newvar = fit$var[rows, ]),",
      "or take as.data.frame(fit) for the per-row results alone"), ecall)
    res <- list(cluster = x$cluster, uncertainty = x$uncertainty, membership = x$membership)
    if (is.null(data)) data <- x$data
    if (NROW(data) != length(x$cluster))
      arg_error("data", sprintf("must have one row per fitted row (%d); it has %d",
                                length(x$cluster), NROW(data)), ecall)
  } else {
    res <- predict(x, newdata, ...)
    data <- newdata
  }
  out <- as.data.frame(data)
  if (is.matrix(data) && is.null(colnames(data))) names(out) <- column_labels(x)
  m <- res$membership
  if (is_ondisk(m)) m <- as.matrix(m)
  out$.cluster <- factor(res$cluster, levels = seq_len(nclusters(x)),
                         labels = rownames(x$centers))
  out$.uncertainty <- unname(res$uncertainty)
  for (j in seq_len(ncol(m))) out[[paste0(".membership.", colnames(m)[j])]] <- m[, j]
  out
}

# The table of a selection, one row per k, and one row for the whole of it.
tidy.rivulet_select <- function(x, ...) {
  tab <- x$table
  tab$chosen <- tab$k == x$k
  if (!is.null(tab$model)) tab$chosen <- tab$chosen & tab$model == x$model
  tab
}

glance.rivulet_select <- function(x, ...) {
  g <- glance.rivulet(x$best)
  cbind(criterion = x$criterion, g, stringsAsFactors = FALSE)
}

augment.rivulet_select <- function(x, ...) augment.rivulet(x$best, ...)
