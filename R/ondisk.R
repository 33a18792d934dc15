# Data read in row blocks: matrices held on disk (DelayedArray, HDF5Array,
# or the assays of a SummarizedExperiment that hold them) and the block grid
# on which every block-wise fit, prediction and output runs.
#
# A "block source" is what a block-wise fit reads: the data x (a matrix or a
# DelayedMatrix), the variances in one of the forms rivulet() takes (one
# number, one value per column or per row, a matrix or a DelayedMatrix),
# whether they are standard errors, and the dimensions and names.  It holds
# no data of its own beyond what the caller gave: a DelayedMatrix refers to
# its file, so a source can be sent to workers that see the same file
# system, and they read their blocks themselves.

# Rows per block of a block-wise fit unless the caller says otherwise.  The
# grid depends on the number of rows alone, so that the sums (made per block
# and added in block order) do not depend on the number or placement of the
# workers.
default_block_rows <- 65536L

# Whether m is a matrix held out of memory (a DelayedArray, HDF5Array among
# them), which is read block by block, never as a whole.
is_ondisk <- function(m) methods::is(m, "DelayedArray")

# The block grid of n rows: list(start, end), one element per block.
data_grid <- function(n, rows) {
  start <- seq.int(1, n, by = rows)
  list(start = as.integer(start), end = as.integer(pmin(start + rows - 1, n)))
}

# Rows 'rows' of m (a matrix or a DelayedMatrix) as an ordinary matrix; on
# disk in one read (each chunk read once).
matrix_rows <- function(m, rows) {
  if (is.matrix(m)) return(m[rows, , drop = FALSE])
  r <- DelayedArray::extract_array(m, list(rows, NULL))
  if (!is.double(r)) storage.mode(r) <- "double"
  dimnames(r) <- NULL
  r
}

# The block source of x (a matrix or DelayedMatrix) and the variances var or
# standard errors se (se = NULL for variances); checks their shapes, not
# their values (those are checked block by block as they are read).
block_source <- function(x, var, se, call) {
  use_se <- !is.null(se)
  v <- if (use_se) se else var
  arg <- if (use_se) "se" else "var"
  if (!is_ondisk(x)) x <- as_data_matrix(x, "x", call)
  else if (length(dim(x)) != 2L || !DelayedArray::type(x) %in% c("double", "integer", "logical"))
    arg_error("x", "must be a matrix of numbers", call)
  n <- nrow(x)
  p <- ncol(x)
  if (n < 1L || p < 1L) arg_error("x", "has no rows or no columns", call)
  # Error covariance matrices of the rows are fitted in memory only.
  if (length(dim(v)) == 3L)
    arg_error(arg, paste(
      "given as one error covariance matrix per row (an n x p x p array) is not taken by",
      "block-wise fits (data on disk, or workers): fit in memory, or give the variances",
      "(their diagonals) as a matrix"), call)
  form <- if (is_ondisk(v) || is.matrix(v) || is.data.frame(v)) "matrix"
          else if (is.numeric(v) && length(v) == 1L) "number"
          else if (is.numeric(v) && length(v) == p &&
                   !(length(v) == n && identical(names(v), rownames(x)))) "column"
          else if (is.numeric(v) && length(v) == n) "row"
          else arg_error(arg, sprintf(paste(
            "must be one number, a matrix of the shape of the data (%d x %d), or a vector of",
            "one value per column (%d) or per row (%d)"), n, p, p, n), call)
  if (form == "matrix") {
    if (is.data.frame(v)) v <- as.matrix(v)
    if (!identical(as.integer(dim(v)), c(n, p)))
      arg_error(arg, sprintf("must have the shape of the data (%d x %d); it is %d x %d",
                             n, p, nrow(v), ncol(v)), call)
  }
  structure(list(x = x, var = v, form = form, se = use_se, arg = arg, n = n, p = p,
                 rownames = rownames(x), colnames = colnames(x)),
            class = "rivulet_source")
}

# Rows a..b of a source as list(x, var): the data as a double matrix with NA
# at every missing element, and the variances as one number (complete data
# with one variance) or a double matrix with Inf at every missing element,
# checked as rivulet() checks whole matrices.  scale: the power of 2 the
# fit divides the data by (see scale_band in R/rivulet.R).  An error names
# the rows of the block.
source_rows <- function(src, a, b, scale = 1, call = NULL)
  source_index(src, a:b, scale, call, sprintf("in the block of rows %d to %d", a, b))

