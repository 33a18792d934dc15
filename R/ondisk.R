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

# The type of an on-disk matrix, read with its first row, so that a file
# gone or unreadable is named as the argument's before any fitting.
ondisk_type <- function(m, arg, call) tryCatch({
  if (nrow(m) > 0L && ncol(m) > 0L) DelayedArray::extract_array(m, list(1L, 1L))
  DelayedArray::type(m)
}, error = function(e) {
  seed <- tryCatch(DelayedArray::seed(m), error = function(e) NULL)
  where <- if (methods::.hasSlot(seed, "filepath") && methods::.hasSlot(seed, "name"))
    sprintf("(dataset '%s' of '%s') ", seed@name, seed@filepath) else ""
  arg_error(arg, sprintf("%scannot be read: %s", where, conditionMessage(e)), call)
})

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
  else if (length(dim(x)) != 2L || !ondisk_type(x, "x", call) %in% c("double", "integer", "logical"))
    arg_error("x", "must be a matrix of numbers", call)
  if (is_ondisk(v)) ondisk_type(v, arg, call)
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
# "membership" by default).  With per_row, the clusters and uncertainties
# go to the same file, as the datasets "cluster" and "uncertainty" beside
# the memberships (in the same group).  Checked before the fit, so that a
# bad value does not cost a fit.
membership_target <- function(target, call, per_row = FALSE) {
  if (is.null(target)) return(NULL)
  if (is.character(target)) target <- list(file = target)
  if (!is.list(target) || !is.character(target$file) || length(target$file) != 1L ||
      is.na(target$file) || !nzchar(target$file))
    arg_error("blocks$membership", "must be the path of an HDF5 file or list(file =, name =)", call)
  if (is.null(target$name)) target$name <- "membership"
  if (!is.character(target$name) || length(target$name) != 1L || !nzchar(target$name))
    arg_error("blocks$membership", "has a dataset name that is not one string", call)
  target$name <- sub("^/+", "", target$name)
  target$sets <- c(membership = target$name,
                   if (per_row) c(cluster = sibling_dataset(target$name, "cluster"),
                                  uncertainty = sibling_dataset(target$name, "uncertainty")))
  if (anyDuplicated(target$sets))
    arg_error("blocks$membership", sprintf(paste(
      "names the dataset '%s', where blocks$per_row = \"file\" writes the clusters or",
      "uncertainties; name the memberships otherwise (\"membership\", say)"), target$name), call)
  if (!requireNamespace("rhdf5", quietly = TRUE) || !requireNamespace("HDF5Array", quietly = TRUE))
    stop(simpleError("the rhdf5 and HDF5Array packages are needed to write the memberships to HDF5",
                     call))
  if (!file.exists(target$file)) {
    dir <- dirname(target$file)
    if (!dir.exists(dir))
      arg_error("blocks$membership", sprintf("names a file in '%s', a directory that does not exist",
                                             dir), call)
    if (file.access(dir, 2L) != 0L)
      arg_error("blocks$membership", sprintf("names a file in '%s', a directory not writable here",
                                             dir), call)
  } else {
    if (file.access(target$file, 2L) != 0L)
      arg_error("blocks$membership", sprintf("names the file '%s', which is not writable here",
                                             target$file), call)
    if (!isTRUE(rhdf5::H5Fis_hdf5(target$file)))
      arg_error("blocks$membership", sprintf("names the file '%s', which is not an HDF5 file",
                                             target$file), call)
    taken <- intersect(target$sets, hdf5_names(target$file))
    if (length(taken))
      arg_error("blocks$membership", sprintf(paste(
        "names the dataset '%s' that already exists in '%s'%s"), taken[1], target$file,
        if (per_row) " (give each fit a group of its own, one not yet in the file: name = \"<group>/membership\")"
        else ""), call)
  }
  target
}

# The dataset 'leaf' in the group of dataset 'name' ("fit/z" -> "fit/leaf").
sibling_dataset <- function(name, leaf) sub("[^/]*$", leaf, name)

# The names of the groups and datasets of an HDF5 file, without a leading "/".
hdf5_names <- function(file) {
  have <- rhdf5::h5ls(file, recursive = TRUE)
  sub("^/+", "", paste0(sub("/$", "", have$group), "/", have$name))
}

