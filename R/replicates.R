# replicate_summary(): from replicate samples to group means and the known
# variances of those means, the input rivulet() expects.

replicate_summary <- function(x, groups, assay = NULL, pool = TRUE, moderate = TRUE,
                              robust = FALSE, center = FALSE) {
  ecall <- sys.call()
  center <- check_flag(center, "center", ecall)
  pool <- check_flag(pool, "pool", ecall)
  moderate <- check_flag(moderate, "moderate", ecall)
  robust <- check_flag(robust, "robust", ecall)
  if (moderate && !requireNamespace("limma", quietly = TRUE))
    stop(simpleError(paste(
      "moderated variances need the Bioconductor package 'limma';",
      "install it, or give moderate = FALSE for the raw within-group variances"), ecall))

  samples <- replicate_samples(x, groups, assay, ecall)
  x <- samples$x
  groups <- samples$groups

  # Samples without a group take no part; groups without a sample are dropped.
  keep <- !is.na(groups)
  if (!any(keep)) arg_error("groups", "has no sample with a group (all are NA)", ecall)
  groups <- droplevels(groups[keep])
  if (!all(keep)) x <- x[, keep, drop = FALSE]
  # Raw counts (non-negative whole numbers over a wide range) are no
  # measurements on the scale the model takes (normal noise of known
  # variance); log-scale values are.
  top <- suppressWarnings(max(x, na.rm = TRUE))
  if (is.finite(top) && top >= count_range && min(x, na.rm = TRUE) >= 0 &&
      all(x == round(x), na.rm = TRUE))
    warning(simpleWarning(sprintf(paste(
      "'x' looks like raw counts (non-negative whole numbers up to %s): the variances of",
      "means of counts depend on their level; give log-scale values, e.g. log-CPM",
      "(edgeR::cpm(x, log = TRUE)) or limma::voom()'s E"), format(top, big.mark = "")),
      ecall))
  # Data far from unit scale are summarised on a copy divided by a power of
  # 2 (exactly), so that their squares neither overflow nor underflow; the
  # results are multiplied back.  Data within 2^-64 to 2^64 are taken as
  # they are.
  e <- if (is.finite(top)) {
    m <- max(top, -min(x, na.rm = TRUE))
    if (m > 0) as.integer(round(log2(m))) else 0L
  } else 0L
  if (abs(e) > 64L) {
    if (abs(e) > 510L)
      arg_error("x", sprintf(paste(
        "is on a scale (about 2^%d) whose squares, the variances of the means, are",
        "beyond the range of double precision numbers; rescale it"), e), ecall)
    x <- x / 2^e
  } else {
    e <- 0L
  }
  lev <- levels(groups)
  cols <- split(seq_along(groups), groups)
  size <- lengths(cols)
  names(size) <- lev
  n <- nrow(x)
  g <- length(lev)

  # Per row and group: the number of observed samples, their mean and the sum
  # of squared deviations from it.
  nobs <- mean <- ss <- matrix(0, n, g, dimnames = list(rownames(x), lev))
  for (j in seq_len(g)) {
    xj <- x[, cols[[j]], drop = FALSE]
    obs <- !is.na(xj)
    nobs[, j] <- rowSums(obs)
    mean[, j] <- rowSums(xj, na.rm = TRUE) / nobs[, j]
    ss[, j] <- rowSums((xj - mean[, j])^2, na.rm = TRUE)
  }
  storage.mode(nobs) <- "integer"
  mean[nobs == 0L] <- NA_real_
  df <- pmax(nobs - 1L, 0L)

  if (pool) {
    if (all(size < 2L))
      arg_error("groups", paste(
        "has no group of two or more samples: the within-group variance cannot be",
        "estimated"), ecall)
    df <- rowSums(df)
    s2 <- rowSums(ss) / df
    s2[df == 0] <- NA_real_
    names(df) <- names(s2) <- rownames(x)
  } else {
    single <- lev[size < 2L]
    if (length(single))
      arg_error("groups", sprintf(paste(
        "has %s of one sample (%s), whose variance cannot be estimated on its own;",
        "give pool = TRUE to use the variance pooled over the groups"),
        if (length(single) == 1L) "a group" else "groups",
        paste0("'", single, "'", collapse = ", ")), ecall)
    s2 <- ss / df
    s2[df == 0L] <- NA_real_
  }

  if (!any(s2 > 0, na.rm = TRUE))
    arg_error("x", "does not vary within any group: there is no within-group variance to estimate",
              ecall)

  prior <- NULL
  if (moderate) {
    if (n < 2L)
      arg_error("x", "has one row: moderated variances need several rows to borrow from",
                ecall)
    if (pool) {
      sq <- squeeze(s2, df, robust, ecall)
      s2_post <- sq$var.post
      names(s2_post) <- rownames(x)
      prior <- list(var = sq$var.prior, df = sq$df.prior)
    } else {
      # Each group is moderated on its own: its samples may be noisier than
      # those of the others, and each has its own prior.
      s2_post <- s2
      prior <- list(var = numeric(g), df = numeric(g))
      for (j in seq_len(g)) {
        sq <- squeeze(s2[, j], df[, j], robust, ecall, lev[j])
        s2_post[, j] <- sq$var.post
        prior$var[j] <- mean(sq$var.prior)
        prior$df[j] <- mean(sq$df.prior)
      }
      names(prior$var) <- names(prior$df) <- lev
    }
    within <- s2_post
  } else {
    s2_post <- NULL
    within <- s2
  }

  # The variance of a mean is the within-group variance over the number of
  # samples it averages.  A mean without a variance estimate (a row whose
  # only observed samples are single ones, raw variances) counts as missing
  # (variance Inf), as does a group without an observed sample.
  var <- within / nobs
  var[is.na(var) | nobs == 0L] <- Inf
  unknown <- sum(!is.na(mean) & is.infinite(var))
  if (unknown)
    warning(simpleWarning(sprintf(paste(
      "%d mean%s without a within-group variance estimate (no replicated observed",
      "samples in %s row) %s variance Inf, as missing values"), unknown,
      if (unknown == 1L) "" else "s", if (unknown == 1L) "its" else "their",
      if (unknown == 1L) "has" else "have"), ecall))
  if (!moderate) {
    zero <- sum(rowSums(var == 0) > 0)
    if (zero)
      warning(simpleWarning(sprintf(paste(
        "%d row%s %s constant within a group: %s means have variance 0 and count as",
        "measured exactly; moderate = TRUE gives them a positive variance"), zero,
        if (zero == 1L) "" else "s", if (zero == 1L) "is" else "are",
        if (zero == 1L) "its" else "their"), ecall))
  }

  if (e != 0L) {
    f <- 2^e
    mean <- mean * f
    var <- var * f * f
    s2 <- s2 * f * f
    if (!is.null(s2_post)) s2_post <- s2_post * f * f
    if (!is.null(prior)) prior$var <- prior$var * f * f
  }
  out <- list(x = mean, var = var, n = nobs, size = size, df = df, s2 = s2,
              s2_post = s2_post, prior = prior, pool = pool, moderate = moderate)
  if (center) {
    cen <- centred_means(mean, var)
    out$x <- cen$x
    out$covariance <- cen$covariance
  }
  structure(out, class = "rivulet_replicates")
}