# The same for any rows (an increasing index); 'where' says where they are
# in an error.
source_index <- function(src, rows, scale, call, where) {
  tryCatch({
    x <- as_data_matrix(matrix_rows(src$x, rows), "x", call)
    m <- nrow(x)
    v <- switch(src$form,
      number = src$var,
      column = matrix(as.double(src$var), m, src$p, byrow = TRUE),
      row = matrix(as.double(src$var[rows]), m, src$p),
      matrix = matrix_rows(src$var, rows))
    v <- as_var_matrix(v, x, src$arg, call, se = src$se, keep_scalar = TRUE)
    if (length(v) > 1L && max(v) == Inf) x[v == Inf] <- NA
    if (scale != 1) {
      x <- x / scale
      v <- v / scale / scale
    }
    list(x = x, var = v)
  }, error = function(e) stop(simpleError(sprintf("%s [%s]", conditionMessage(e), where),
                                          call)))
}

# What a scan of one block (list(x, var) from source_rows()) tells the fit:
# the range of its values, its observed elements per column, its first row
# without any observed element (0 if none), whether it has missing
# elements, the largest and smallest finite variance and the one variance
# of all its elements (NA unless there is one).
block_stats <- function(d, a) {
  x <- d$x
  p <- ncol(x)
  # One variance: complete data (source_rows()).
  if (length(d$var) == 1L) {
    s <- scan_data(x)
    return(list(range = c(s[["x_min"]], s[["x_max"]]), col_obs = rep(as.double(nrow(x)), p),
                empty = 0L, missing = FALSE, vmax = d$var, vmin = d$var, common = d$var))
  }
  # One threaded pass over the block; an element is observed where its
  # variance is below Inf (x is NA there too), so the extremes of all
  # variances are those of the observed ones when any is.
  s <- scan_data(x, d$var)
  missing <- s[["missing"]] == 1
  list(range = c(s[["x_min"]], s[["x_max"]]),
       # Doubles: the counts of a large fit are summed past the range of
       # integers.
       col_obs = if (missing) colSums(d$var < Inf) else rep(as.double(nrow(x)), p),
       empty = if (s[["first_empty_row"]] > 0) a - 1L + as.integer(s[["first_empty_row"]])
               else 0L,
       missing = missing,
       vmax = max(s[["obs_var_max"]], 0),
       vmin = s[["var_min"]],
       # The one variance of all elements, or NA.
       common = if (!missing && s[["var_min"]] == s[["var_max"]]) s[["var_min"]]
                else NA_real_)
}

# Rows of a source (an increasing index) as an in-memory list(x, var), for
# the spread of the data and the start values.
source_sample <- function(src, rows, scale = 1, call = NULL)
  source_index(src, rows, scale, call, "in the rows read for the start values")

# Where the memberships of a block-wise fit go: NULL (returned in memory) or
# an HDF5 file, given as its path or as list(file, name) (the dataset name,
# "membership" by default).  Checked before the fit, so that a bad value
# does not cost a fit.
membership_target <- function(target, call) {
  if (is.null(target)) return(NULL)
  if (is.character(target)) target <- list(file = target)
  if (!is.list(target) || !is.character(target$file) || length(target$file) != 1L ||
      is.na(target$file) || !nzchar(target$file))
    arg_error("membership", "must be the path of an HDF5 file or list(file =, name =)", call)
  if (is.null(target$name)) target$name <- "membership"
  if (!is.character(target$name) || length(target$name) != 1L || !nzchar(target$name))
    arg_error("membership", "has a dataset name that is not one string", call)
  if (!requireNamespace("rhdf5", quietly = TRUE) || !requireNamespace("HDF5Array", quietly = TRUE))
    stop(simpleError("the rhdf5 and HDF5Array packages are needed to write the memberships to HDF5",
                     call))
  if (file.exists(target$file)) {
    have <- rhdf5::h5ls(target$file, recursive = TRUE)
    if (any(sub("^/*", "", paste0(sub("/$", "", have$group), "/", have$name)) ==
            sub("^/*", "", target$name)))
      arg_error("membership", sprintf("names the dataset '%s' that already exists in '%s'",
                                      target$name, target$file), call)
  }
  target
}