# A writer of the target's datasets (see membership_target()): the
# memberships (n x k) and, if asked, the clusters (integer) and
# uncertainties (n each), chunked by blocks.  $write(b, z) writes block b's
# membership matrix, $write_rows(b, cluster, uncertainty) its clusters and
# uncertainties (blocks in any order); $done(dimnames) returns the
# memberships as an HDF5Array with those dimnames (the rows' names and the
# clusters', as in memory: methods that name a column per cluster need
# them), then $per_row() the clusters and uncertainties as one each.  A
# failure before done() (the caller's on.exit calls $abandon()) removes
# the datasets, so that no half-written results are left.
membership_writer <- function(target, n, k, grid) {
  file <- target$file
  sets <- if (is.null(target$sets)) c(membership = target$name) else target$sets
  if (!file.exists(file)) rhdf5::h5createFile(file)
  # The groups of a name like "fit/membership".
  parts <- strsplit(target$name, "/+")[[1]]
  have <- hdf5_names(file)
  for (i in seq_along(parts)[-length(parts)]) {
    g <- paste(parts[seq_len(i)], collapse = "/")
    if (!g %in% have) rhdf5::h5createGroup(file, g)
  }
  chunk <- min(n, grid$end[1])
  made <- character(0)
  for (s in names(sets)) {
    rhdf5::h5createDataset(file, sets[[s]], dims = if (s == "membership") c(n, k) else n,
                           storage.mode = if (s == "cluster") "integer" else "double",
                           chunk = if (s == "membership") c(chunk, k) else chunk, level = 0L)
    made <- c(made, sets[[s]])
  }
  finished <- FALSE
  # Written by start and count (an index of the rows costs a few times the
  # block's memory and twice the time).
  rows <- function(b) grid$end[b] - grid$start[b] + 1L
  list(write = function(b, z)
         rhdf5::h5write(z, file, sets[["membership"]], start = c(grid$start[b], 1L),
                        count = c(rows(b), k)),
       write_rows = function(b, cluster, uncertainty) {
         rhdf5::h5write(cluster, file, sets[["cluster"]], start = grid$start[b], count = rows(b))
         rhdf5::h5write(uncertainty, file, sets[["uncertainty"]], start = grid$start[b],
                        count = rows(b))
       },
       done = function(dimnames) {
         rhdf5::h5closeAll()
         finished <<- TRUE
         m <- HDF5Array::HDF5Array(file, sets[["membership"]])
         dimnames(m) <- dimnames
         m
       },
       per_row = function() list(cluster = HDF5Array::HDF5Array(file, sets[["cluster"]]),
                                 uncertainty = HDF5Array::HDF5Array(file, sets[["uncertainty"]])),
       abandon = function() if (!finished)
         for (s in made) try(rhdf5::h5delete(file, s), silent = TRUE))
}

# predict() on data read in blocks: the in-memory prediction of every block,
# the clusters and uncertainties filled in place (a closure's assignments
# would copy them at every block), the log-likelihood added in block order,
# and the memberships filled in place or written to the target.
predict_blocks <- function(object, src, target, rows, call) {
  grid <- data_grid(src$n, rows)
  k <- nrow(object$centers)
  cluster <- integer(src$n)
  uncertainty <- numeric(src$n)
  logdens <- numeric(src$n)
  loglik <- 0
  membership <- if (is.null(target)) matrix(0, src$n, k)
  out <- if (!is.null(target)) membership_writer(target, src$n, k, grid)
  if (!is.null(out)) on.exit(out$abandon())
  for (b in seq_along(grid$start)) {
    i <- grid$start[b]:grid$end[b]
    d <- source_rows(src, grid$start[b], grid$end[b], call = call)
    v <- if (length(d$var) == 1L) matrix(d$var, nrow(d$x), ncol(d$x)) else d$var
    r <- predict(object, d$x, v)
    d <- v <- NULL
    cluster[i] <- r$cluster
    uncertainty[i] <- r$uncertainty
    logdens[i] <- r$logdens
    loglik <- loglik + r$loglik
    if (is.null(out)) membership[i, ] <- r$membership else out$write(b, unname(r$membership))
    r <- NULL
  }
  if (is.null(out)) dimnames(membership) <- list(src$rownames, rownames(object$centers))
  else membership <- out$done(list(src$rownames, rownames(object$centers)))
  names(cluster) <- names(uncertainty) <- names(logdens) <- src$rownames
  list(cluster = cluster, membership = membership, uncertainty = uncertainty,
       loglik = loglik, logdens = logdens)
}

