# Methods for "rivulet" fits.

nclusters <- function(object) nrow(object$centers)

# Free parameters of a fit: centres, variance parameters, free mixing
# weights, as the model table counts them.
fit_df <- function(k, p, model = "VII") model_info(model, k, p)$df

# The model of a fit (fits made before there were several models are VII).
fit_model <- function(object) if (is.null(object$model)) "VII" else object$model

var_description <- function(var) {
  if (length(var) == 1L && is.null(dim(var))) {
    if (var == 0) "none (var = 0)" else sprintf("all equal to %s", format(var, digits = 4))
  } else {
    nmiss <- sum(var == Inf)
    r <- if (nmiss < length(var)) range(var[var < Inf]) else c(NA, NA)
    paste0(if (anyNA(r)) "none observed"
           else if (r[1] == r[2]) sprintf("all equal to %s", format(r[1], digits = 4))
           else sprintf("per element, from %s to %s", format(r[1], digits = 3),
                        format(r[2], digits = 3)),
           if (nmiss) sprintf("; %d missing element%s (%.1f%%)", nmiss,
                              if (nmiss == 1L) "" else "s", 100 * nmiss / length(var))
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
  cat("Measurement variances: ", var_description(x$var), "\n", sep = "")
  cat("Cluster sizes: ", paste(tabulate(x$cluster, k), collapse = " "), "\n", sep = "")
  cat("Mixing weights: ", paste(format(x$mixweight, digits = digits), collapse = " "), "\n",
      sep = "")
  cat("Variance parameters (sigma2): ", paste(format(x$sigma2, digits = digits), collapse = " "),
      "\n", sep = "")
  cat(sprintf("Log-likelihood: %s   Score: %s (lower is better)\n",
              format(x$loglik, digits = digits + 3L), format(x$score, digits = digits + 3L)))
  cat(toupper(substring(stop_description(x), 1, 1)), substring(stop_description(x), 2),
      "\n", sep = "")
  cat("Centres:\n")
  print(x$centers, digits = digits, ...)
  invisible(x)
}

summary.rivulet <- function(object, ...) {
  k <- nclusters(object)
  n <- nrow(object$membership)
  maxm <- own_membership(object$membership, object$cluster)
  clusters <- data.frame(
    size = tabulate(object$cluster, k),
    mixweight = unname(object$mixweight),
    sigma2 = unname(object$sigma2),
    certainty = vapply(seq_len(k), function(j) {
      m <- maxm[object$cluster == j]
      if (length(m)) mean(m) else NA_real_
    }, numeric(1)),
    row.names = rownames(object$centers))
  structure(list(
    call = object$call, n = n, p = ncol(object$centers), k = k,
    var = var_description(object$var), clusters = clusters,
    uncertain = sum(maxm < 0.9), centers = object$centers,
    loglik = object$loglik, df = fit_df(k, ncol(object$centers), fit_model(object)),
    score = object$score, stop = stop_description(object)),
    class = "summary.rivulet")
}

print.summary.rivulet <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Call:\n")
  print(x$call)
  cat(sprintf("\nMixture of %d cluster%s with known measurement variances\n", x$k,
              if (x$k == 1L) "" else "s"))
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
  invisible(x)
}

fitted.rivulet <- function(object, method = c("centers", "classes", "membership"), ...) {
  method <- check_choice(method, c("centers", "classes", "membership"), "method",
                         sys.call())
  switch(method,
         centers = {
           f <- object$centers[object$cluster, , drop = FALSE]
           rownames(f) <- names(object$cluster)
           f
         },
         classes = object$cluster,
         membership = object$membership)
}

nobs.rivulet <- function(object, ...) nrow(object$membership)

logLik.rivulet <- function(object, ...) {
  structure(object$loglik, df = fit_df(nclusters(object), ncol(object$centers),
                                      fit_model(object)),
            nobs = nrow(object$membership), class = "logLik")
}

predict.rivulet <- function(object, newdata, newvar = 0, newse = NULL, assay = NULL,
                            var_assay = NULL, se_assay = NULL, ...) {
  ecall <- sys.call()
  if (!missing(newdata)) {
    held <- container_data(newdata, assay, var_assay, se_assay, ecall)
    if (!is.null(held$var) || !is.null(held$se)) {
      v <- held_variances(held, newvar, !missing(newvar), newse, ecall,
                          names = c("newvar", "newse"))
      if (!is.null(v$var)) newvar <- v$var
      newse <- v$se
    }
    newdata <- held$x
    held <- NULL
    # Identifier columns name the rows before the columns are chosen.
    if (is.data.frame(newdata)) {
      if (!identical(class(newdata), "data.frame")) newdata <- as.data.frame(newdata)
      newdata <- frame_row_names(newdata)
    }
  }
  se <- !is.null(newse)
  if (se) {
    if (!missing(newvar))
      arg_error("newse", "cannot be given together with 'newvar' (give one of the two)", ecall)
    newvar <- newse
  }
  if (missing(newdata)) {
    newdata <- object$data
    if (missing(newvar) && !se) newvar <- object$var
  }
  centers <- object$centers
  p <- ncol(centers)
  # Data on disk are predicted block by block (R/ondisk.R).
  if (is_ondisk(newdata) || is_ondisk(newvar))
    return(predict_ondisk(object, newdata, newvar, se, list(...), ecall))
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
  membership_at(object, x, v, ecall)
}

# Memberships, clusters, uncertainty and log-likelihood of the rows x (with
# measurement variances v, n x p, Inf for a missing element) at the
# parameters of a fit: the engine's membership step (fit_engine(maxit = 0)),
# on the fitted scale, as the fit made them, so that for the fitted rows
# they are the fit's own, bit for bit.  A row without any observed element
# gets the mixing weights as memberships.
membership_at <- function(object, x, v, ecall) {
  n <- nrow(x)
  k <- nclusters(object)
  scale <- if (is.null(object$scale)) 1 else object$scale
  observed <- v < Inf
  n_obs <- sum(observed)
  if (n_obs == 0) {
    membership <- matrix(object$mixweight, n, k, byrow = TRUE)
    loglik <- 0
    cluster <- max.col(membership, ties.method = "first")
  } else {
    xf <- x / scale
    xf[!observed] <- NA
    vf <- v / scale / scale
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
  }
  dimnames(membership) <- list(rownames(x), rownames(object$centers))
  names(cluster) <- rownames(x)
  uncertainty <- 1 - own_membership(membership, cluster)
  names(uncertainty) <- rownames(x)
  list(cluster = cluster, membership = membership, uncertainty = uncertainty,
       loglik = loglik)
}

plot.rivulet <- function(x, type = c("profiles", "classification", "membership"),
                         data = x$data, which = NULL, dims = NULL, col = NULL,
                         rowcol = NULL, precision = TRUE, ylim = NULL, xlab = NULL,
                         ylab = NULL, main = NULL, ...) {
  ecall <- sys.call()
  type <- check_choice(type, c("profiles", "classification", "membership"), "type", ecall)
  # Arguments of the other plots are refused rather than ignored.
  given <- c(which = !is.null(which), dims = !is.null(dims), rowcol = !is.null(rowcol),
             precision = !identical(precision, TRUE), ylim = !is.null(ylim),
             data = !missing(data))
  takes <- switch(type, profiles = c("which", "rowcol", "precision", "ylim", "data"),
                  classification = c("dims", "data"), membership = character(0))
  stray <- setdiff(names(given)[given], takes)
  if (length(stray))
    arg_error(stray[1], sprintf("is not used by the plot of type \"%s\"", type), ecall)
  switch(type,
         profiles = plot_profiles(x, ecall, data = data, which = which, col = col,
                                  rowcol = rowcol, precision = precision, ylim = ylim,
                                  xlab = xlab, ylab = ylab, main = main, ...),
         classification = plot_classification(x, ecall, dims = dims, data = data, col = col,
                                              xlab = xlab, ylab = ylab, main = main, ...),
         membership = plot_membership(x, ecall, col = col, xlab = xlab, ylab = ylab,
                                      main = main, ...))
  invisible(x)
}