# A writer of the memberships into the target's dataset (n x k, chunked by
# blocks): $write(b, z) writes block b's membership matrix (blocks in any
# order), $done() returns the dataset as an HDF5Array.  A failure before
# done() (the caller's on.exit calls $abandon()) removes the dataset, so
# that no half-written memberships are left.
membership_writer <- function(target, n, k, grid) {
  if (!file.exists(target$file)) rhdf5::h5createFile(target$file)
  # The groups of a name like "fit/membership".
  parts <- strsplit(sub("^/+", "", target$name), "/+")[[1]]
  have <- rhdf5::h5ls(target$file, recursive = TRUE)
  have <- sub("^/+", "", paste0(sub("/$", "", have$group), "/", have$name))
  for (i in seq_along(parts)[-length(parts)]) {
    g <- paste(parts[seq_len(i)], collapse = "/")
    if (!g %in% have) rhdf5::h5createGroup(target$file, g)
  }
  rhdf5::h5createDataset(target$file, target$name, dims = c(n, k), storage.mode = "double",
                         chunk = c(min(n, grid$end[1]), k), level = 0L)
  finished <- FALSE
  list(write = function(b, z) rhdf5::h5write(z, target$file, target$name,
                                            index = list(grid$start[b]:grid$end[b], seq_len(k))),
       done = function() {
         rhdf5::h5closeAll()
         finished <<- TRUE
         HDF5Array::HDF5Array(target$file, target$name)
       },
       abandon = function() if (!finished)
         try(rhdf5::h5delete(target$file, target$name), silent = TRUE))
}

# Writes the memberships block by block into the target's dataset, calling
# fill(b) for block b's membership matrix, in block order; returns the
# dataset as an HDF5Array (none is left when a block fails).
write_memberships <- function(target, n, k, grid, fill) {
  out <- membership_writer(target, n, k, grid)
  on.exit(out$abandon())
  for (b in seq_along(grid$start)) out$write(b, fill(b))
  out$done()
}

# predict() on data read in blocks: the in-memory prediction of every block,
# the clusters and uncertainties joined, the log-likelihood added in block
# order, and the memberships joined or written to the target.
predict_blocks <- function(object, src, target, rows, call) {
  grid <- data_grid(src$n, rows)
  k <- nrow(object$centers)
  cluster <- integer(src$n)
  uncertainty <- numeric(src$n)
  logdens <- numeric(src$n)
  loglik <- 0
  kept <- if (is.null(target)) vector("list", length(grid$start))
  one <- function(b) {
    a <- grid$start[b]
    e <- grid$end[b]
    d <- source_rows(src, a, e, call = call)
    v <- if (length(d$var) == 1L) matrix(d$var, nrow(d$x), ncol(d$x)) else d$var
    r <- predict(object, d$x, v)
    cluster[a:e] <<- r$cluster
    uncertainty[a:e] <<- r$uncertainty
    logdens[a:e] <<- r$logdens
    loglik <<- loglik + r$loglik
    unname(r$membership)
  }
  membership <- if (is.null(target)) {
    for (b in seq_along(grid$start)) kept[[b]] <- one(b)
    m <- do.call(rbind, kept)
    dimnames(m) <- list(src$rownames, rownames(object$centers))
    m
  } else write_memberships(target, src$n, k, grid, one)
  names(cluster) <- names(uncertainty) <- names(logdens) <- src$rownames
  list(cluster = cluster, membership = membership, uncertainty = uncertainty,
       loglik = loglik, logdens = logdens)
}

# predict() on data or variances held on disk; dots: predict()'s further
# arguments, of which 'blocks' (list(rows, membership)) is read.
predict_ondisk <- function(object, newdata, newvar, se, dots, call) {
  opts <- check_blocks(dots$blocks, call)
  src <- block_source(newdata, if (!se) newvar, if (se) newvar, call)
  if (src$p != ncol(object$centers))
    arg_error("newdata", sprintf("must have %d columns, as the fitted data; it has %d",
                                 ncol(object$centers), src$p), call)
  predict_blocks(object, src, membership_target(opts$membership, call),
                 if (is.null(opts$rows)) default_block_rows else opts$rows, call)
}
