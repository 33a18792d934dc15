# Methods for "rivulet" fits.

nclusters <- function(object) nrow(object$centers)

# Free parameters of a fit: centres, variance parameters, free mixing
# weights, as the model table counts them.
fit_df <- function(k, p, model = "VII") model_info(model, k, p)$df

# The model of a fit (fits made before there were several models are VII).
fit_model <- function(object) if (is.null(object$model)) "VII" else object$model

# The measurement variances in words; scan: what the scan of a block-wise
# fit found of variances on disk (their range and missing elements).
var_description <- function(var, scan = NULL) {
  if (!is.null(scan)) {
    nmiss <- scan$missing
    r <- if (nmiss < scan$count) scan$range else c(NA, NA)
    var <- NULL
  }
  if (!is.null(var) && length(var) == 1L && is.null(dim(var))) {
    if (var == 0) "none (var = 0)" else sprintf("all equal to %s", format(var, digits = 4))
  } else {
    if (!is.null(var)) {
      nmiss <- sum(var == Inf)
      r <- if (nmiss < length(var)) range(var[var < Inf]) else c(NA, NA)
    }
    n <- if (is.null(var)) scan$count else length(var)
    paste0(if (anyNA(r)) "none observed"
           else if (r[1] == r[2]) sprintf("all equal to %s", format(r[1], digits = 4))
           else sprintf("per element, from %s to %s", format(r[1], digits = 3),
                        format(r[2], digits = 3)),
           if (nmiss) sprintf("; %d missing element%s (%.1f%%)", nmiss,
                              if (nmiss == 1L) "" else "s", 100 * nmiss / n)
           else "")
  }
}

stop_description <- function(object) {
  sprintf("%s after %d pass%s (stopping rule: %s, tol = %s)",
          if (isTRUE(object$converged)) "converged" else "NOT converged",
          object$passes, if (object$passes == 1L) "" else "es",
          if (identical(object$rule, "objective")) "objective" else "log-likelihood",
          format(object$tol))
}

print.rivulet <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  k <- nclusters(x)
  cat(sprintf("rivulet fit: %d cluster%s, %d rows x %d columns\n", k,
              if (k == 1L) "" else "s", nrow(x$membership), ncol(x$centers)))
  cat("Measurement variances: ", var_description(x$var, x$var_scan), "\n", sep = "")
  cat("Cluster sizes: ", paste(cluster_sizes(x), collapse = " "), "\n", sep = "")
  cat("Mixing weights: ", paste(format(x$mixweight, digits = digits), collapse = " "), "\n",
      sep = "")
  model <- fit_model(x)
  cat("Model: ", model_line(model), "\n", sep = "")
  cat(if (model_spherical(model)) "Variance parameters (sigma2): "
      else "Mean cluster variance per column (sigma2): ",
      paste(format(x$sigma2, digits = digits), collapse = " "), "\n", sep = "")
  cat(sprintf("Log-likelihood: %s   Score: %s (lower is better)\n",
              format(x$loglik, digits = digits + 3L), format(x$score, digits = digits + 3L)))
  cat(toupper(substring(stop_description(x), 1, 1)), substring(stop_description(x), 2),
      "\n", sep = "")
  if (isTRUE(x$degenerate))
    writeLines(strwrap(sprintf(paste(
      "Degenerate fit: %s; such clusters follow single rows or none rather than groups",
      "(try fewer clusters)"), x$degeneracy$note), width = 0.9 * getOption("width")))
  cat("Centres:\n")
  print(x$centers, digits = digits, ...)
  invisible(x)
}