# predict() on data or variances held on disk; dots: predict()'s further
# arguments, of which 'blocks' (list(rows, membership)) is read.
predict_ondisk <- function(object, newdata, newvar, se, dots, call) {
  opts <- check_blocks(dots$blocks, call)
  # predict() returns every row's log density with its cluster: its
  # clusters and uncertainties are held in memory.
  if (opts$per_row != "memory")
    arg_error("blocks", "cannot ask predict() for per-row results on disk (per_row); rivulet() can",
              call)
  src <- block_source(newdata, if (!se) newvar, if (se) newvar, call)
  if (src$p != ncol(object$centers))
    arg_error("newdata", sprintf("must have %d columns, as the fitted data; it has %d",
                                 ncol(object$centers), src$p), call)
  predict_blocks(object, src, membership_target(opts$membership, call),
                 if (is.null(opts$rows)) default_block_rows else opts$rows, call)
}

# ---- Per-row results on disk -------------------------------------------------
# A block-wise fit may hold its memberships on disk (blocks$membership), and
# its clusters and uncertainties too (blocks$per_row = "file"): one
# dimensional HDF5Arrays.  The methods read them block by block.

# Whether fit x holds any per-row result on disk.
per_row_ondisk <- function(x) is_ondisk(x$cluster) || is_ondisk(x$membership)

# Elements 'rows' of a per-row vector (in memory, or an array on disk) as an
# ordinary vector; all of them when rows is NULL.
vector_rows <- function(v, rows = NULL) {
  if (!is_ondisk(v)) return(if (is.null(rows)) v else v[rows])
  as.vector(if (is.null(rows)) v else DelayedArray::extract_array(v, list(rows)))
}

# fun(cluster, membership) of the rows of fit x in blocks (the fit's own
# block size), the results in block order; membership = FALSE passes NULL
# for the memberships (not read).
fit_row_blocks <- function(x, fun, membership = TRUE) {
  n <- length(x$cluster)
  grid <- data_grid(n, if (is.null(x$blocks$rows)) default_block_rows else x$blocks$rows)
  lapply(seq_along(grid$start), function(b) {
    i <- grid$start[b]:grid$end[b]
    fun(vector_rows(x$cluster, i), if (membership) matrix_rows(x$membership, i))
  })
}

# The sizes of the clusters of fit x (rows assigned to each).
cluster_sizes <- function(x) {
  k <- nclusters(x)
  if (!is_ondisk(x$cluster)) return(tabulate(x$cluster, k))
  block_total(fit_row_blocks(x, function(cl, m) tabulate(cl, k), membership = FALSE))
}

# What summary() and the criteria take of the memberships of every row in
# its own cluster: per cluster their sum and count, the rows below 0.9 and
# the sum of their logarithms; block by block when the fit holds them on
# disk (added in block order).
own_membership_sums <- function(x) {
  k <- nclusters(x)
  sums <- function(cl, m) {
    own <- own_membership(m, cl)
    c(vapply(seq_len(k), function(j) sum(own[cl == j]), 0), tabulate(cl, k),
      sum(own < 0.9), sum(log(own)))
  }
  s <- if (per_row_ondisk(x)) block_total(fit_row_blocks(x, sums)) else sums(x$cluster, x$membership)
  list(sum = s[seq_len(k)], count = s[k + seq_len(k)], uncertain = s[2L * k + 1L],
       log_sum = s[2L * k + 2L])
}

# Refuses, for method 'what', a fit whose data or per-row results that the
# method reads ('parts' of the fit) are on disk, where the method would
# hold a value of every row (or element) in memory; 'instead' says what to
# do.
refuse_ondisk_rows <- function(x, what, instead, call,
                               parts = c("data", "membership", "cluster")) {
  held <- c(data = "data", membership = "memberships",
            cluster = "clusters and uncertainties")[parts]
  held <- held[vapply(parts, function(a) is_ondisk(x[[a]]), TRUE)]
  if (length(held))
    stop(simpleError(sprintf(paste(
      "%s would hold a value of every one of the %d rows in memory, where this fit keeps",
      "its %s on disk; %s"), what, length(x$cluster), paste(held, collapse = ", "),
      instead), call))
}