# Values whose largest is at least this, all whole and non-negative, look
# like raw counts to replicate_summary().
count_range <- 1000

print.rivulet_replicates <- function(x, ...) {
  cat(sprintf(paste0("Replicate summary: %d rows, %d groups (%s samples); ",
                     "variances of the means %s%s\n"), nrow(x$x), length(x$size),
              paste(x$size, collapse = "/"),
              if (x$pool) "from the variance pooled over the groups"
              else "from each group's own variance",
              if (x$moderate) ", moderated" else ""))
  cat("Use it as rivulet(summary, k = ...), or its parts $x and $var.\n")
  invisible(x)
}

# Each row's means less their mean over the row's observed groups (those
# of finite variance), and the exact error covariance of the centred means:
# with C = I - 1 1' / m the centring over the m observed groups and D the
# diagonal of their variances, C D C' (an n x g x g array; a group without
# a mean has variance Inf and covariance 0 with the others).
centred_means <- function(mean, var) {
  n <- nrow(mean)
  g <- ncol(mean)
  obs <- is.finite(var) & !is.na(mean)
  m <- rowSums(obs)
  mv <- ifelse(obs, var, 0)
  xo <- ifelse(obs, mean, 0)
  rm <- rowSums(xo) / m
  x <- mean - rm
  x[!obs] <- NA
  # (C D C')_ab = D_a [a = b] - (D_a + D_b) / m + sum(D) / m^2 on observed a, b.
  tot <- rowSums(mv) / m^2
  cov <- array(0, c(n, g, g), dimnames = list(rownames(mean), colnames(mean), colnames(mean)))
  for (a in seq_len(g)) for (b in seq_len(g)) {
    v <- (if (a == b) mv[, a] else 0) - (mv[, a] + mv[, b]) / m + tot
    both <- obs[, a] & obs[, b]
    cov[, a, b] <- ifelse(both, v, if (a == b) Inf else 0)
  }
  list(x = x, covariance = cov)
}

# limma's empirical-Bayes moderation of one set of variances; df may be 0
# for some of them (those get the prior).
squeeze <- function(s2, df, robust, call, group = NULL) {
  if (!any(df > 0))
    arg_error("x", sprintf("has no row with replicated observed samples%s",
                           if (is.null(group)) "" else sprintf(" in group '%s'", group)),
              call)
  s2[df == 0] <- 0
  tryCatch(limma::squeezeVar(s2, df, robust = robust),
           error = function(e) stop(simpleError(sprintf(
             "the moderation of the variances%s failed: %s",
             if (is.null(group)) "" else sprintf(" of group '%s'", group),
             conditionMessage(e)), call)))
}