summary.rivulet <- function(object, ...) {
  k <- nclusters(object)
  n <- nrow(object$membership)
  # Per-row results on disk are summed block by block.
  if (per_row_ondisk(object)) {
    s <- own_membership_sums(object)
    size <- as.integer(s$count)
    certainty <- ifelse(s$count > 0, s$sum / s$count, NA_real_)
    uncertain <- as.integer(s$uncertain)
  } else {
    maxm <- own_membership(object$membership, object$cluster)
    size <- tabulate(object$cluster, k)
    certainty <- vapply(seq_len(k), function(j) {
      m <- maxm[object$cluster == j]
      if (length(m)) mean(m) else NA_real_
    }, numeric(1))
    uncertain <- sum(maxm < 0.9)
  }
  clusters <- data.frame(
    size = size,
    mixweight = unname(object$mixweight),
    sigma2 = unname(object$sigma2),
    certainty = certainty,
    row.names = rownames(object$centers))
  structure(list(
    call = object$call, n = n, p = ncol(object$centers), k = k,
    var = var_description(object$var, object$var_scan), clusters = clusters,
    uncertain = uncertain, centers = object$centers,
    loglik = object$loglik, df = fit_df(k, ncol(object$centers), fit_model(object)),
    score = object$score, stop = stop_description(object), model = fit_model(object),
    covariance = if (!model_spherical(fit_model(object))) object$covariance),
    class = "summary.rivulet")
}

print.summary.rivulet <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Call:\n")
  print(x$call)
  cat(sprintf("\nMixture of %d cluster%s with known measurement variances; model %s\n", x$k,
              if (x$k == 1L) "" else "s", model_line(if (is.null(x$model)) "VII" else x$model)))
  cat(sprintf("Data: %d rows x %d columns; measurement variances: %s\n", x$n, x$p, x$var))
  cat(sprintf("Fit: %s\n", x$stop))
  cat(sprintf("Log-likelihood: %s on %d parameters   Score: %s (lower is better)\n\n",
              format(x$loglik, digits = digits + 3L), x$df,
              format(x$score, digits = digits + 3L)))
  cat("Clusters (certainty: mean membership of the rows assigned to the cluster):\n")
  print(x$clusters, digits = digits)
  cat(sprintf("\nRows with largest membership below 0.9: %d of %d\n", x$uncertain, x$n))
  cat("\nCentres:\n")
  print(x$centers, digits = digits)
  if (!is.null(x$covariance)) {
    cat("\nCluster covariances (variances of the columns; correlations below the diagonal):\n")
    for (j in seq_len(dim(x$covariance)[3])) {
      s <- x$covariance[, , j]
      sd <- sqrt(diag(s))
      r <- s / outer(sd, sd)
      show <- matrix("", nrow(s), ncol(s), dimnames = dimnames(s))
      show[lower.tri(show)] <- format(round(r[lower.tri(r)], 3), nsmall = 3)
      diag(show) <- format(diag(s), digits = digits)
      cat(sprintf("cluster %s:\n", dimnames(x$covariance)[[3]][j]))
      print(noquote(show), right = TRUE)
    }
  }
  invisible(x)
}

# "VVV (ellipsoidal, ...)": a model's name and description from the table.
model_line <- function(model) {
  t <- model_table()
  sprintf("%s (%s)", model, t$description[t$name == model])
}

model_spherical <- function(model) model_table()$spherical[model_table()$name == model]

fitted.rivulet <- function(object, method = c("centers", "classes", "membership"), ...) {
  method <- check_choice(method, c("centers", "classes", "membership"), "method",
                         sys.call())
  switch(method,
         centers = {
           refuse_ondisk_rows(object, "fitted(method = \"centers\")",
             "take the centres of some rows, object$centers[as.vector(object$cluster[rows]), ]",
             sys.call(), parts = "cluster")
           f <- object$centers[object$cluster, , drop = FALSE]
           rownames(f) <- names(object$cluster)
           f
         },
         classes = object$cluster,
         membership = object$membership)
}

nobs.rivulet <- function(object, ...) nrow(object$membership)

logLik.rivulet <- function(object, per_row = FALSE, ...) {
  # The log density of every row at the fit's parameters, for screening
  # outliers (see plot(fit, type = "density")).
  if (check_flag(per_row, "per_row", sys.call()))
    return(predict(object, type = "density", log = TRUE))
  structure(object$loglik, df = fit_df(nclusters(object), ncol(object$centers),
                                      fit_model(object)),
            nobs = nrow(object$membership), class = "logLik")
}

