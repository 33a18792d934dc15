# The Bioconductor round trip: data that carry their variances with them
# (replicate_summary()'s result, limma's EList) read by rivulet(), and the
# clusters of a fit written back onto the SummarizedExperiment or
# ExpressionSet that held the data.

# Data and variances from a list that carries both, for container_data():
#   replicate_summary()'s result  its means $x and their variances $var;
#   a limma EList (voom() output)  $E, with the variances 1 / $weights (the
#                                  weights are inverse variances; a weight 0
#                                  is a missing element), or no variances
#                                  when it has no weights.
# NULL for anything else.
variance_list_data <- function(x, call) {
  if (inherits(x, "rivulet_replicates")) {
    # Centred means carry the exact error covariance of each row's means
    # (the full models take it; the others its diagonal, see rivulet()).
    v <- if (is.null(x$covariance)) x$var else structure(x$covariance, centred_means = TRUE)
    return(list(x = x$x, var = v, se = NULL, source = "the variances of 'x' (a replicate summary)"))
  }
  if (inherits(x, "EList")) {
    if (!is.matrix(x$E))
      arg_error("x", "is an EList without an expression matrix E", call)
    w <- x$weights
    if (is.null(w)) return(list(x = x$E, var = NULL, se = NULL))
    if (!is.numeric(w) || !identical(dim(w), dim(x$E)) || anyNA(w) || any(w < 0))
      arg_error("x", paste("is an EList whose weights are not a matrix of non-negative",
                           "numbers of the shape of E"), call)
    v <- 1 / w
    dimnames(v) <- dimnames(x$E)
    return(list(x = x$E, var = v, se = NULL,
                source = "the weights of 'x' (an EList: its variances are 1 / weights)"))
  }
  NULL
}

# Writes the clusters of 'fit' onto the container 'object' that held its
# data: rowData (a SummarizedExperiment) or featureData (an ExpressionSet)
# gets the columns cluster (a factor), uncertainty and membership.1, ...,
# membership.k (columns of these names already there are replaced, with a
# message), and the cluster parameters (centres, sigma2, mixing weights,
# the call) go into metadata(object)$rivulet (notes() of an
# ExpressionSet).  The rows must be those of the fit: the same number, and
# the same names when both have names.
add_clusters <- function(object, fit) {
  ecall <- sys.call()
  if (inherits(fit, "rivulet_select")) fit <- fit$best
  if (!inherits(fit, "rivulet"))
    arg_error("fit", "must be a fit from rivulet() or rivulet_select()", ecall)
  kind <- if (inherits(object, "SummarizedExperiment")) "SummarizedExperiment"
          else if (inherits(object, "ExpressionSet")) "Biobase"
          else arg_error("object", "must be a SummarizedExperiment or an ExpressionSet", ecall)
  if (!requireNamespace(kind, quietly = TRUE))
    stop(simpleError(sprintf("the %s package is needed to write onto '%s'", kind,
                             class(object)[1]), ecall))
  rn <- rownames(object)
  n <- length(fit$cluster)
  if (nrow(object) != n)
    arg_error("object", sprintf("has %d rows, but the fit has %d", nrow(object), n), ecall)
  fn <- names(fit$cluster)
  if (!is.null(rn) && !is.null(fn) && !identical(as.character(rn), fn))
    arg_error("object", "has other row names than the fitted data (or another order)", ecall)
  cols <- as.data.frame(fit)
  rownames(cols) <- rn
  parameters <- list(centers = fit$centers, sigma2 = fit$sigma2, mixweight = fit$mixweight,
                     loglik = fit$loglik, call = fit$call)
  if (!is.null(fit$covariance)) parameters$covariance <- fit$covariance
  table <- if (kind == "SummarizedExperiment") SummarizedExperiment::rowData(object)
           else Biobase::fData(object)
  old <- intersect(names(cols), names(table))
  # Membership columns of an earlier fit with more clusters go too.
  old <- union(old, grep("^membership\\.", names(table), value = TRUE))
  if (length(old))
    message(sprintf("replacing the column%s %s of the row data", if (length(old) == 1L) "" else "s",
                    paste0("'", old, "'", collapse = ", ")))
  keep <- setdiff(names(table), old)
  if (kind == "SummarizedExperiment") {
    table <- cbind(table[, keep, drop = FALSE], methods::as(cols, "DataFrame"))
    SummarizedExperiment::rowData(object) <- table
    meta <- S4Vectors_metadata(object)
    meta$rivulet <- parameters
    S4Vectors_metadata(object) <- meta
  } else {
    table <- cbind(table[, keep, drop = FALSE], cols)
    Biobase::fData(object) <- table
    notes <- Biobase::notes(object)
    if (!is.list(notes)) notes <- list(notes)
    notes$rivulet <- parameters
    Biobase::notes(object) <- notes
  }
  object
}

# metadata() of a SummarizedExperiment, a generic of S4Vectors, which
# SummarizedExperiment depends on: reached through the object's package, so
# that S4Vectors need not be named among the suggested packages.
S4Vectors_metadata <- function(object) methods::slot(object, "metadata")
`S4Vectors_metadata<-` <- function(object, value) {
  methods::slot(object, "metadata") <- value
  object
}