# The sample matrix (rows x samples, double) and the grouping factor from a
# matrix, a data frame, an ExpressionSet or a SummarizedExperiment.  With a
# container, 'groups' may name a column of its sample table.
replicate_samples <- function(x, groups, assay, call) {
  pheno <- NULL
  if (methods::is(x, "ExpressionSet")) {
    if (!requireNamespace("Biobase", quietly = TRUE))
      stop(simpleError("an ExpressionSet needs the Bioconductor package 'Biobase'", call))
    elements <- Biobase::assayDataElementNames(x)
    name <- container_assay(assay, elements, "exprs", call)
    pheno <- Biobase::pData(x)
    x <- Biobase::assayDataElement(x, name)
  } else if (methods::is(x, "SummarizedExperiment")) {
    if (!requireNamespace("SummarizedExperiment", quietly = TRUE))
      stop(simpleError(
        "a SummarizedExperiment needs the Bioconductor package 'SummarizedExperiment'", call))
    elements <- SummarizedExperiment::assayNames(x)
    if (is.null(elements)) elements <- character(0)
    if (is.null(assay) && length(SummarizedExperiment::assays(x)) && !length(elements))
      assay <- 1L   # unnamed assays: the first
    nassay <- length(SummarizedExperiment::assays(x))
    if (is.numeric(assay)) {
      if (length(assay) != 1L || is.na(assay) || assay != round(assay) || assay < 1 ||
          assay > nassay)
        arg_error("assay", sprintf("given as a number must be one of 1 to %d, the assays of x",
                                   nassay), call)
      name <- as.integer(assay)
    } else {
      name <- container_assay(assay, elements, elements[1], call)
    }
    pheno <- as.data.frame(SummarizedExperiment::colData(x))
    x <- as.matrix(SummarizedExperiment::assay(x, name, withDimnames = TRUE))
  } else if (!is.null(assay)) {
    arg_error("assay", "is only used with an ExpressionSet or a SummarizedExperiment", call)
  }
  if (is.data.frame(x)) {
    num <- vapply(x, is.numeric, logical(1))
    if (!all(num))
      arg_error("x", sprintf("must have numeric columns only; column '%s' is not numeric",
                             names(x)[!num][1]), call)
    x <- as.matrix(x)
  }
  if (!is.matrix(x) || !(is.numeric(x) || (is.logical(x) && all(is.na(x)))))
    arg_error("x", paste("must be a numeric matrix (rows x samples), a data frame of numeric",
                         "columns, an ExpressionSet or a SummarizedExperiment"), call)
  if (nrow(x) < 1L) arg_error("x", "has no rows", call)
  if (ncol(x) < 1L) arg_error("x", "has no samples (columns)", call)
  if (any(is.infinite(x))) arg_error("x", "contains infinite values", call)
  storage.mode(x) <- "double"

  if (missing(groups)) arg_error("groups", "is missing: give the group of every sample", call)
  if (is.character(groups) && length(groups) == 1L && ncol(x) > 1L) {
    if (is.null(pheno))
      arg_error("groups", paste(
        "names a column of the sample table, which only an ExpressionSet or a",
        "SummarizedExperiment has; give one group per sample"), call)
    if (!groups %in% names(pheno))
      arg_error("groups", sprintf("names no column of the sample table ('%s' is not among %s)",
                                  groups, paste0("'", names(pheno)[seq_len(min(8L, ncol(pheno)))],
                                                 "'", collapse = ", ")), call)
    groups <- pheno[[groups]]
  }
  if (!is.null(dim(groups)) || !(is.atomic(groups) || is.factor(groups)))
    arg_error("groups", "must be a vector or factor with one group per sample", call)
  if (length(groups) != ncol(x))
    arg_error("groups", sprintf(
      "must have one group per sample (column of x): %d, not %d", ncol(x), length(groups)),
      call)
  # Character groups keep the order in which they first appear (the order
  # of the conditions in the columns, as a rule); other vectors take
  # factor()'s sorted levels, so numeric time points come out in time order.
  if (is.character(groups)) groups <- factor(groups, levels = unique(groups[!is.na(groups)]))
  else if (!is.factor(groups)) groups <- factor(groups)
  list(x = x, groups = groups)
}

# The name of the assay to use in a container: the one given, else the default.
container_assay <- function(assay, elements, default, call) {
  if (is.null(assay)) {
    if (!length(elements) || is.null(default) || is.na(default))
      arg_error("x", "has no assay", call)
    return(default)
  }
  if (!is.character(assay) || length(assay) != 1L || is.na(assay))
    arg_error("assay", "must be the name of one assay", call)
  if (!assay %in% elements)
    arg_error("assay", sprintf("names no assay of x ('%s' is not among %s)", assay,
                               paste0("'", elements, "'", collapse = ", ")), call)
  assay
}