# Whether a fit was made with measurement variances (any positive finite one).
fitted_with_variances <- function(object) {
  v <- object$var
  if (is.null(v)) return(FALSE)
  # Variances on disk: their largest finite value, from the fit's scan.
  if (!is.null(object$var_scan)) return(isTRUE(object$var_scan$range[2] > 0))
  if (length(v) == 1L) return(v > 0 && is.finite(v))
  any(v > 0 & is.finite(v))
}

predict.rivulet <- function(object, newdata, newvar = 0, newse = NULL, assay = NULL,
                            var_assay = NULL, se_assay = NULL,
                            type = c("list", "density"), log = FALSE, ...) {
  ecall <- sys.call()
  # rivulet()'s names for the variances would be taken, in part, for
  # var_assay and se_assay here.
  typed <- names(ecall)
  for (a in intersect(c("var", "se"), typed))
    arg_error(a, sprintf(paste(
      "is not an argument of predict(): give the %s of 'newdata' as '%s'"),
      if (a == "var") "variances" else "standard errors", paste0("new", a)), ecall)
  variances_given <- !missing(newvar) || !is.null(newse)
  type <- check_choice(type, c("list", "density"), "type", ecall)
  log <- check_flag(log, "log", ecall)
  if (!missing(newdata)) {
    held <- container_data(newdata, assay, var_assay, se_assay, ecall)
    if (!is.null(held$var) || !is.null(held$se)) {
      variances_given <- TRUE
      v <- held_variances(held, newvar, !missing(newvar), newse, ecall,
                          names = c("newvar", "newse"))
      if (!is.null(v$var)) newvar <- v$var
      newse <- v$se
    }
    newdata <- held$x
    held <- NULL
    # A frame holding the fitted columns by name may hold others (left out):
    # an identifier column among them names the rows.  Any other frame is
    # read whole (every column data, but for one identifier column).
    if (is.data.frame(newdata) && !is.null(colnames(object$centers)) &&
        all(colnames(object$centers) %in% names(newdata)))
      newdata <- frame_id_rows(newdata, colnames(object$centers))
  }
  # Data of a kind no fit can take are refused before anything is said of
  # their variances.
  if (!missing(newdata) && !is_ondisk(newdata) && !is.data.frame(newdata) &&
      !((is.numeric(newdata) || is.logical(newdata)) && length(dim(newdata)) <= 2L))
    arg_error("newdata", paste("must be a numeric matrix, a data frame with numeric columns or",
                               "a numeric vector"), ecall)
  # New rows given without their variances are taken as measured exactly;
  # against a fit made with measurement variances that is seldom meant, and
  # their clusters may differ from those their variances would give.
  if (!missing(newdata) && !variances_given && fitted_with_variances(object))
    warning(simpleWarning(paste(
      "'newvar' not given: the rows of 'newdata' are taken as measured without error",
      "(newvar = 0), while the fit was made with measurement variances; give their",
      "variances as 'newvar' (or standard errors as 'newse'), or newvar = 0 to say so"),
      ecall))
  se <- !is.null(newse)
  if (se) {
    if (!missing(newvar))
      arg_error("newse", "cannot be given together with 'newvar' (give one of the two)", ecall)
    newvar <- newse
  }
  if (missing(newdata)) {
    newdata <- object$data
    if (missing(newvar) && !se)
      newvar <- if (is.null(object$error_covariance)) object$var else object$error_covariance
  }
  # One error covariance matrix per row (full models): checked as in
  # rivulet(), the rows' memberships from the engine.
  if (length(dim(newvar)) == 3L && !se) {
    x <- as_data_matrix(newdata, "newdata", ecall)
    if (ncol(x) != ncol(object$centers))
      arg_error("newdata", sprintf("must have %d columns, as the fitted data; it has %d",
                                   ncol(object$centers), ncol(x)), ecall)
    vc <- as_error_covariance(newvar, x, ecall)
    if (model_info(fit_model(object), 1L, 1L)$family != "full")
      arg_error("newvar", "given as error covariance matrices serves the full models only",
                ecall)
    out <- membership_at(object, x, vc$diag, ecall, vcov = vc$cov)
    if (type == "density") return(if (log) out$logdens else exp(out$logdens))
    return(out)
  }
  centers <- object$centers
  p <- ncol(centers)
  # Data on disk are predicted block by block (R/ondisk.R).
  if (is_ondisk(newdata) || is_ondisk(newvar)) {
    # In the fit's own blocks, unless others are given.
    dots <- list(...)
    if (is.null(dots$blocks$rows) && !is.null(object$blocks$rows))
      dots$blocks$rows <- object$blocks$rows
    out <- predict_ondisk(object, newdata, newvar, se, dots, ecall)
    if (type == "density") return(if (log) out$logdens else exp(out$logdens))
    return(out)
  }
  cn <- colnames(centers)
  # One row given as a vector.
  if (is.null(dim(newdata)) && is.numeric(newdata)) {
    if (length(newdata) != p)
      arg_error("newdata", sprintf(
        "given as a vector must have one value per column of the fitted data (%d); it has %d",
        p, length(newdata)), ecall)
    newdata <- matrix(newdata, 1L, p, dimnames = list(NULL, names(newdata)))
    if (is.numeric(newvar) && is.null(dim(newvar)) && length(newvar) == p && p > 1L)
      newvar <- matrix(newvar, 1L, p, dimnames = list(NULL, names(newvar)))
  }
  # Columns are matched by name when both sides have names, each name once;
  # other columns of newdata (an identifier, say) are left out.  The
  # variances follow by their own names, or else the columns of newdata.
  # Names that are not unique on either side cannot say which column is
  # which: the columns are then taken by position, and must carry the fitted
  # names in their order.
  nn <- colnames(newdata)
  if (!is.null(cn) && !is.null(nn) && length(dim(newdata)) == 2L) {
    if (anyDuplicated(cn) || anyDuplicated(nn)) {
      if (length(nn) != p || !identical(as.character(nn), cn))
        arg_error("newdata", paste(
          "has column names that are not unique (or the fitted data have), so its columns",
          "are taken by position: give the columns of the fitted data in their order"),
          ecall)
    } else {
      lacking <- setdiff(cn, nn)
      if (length(lacking))
        arg_error("newdata", sprintf("lacks the column%s %s of the fitted data",
                                     if (length(lacking) == 1L) "" else "s",
                                     paste0("'", lacking, "'", collapse = ", ")), ecall)
      sel <- match(cn, nn)
      moved <- !identical(sel, seq_along(nn))
      if (length(dim(newvar)) == 2L) {
        vn <- colnames(newvar)
        if (!is.null(vn) && !anyDuplicated(vn) && all(cn %in% vn)) {
          if (!identical(vn, cn)) newvar <- newvar[, cn, drop = FALSE]
        } else if (moved) {
          if (ncol(newvar) == length(nn)) newvar <- newvar[, sel, drop = FALSE]
          else if (ncol(newvar) != p || is.unsorted(sel))
            arg_error("newvar", paste(
              "must have the columns of 'newdata', or column names that include",
              "those of the fitted data"), ecall)
        }
      }
      if (moved) newdata <- newdata[, sel, drop = FALSE]
    }
  }
  x <- as_data_matrix(newdata, "newdata", ecall)
  if (ncol(x) != p)
    arg_error("newdata", sprintf("must have %d columns, as the fitted data; it has %d",
                                 p, ncol(x)), ecall)
  v <- as_var_matrix(newvar, x, if (se) "newse" else "newvar", ecall, se = se)
  out <- membership_at(object, x, v, ecall)
  if (type == "density") return(if (log) out$logdens else exp(out$logdens))
  out
}

