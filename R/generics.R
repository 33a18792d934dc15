# The generic functions R users reach for after a fit: coef(), residuals(),
# as.data.frame() (fitted() and nobs() are in R/methods.R).

# The cluster parameters of a fit, one row per cluster: the mixing weight,
# the variance parameter and the centre (one column per data column).  A fit
# whose clusters have full covariance matrices (an array p x p x k in
# $covariance) gives, in place of sigma2, the variances (diagonal) of each
# cluster's covariance; the matrices themselves are coef(fit, "covariance").
coef.rivulet <- function(object, what = c("all", "centers", "sigma2", "mixweight",
                                          "covariance"), ...) {
  what <- check_choice(what, c("all", "centers", "sigma2", "mixweight", "covariance"),
                       "what", sys.call())
  cov <- object$covariance
  # Spherical clusters are described by sigma2 alone.
  if (!is.null(cov) &&
      model_info(fit_model(object), nclusters(object), ncol(object$centers))$spherical)
    cov <- NULL
  switch(what,
    centers = object$centers,
    sigma2 = object$sigma2,
    mixweight = object$mixweight,
    covariance = if (is.null(object$covariance)) {
      # Clusters whose spread is sigma2 in every column, independently.
      p <- ncol(object$centers)
      k <- nclusters(object)
      array(vapply(seq_len(k), function(j) diag(object$sigma2[j], p), numeric(p * p)),
            c(p, p, k), dimnames = list(colnames(object$centers),
                                        colnames(object$centers), rownames(object$centers)))
    } else object$covariance,
    all = {
      spread <- if (is.null(cov)) cbind(sigma2 = unname(object$sigma2))
                else {
                  v <- t(apply(cov, 3L, diag))
                  if (ncol(object$centers) == 1L) v <- t(v)
                  colnames(v) <- paste0("var.", column_labels(object))
                  v
                }
      m <- cbind(mixweight = unname(object$mixweight), spread, object$centers)
      colnames(m) <- make.unique(c(colnames(m)[seq_len(ncol(m) - ncol(object$centers))],
                                   column_labels(object)))
      rownames(m) <- rownames(object$centers)
      m
    })
}

# The names of the data columns of a fit ("V1", "V2", ... when it has none).
column_labels <- function(object) {
  cn <- colnames(object$centers)
  if (is.null(cn)) paste0("V", seq_len(ncol(object$centers))) else cn
}

# Data less the centre of each row's cluster (NA at missing elements); with
# type = "standardized", divided by the standard deviation of the element
# in its cluster, sqrt(sigma2 + var).
residuals.rivulet <- function(object, type = c("response", "standardized"), ...) {
  type <- check_choice(type, c("response", "standardized"), "type", sys.call())
  refuse_ondisk_rows(object, "residuals()", paste(
    "take those of some rows from object$data[rows, ] and the centres of their clusters"),
    sys.call(), parts = c("data", "cluster"))
  x <- object$data
  if (is.matrix(object$var) && max(object$var) == Inf) x[object$var == Inf] <- NA
  r <- x - object$centers[object$cluster, , drop = FALSE]
  if (type == "standardized") {
    s2 <- if (is.null(object$covariance)) object$sigma2[object$cluster]
          else t(apply(object$covariance, 3L, diag))[object$cluster, , drop = FALSE]
    r <- r / sqrt(s2 + object$var)
  }
  dimnames(r) <- dimnames(object$data)
  attr(r, "id_column") <- NULL
  r
}

# One row per data row: its cluster (a factor of the cluster labels), its
# uncertainty and its memberships (columns membership.1, membership.2, ...).
# The row names are those of the data.
# Per-row results on disk are read into the frame (which holds them all).
as.data.frame.rivulet <- function(x, row.names = NULL, optional = FALSE, ...) {
  m <- x$membership
  rn <- rownames(m)
  if (is_ondisk(m)) m <- as.matrix(m)
  out <- data.frame(cluster = factor(vector_rows(x$cluster), levels = seq_len(nclusters(x)),
                                     labels = rownames(x$centers)),
                    uncertainty = unname(vector_rows(x$uncertainty)),
                    matrix(m, nrow(m), dimnames = list(NULL, paste0("membership.",
                                                                      rownames(x$centers)))),
                    check.names = FALSE)
  rownames(out) <- if (!is.null(row.names)) row.names else rn
  out
}