# Memberships, clusters, uncertainty and log-likelihood of the rows x (with
# measurement variances v, n x p, Inf for a missing element) at the
# parameters of a fit: the engine's membership step (fit_engine(maxit = 0)),
# on the fitted scale, as the fit made them, so that for the fitted rows
# they are the fit's own, bit for bit.  A row without any observed element
# gets the mixing weights as memberships.
membership_at <- function(object, x, v, ecall, vcov = NULL) {
  n <- nrow(x)
  k <- nclusters(object)
  scale <- if (is.null(object$scale)) 1 else object$scale
  observed <- v < Inf
  n_obs <- sum(observed)
  if (n_obs == 0) {
    membership <- matrix(object$mixweight, n, k, byrow = TRUE)
    loglik <- 0
    logdens <- numeric(n)
    cluster <- max.col(membership, ties.method = "first")
  } else {
    xf <- x / scale
    xf[!observed] <- NA
    vf <- if (is.null(vcov)) v / scale / scale else vcov / scale / scale
    m <- fit_engine(xf, vf, k, unname(object$centers) / scale,
                    unname(fit_variances(object)) / scale / scale, unname(object$mixweight),
                    tol = 0, del0 = 1e-4, maxit = 0L, model = fit_model(object))
    if (!is.finite(m$loglik))
      arg_error("newdata", paste(
        "has rows so far from every centre that their squared distances overflow;",
        "check their scale against that of the fitted data"), ecall)
    membership <- m$membership
    cluster <- m$cluster
    loglik <- m$loglik - n_obs * log(scale)
    m <- NULL
    # Each row's log density by the same membership step, a block at a time.
    logdens <- block_sums(fit_model(object), xf, vf,
                          list(centers = unname(object$centers) / scale,
                               sigma2 = unname(fit_variances(object)) / scale / scale,
                               log_mixweight = log(unname(object$mixweight))),
                          "logdens") - rowSums(observed) * log(scale)
  }
  dimnames(membership) <- list(rownames(x), rownames(object$centers))
  names(cluster) <- rownames(x)
  uncertainty <- 1 - own_membership(membership, cluster)
  names(uncertainty) <- rownames(x)
  names(logdens) <- rownames(x)
  list(cluster = cluster, membership = membership, uncertainty = uncertainty,
       loglik = loglik, logdens = logdens)
}

plot.rivulet <- function(x, type = c("profiles", "classification", "membership", "heatmap",
                                     "density"),
                         data = x$data, which = NULL, dims = NULL, col = NULL,
                         rowcol = NULL, precision = TRUE, ylim = NULL, xlab = NULL,
                         ylab = NULL, main = NULL, ...) {
  ecall <- sys.call()
  type <- check_choice(type, c("profiles", "classification", "membership", "heatmap",
                               "density"), "type", ecall)
  # Arguments of the other plots are refused rather than ignored.
  given <- c(which = !is.null(which), dims = !is.null(dims), rowcol = !is.null(rowcol),
             precision = !identical(precision, TRUE), ylim = !is.null(ylim),
             data = !missing(data))
  takes <- switch(type, profiles = c("which", "rowcol", "precision", "ylim", "data"),
                  classification = c("dims", "data"), membership = character(0),
                  heatmap = "data", density = character(0))
  stray <- setdiff(names(given)[given], takes)
  if (length(stray))
    arg_error(stray[1], sprintf("is not used by the plot of type \"%s\"", type), ecall)
  # A fit of data on disk is drawn on evenly spaced rows, read at once
  # (see plot_sample()); the result is still the whole fit.
  whole <- x
  if (plot_sampled(x, data)) {
    x <- plot_sample(x, data, ecall)
    data <- x$data
  }
  switch(type,
         profiles = plot_profiles(x, ecall, data = data, which = which, col = col,
                                  rowcol = rowcol, precision = precision, ylim = ylim,
                                  xlab = xlab, ylab = ylab, main = main, ...),
         classification = plot_classification(x, ecall, dims = dims, data = data, col = col,
                                              xlab = xlab, ylab = ylab, main = main, ...),
         membership = plot_membership(x, ecall, col = col, xlab = xlab, ylab = ylab,
                                      main = main, ...),
         heatmap = plot_heatmap(x, ecall, data = data, col = col, xlab = xlab, ylab = ylab,
                                main = main, ...),
         density = plot_density(x, col = col, xlab = xlab, ylab = ylab, main = main, ...))
  invisible(whole)
}
