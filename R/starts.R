# Start values of the mixture fits, the fits from several starts, and the
# marks of degenerate fits.
#
# A missing element (infinite measurement variance, or NA in x) takes no part
# in the start values: the distance-based methods (k-means, agglomeration,
# nearest centre) see it as the mean of the observed elements of its column,
# and the start variance parameters leave it out.

# Largest number of rows used to choose start values; larger data are
# subsampled for the k-means runs that give the starts.
start_rows <- 5000L

# Largest number of rows of the agglomerative start: its distances take
# rows^2 / 2 doubles (16 MB for 2000 rows) and its time grows with rows^2.
tree_rows <- 2000L

# The start values of small data come from fewer rows, so that they cost
# little against a fit, whose cost grows with n: k-means runs on n / 5 rows
# (at least start_rows_min) and the agglomeration on 5 sqrt(n) rows (at
# least tree_rows_min), up to the limits above, which apply from n = 25000
# and n = 160000 on.  Chosen with bench/starts.R: at n = 1e4 the tree and the
# k-means runs on the full subsamples took half the time of the default
# strategy, and the fits from the smaller ones are as good.
start_rows_min <- 2000L
tree_rows_min <- 500L
start_rows_for <- function(n) min(start_rows, max(start_rows_min, n %/% 5L))
tree_rows_for <- function(n)
  min(tree_rows, max(tree_rows_min, as.integer(round(5 * sqrt(n)))))

# Passes of every screening run of init = "screen" (see fit_starts()); the
# value was chosen with bench/starts.R.
default_screen_passes <- 10L

# The looks at the last fit of fit_starts() that rivulet_select() asks for
# (the option rivulet.look, see fit_starts()) come after every this many
# passes.
look_passes <- 10L

# Number of membership elements (rows times clusters) from which the fits
# of several starts hold at most one membership matrix at a time (see
# fit_starts()): 2^20 doubles are 8 MB.
large_membership <- 2^20

# Collects R's garbage and gives the freed memory back to the system: the C
# library may keep freed blocks that lie below others in its heap, and the
# process would keep the size of the largest garbage it ever had.
release_memory <- function() {
  gc(verbose = FALSE)
  invisible(.Call(rivulet_release_memory_c))
}

start_methods <- c("screen", "kmeans", "hclust")

# Rows used for start values: all rows of small data, a random subsample of
# larger data, or evenly spaced rows for a start that must not depend on the
# random number generator.
start_sample <- function(n, deterministic = FALSE) {
  m <- start_rows_for(n)
  if (n <= m) seq_len(n)
  else if (deterministic) even_rows(n, m)
  else sort(sample.int(n, m))
}

# Rows idx of x and var, with the mask of their missing elements (NULL when
# there is none) and the missing elements of x set to the mean of the
# observed ones of their column (0 for a column with none observed).  var
# may be one number.
start_rows_of <- function(x, var, idx) {
  # All rows in order (the starts from a partition): no copy, and no
  # element-wise test when nothing is missing.
  if (length(idx) == nrow(x) && identical(idx, seq_len(nrow(x))) && !anyNA(x) &&
      (length(var) == 1L || (is.finite(min(var)) && is.finite(max(var)))))
    return(list(x = x, var = var, miss = NULL))
  xs <- x[idx, , drop = FALSE]
  vs <- if (length(var) == 1L) var else var[idx, , drop = FALSE]
  miss <- is.na(xs)
  if (length(var) != 1L) miss <- miss | !is.finite(vs)
  if (!any(miss)) return(list(x = xs, var = vs, miss = NULL))
  list(x = fill_column_means(xs, miss), var = vs, miss = miss)
}

# unique(x) of a matrix, without its cost when the first column alone shows
# that every row is distinct (unique() compares rows by their values as
# text, as as.character() gives them).
distinct_rows <- function(x) if (!anyDuplicated(as.character(x[, 1L]))) x else unique(x)

# Index of the nearest centre (squared Euclidean distance) of every row of x.
nearest_centre <- function(x, centers) {
  d <- vapply(seq_len(nrow(centers)), function(j)
    rowSums((x - rep(centers[j, ], each = nrow(x)))^2), numeric(nrow(x)))
  max.col(-matrix(d, nrow(x)), ties.method = "first")
}

# Messages of the failures of stats::kmeans() itself, in the language of the
# session: only these make the k-means start fall back to random rows; any
# other error (an elapsed-time limit, memory) goes on to the caller.
kmeans_failures <- function() {
  gettext(c("empty cluster: try a better set of initial centers",
            "more cluster centers than distinct data points.",
            "initial centers are not distinct",
            "more cluster centers than data points",
            "number of cluster centres must lie between 1 and nrow(x)"),
          domain = "R-stats")
}

# stats::kmeans() without its warnings (a run that stops at iter.max still
# gives usable start centres); NULL when k-means itself fails.
try_kmeans <- function(xs, centers, tries) {
  tryCatch(suppressWarnings(stats::kmeans(xs, centers, iter.max = 100L, nstart = tries)),
           error = function(e) {
             if (conditionMessage(e) %in% kmeans_failures()) NULL else stop(e)
           })
}

# Start centres and partition: k-means on the (subsampled) rows, the best of
# 'tries' random starts.  With exactly k distinct rows these are the centres;
# when k-means fails (an empty cluster), k distinct rows drawn at random.
start_partition <- function(xs, distinct, k, tries) {
  if (nrow(distinct) == k) {
    centers <- distinct
  } else {
    km <- try_kmeans(xs, k, tries)
    centers <- if (is.null(km)) distinct[sample.int(nrow(distinct), k), , drop = FALSE]
               else km$centers
  }
  centers <- unname(centers)
  storage.mode(centers) <- "double"
  list(centers = centers, cluster = nearest_centre(xs, centers))
}

# The agglomerative start tree: Ward's method (squared distances) on
# tree_rows_for(n) evenly spaced rows of x, missing elements imputed.  It does not
# depend on k, so that one tree serves the fits of every k, nor on the random
# number generator.  The rows are kept as the attribute "rows".
start_tree <- function(x, var) {
  n <- nrow(x)
  # One row makes no tree (and needs none: its one cluster is the row).
  if (n < 2L) return(NULL)
  idx <- even_rows(n, tree_rows_for(n))
  xs <- start_rows_of(x, var, idx)$x
  tree <- stats::hclust(stats::dist(xs), method = "ward.D2")
  attr(tree, "rows") <- idx
  tree
}

# Start centres from a tree: the means of the k groups of the cut tree,
# refined by k-means (from these centres, so without random numbers) on the
# start rows xs.  With exactly k distinct rows these are the centres.
tree_partition <- function(tree, x, var, xs, distinct, k) {
  if (nrow(distinct) == k) return(start_partition(xs, distinct, k, 1L))
  rows <- attr(tree, "rows")
  if (is.null(rows)) rows <- seq_len(nrow(x))
  xt <- start_rows_of(x, var, rows)$x
  # A tree with fewer distinct leaves than k (or fewer leaves) cannot be cut
  # into k groups with distinct means: the k-means start of the start rows,
  # from evenly spaced distinct rows.
  groups <- if (k <= length(tree$order)) stats::cutree(tree, k) else NULL
  centers <- if (!is.null(groups) && length(unique(groups)) == k)
    rowsum(xt, groups, reorder = TRUE) / as.vector(table(groups))
  if (is.null(centers) || anyDuplicated(centers))
    centers <- distinct[even_rows(nrow(distinct), k), , drop = FALSE]
  km <- try_kmeans(xs, centers, 1L)
  if (!is.null(km)) centers <- km$centers
  centers <- unname(centers)
  storage.mode(centers) <- "double"
  list(centers = centers, cluster = nearest_centre(xs, centers))
}

# Start variance parameters: the mean squared deviation of a cluster's
# observed elements from its centre, less their mean measurement variance,
# floored at the lower bound of the fit.
start_sigma2 <- function(xs, vs, centers, cluster, miss = NULL) {
  vapply(seq_len(nrow(centers)), function(j) {
    in_j <- cluster == j
    if (!any(in_j)) return(sigma2_floor)
    d <- xs[in_j, , drop = FALSE] - rep(centers[j, ], each = sum(in_j))
    vj <- if (length(vs) == 1L) vs else vs[in_j, , drop = FALSE]
    if (!is.null(miss)) {
      obs <- !miss[in_j, , drop = FALSE]
      if (!any(obs)) return(sigma2_floor)
      d <- d[obs]
      if (length(vs) != 1L) vj <- vj[obs]
    }
    max(mean(d^2) - mean(vj), sigma2_floor)
  }, numeric(1))
}

# Start variance parameters of a model: for VII those of start_sigma2();
# for the other diagonal models the same estimate (mean squared deviation
# less the mean measurement variance, floored) over the (cluster, column)
# cells that share each variance parameter.
start_variances <- function(xs, vs, centers, cluster, miss = NULL, model = "VII") {
  if (model == "VII") return(start_sigma2(xs, vs, centers, cluster, miss))
  k <- nrow(centers)
  w <- matrix(0, nrow(xs), k)
  w[cbind(seq_len(nrow(xs)), cluster)] <- 1
  if (model_info(model, k, ncol(centers))$family == "full")
    return(cell_covariances(xs, vs, centers, w, miss, model))
  cell_variances(xs, vs, centers, w, miss, model)
}

# The covariance matrices of a full model from weights w and centres: the
# weighted covariance of the rows (missing elements at their column's
# mean) less the diagonal of the weighted mean measurement variances,
# pooled for a shared matrix, with eigenvalues raised to the floor; as one
# vector of p x p matrices, the engine's variance parameters.
cell_covariances <- function(xs, vs, centers, w, miss, model) {
  k <- nrow(centers)
  p <- ncol(centers)
  info <- model_info(model, k, p)
  ncov <- info$nvar / (p * p)
  obs <- if (is.null(miss)) matrix(1, nrow(xs), p) else 1 * !miss
  vm <- if (length(vs) == 1L) matrix(vs, nrow(xs), p) else vs
  vm[obs == 0] <- 0
  acc <- array(0, c(p, p, ncov))
  wsum <- numeric(ncov)
  for (j in seq_len(k)) {
    cj <- info$param[j, 1]
    d <- (xs - rep(centers[j, ], each = nrow(xs))) * obs
    s <- crossprod(d * w[, j], d)
    ev <- colSums(w[, j] * vm)
    acc[, , cj] <- acc[, , cj] + s - diag(ev, p)
    wsum[cj] <- wsum[cj] + sum(w[, j])
  }
  for (c in seq_len(ncov)) {
    s <- if (wsum[c] > 0) acc[, , c] / wsum[c] else diag(1, p)
    e <- eigen((s + t(s)) / 2, symmetric = TRUE)
    s <- e$vectors %*% (pmax(e$values, sigma2_floor) * t(e$vectors))
    acc[, , c] <- (s + t(s)) / 2
  }
  as.vector(acc)
}

# The variance parameters of a diagonal model from weights w (n x k) and
# centres: per parameter, the weighted squared deviations less the weighted
# measurement variances of its cells over their weight, floored.
cell_variances <- function(xs, vs, centers, w, miss, model) {
  k <- nrow(centers)
  p <- ncol(centers)
  info <- model_info(model, k, p)
  ss <- sv <- cnt <- matrix(0, k, p)
  if (is.null(miss)) {
    # Complete data: weighted sums by matrix products.
    cnt[] <- colSums(w)
    sv <- if (length(vs) == 1L) cnt * vs else crossprod(w, vs)
    ss[] <- start_sums(xs, w, centers, 0)$cols
  } else {
    obs <- 1 * !miss
    vm <- if (length(vs) == 1L) matrix(vs, nrow(xs), p) else vs
    vm[obs == 0] <- 0
    for (j in seq_len(k)) {
      d2 <- (xs - rep(centers[j, ], each = nrow(xs)))^2 * obs
      ss[j, ] <- colSums(w[, j] * d2)
      sv[j, ] <- colSums(w[, j] * vm)
      cnt[j, ] <- colSums(w[, j] * obs)
    }
  }
  vapply(seq_len(info$nvar), function(q) {
    sel <- info$param == q
    if (!(sum(cnt[sel]) > 0)) return(sigma2_floor)
    max((sum(ss[sel]) - sum(sv[sel])) / sum(cnt[sel]), sigma2_floor)
  }, numeric(1))
}

# A user's start: a partition (a vector of labels, one per row) or a
# membership matrix (one row per row of x, one column per cluster), checked
# and turned into an n x k weight matrix with rows summing to 1.
start_weights <- function(start, n, k, call) {
  if (is.factor(start)) start <- as.character(start)
  if (is.data.frame(start)) start <- as.matrix(start)
  if (is.matrix(start) && ncol(start) > 1L) {
    if (!is.numeric(start) || nrow(start) != n)
      arg_error("start", sprintf(
        "given as a membership matrix must be numeric with one row per row of x (%d)", n), call)
    if (!all(is.finite(start)) || any(start < 0))
      arg_error("start", "must have finite, non-negative memberships", call)
    if (!is.null(k) && ncol(start) != k)
      arg_error("start", sprintf("has %d columns (clusters), but k is %d", ncol(start), k),
                call)
    s <- rowSums(start)
    if (any(!(s > 0)))
      arg_error("start", sprintf("has rows without any membership (the first is row %d)",
                                 which(!(s > 0))[1]), call)
    w <- unname(start / s)
    storage.mode(w) <- "double"
  } else {
    if (is.matrix(start)) start <- start[, 1L]
    if (!is.atomic(start) || length(start) != n || anyNA(start))
      arg_error("start", sprintf(paste(
        "must be a partition (one cluster label per row of x, %d, without NA), a",
        "membership matrix or a tree from hclust()"), n), call)
    labels <- sort(unique(start))
    if (!is.null(k) && length(labels) != k)
      arg_error("start", sprintf("has %d distinct labels, but k is %d", length(labels), k),
                call)
    w <- matrix(0, n, length(labels))
    w[cbind(seq_len(n), match(start, labels))] <- 1
  }
  empty <- which(!(colSums(w) > 0))
  if (length(empty))
    arg_error("start", sprintf("gives cluster %d no rows", empty[1]), call)
  w
}

# Centres, variance parameters and mixing weights of a weighted start (see
# start_weights()): weighted means of the observed elements, and the
# weighted mean squared deviation less the weighted mean measurement
# variance, floored at the lower bound.
weighted_start <- function(x, var, w, model = "VII") {
  if (model != "VII") return(model_start(x, var, w, model))
  r <- start_rows_of(x, var, seq_len(nrow(x)))
  k <- ncol(w)
  centers <- matrix(0, k, ncol(x))
  if (is.null(r$miss)) {
    # Complete data: the loop below with every element observed, its
    # sums over the elements taken by start_sums() (the same sums, to the
    # bit, without its n x p temporaries).
    first <- start_sums(r$x, w)
    for (j in seq_len(k)) {
      den <- sum(w[, j])
      centers[j, ] <- if (isTRUE(den > 0)) first[j, ] / den else colMeans(r$x)
    }
    s <- start_sums(r$x, w, centers, if (length(var) == 1L) var else r$var)
    sigma2 <- pmax((s$total - s$var) / s$weight, sigma2_floor)
    sigma2[!(s$weight > 0)] <- sigma2_floor
    return(list(centers = centers, sigma2 = sigma2, mixweight = colMeans(w)))
  }
  obs <- !r$miss
  vs <- if (length(var) == 1L) matrix(var, nrow(x), ncol(x)) else r$var
  vs[r$miss] <- 0
  sigma2 <- numeric(k)
  for (j in seq_len(k)) {
    wo <- w[, j] * obs
    den <- colSums(wo)
    cj <- colSums(wo * r$x) / den
    # A column without an observed element in the cluster: its overall mean.
    if (!all(den > 0)) cj[!(den > 0)] <- colMeans(r$x)[!(den > 0)]
    centers[j, ] <- cj
    d2 <- (r$x - rep(cj, each = nrow(x)))^2
    sw <- sum(wo)
    sigma2[j] <- if (sw > 0) max((sum(wo * d2) - sum(wo * vs)) / sw, sigma2_floor)
                 else sigma2_floor
  }
  list(centers = centers, sigma2 = sigma2, mixweight = colMeans(w))
}

# Weighted sums of squared deviations of complete data from centres (k x
# p), with weights w (n x k) and variances var (one number or n x p): list of
# cols (k x p, as colSums() per cluster), total, weight and var (k each, as
# sum() over each cluster's n x p elements); see src/host/models/start_sums.cpp.
# Without centres, the k x p weighted column sums of x (as colSums()).
start_sums <- function(x, w, centers = NULL, var = 0) {
  if (!is.double(x)) storage.mode(x) <- "double"
  if (!is.double(w)) storage.mode(w) <- "double"
  if (!is.null(centers)) centers <- matrix(as.double(centers), nrow(centers), ncol(centers))
  if (!is.double(var)) storage.mode(var) <- "double"
  .Call(rivulet_start_sums_c, x, w, centers, var, capabilities("long.double"))
}

# weighted_start() of the models other than VII: the same weighted means
# (by one matrix product per sum), and the model's variance parameters
# from them (cell_variances(), cell_covariances()).
model_start <- function(x, var, w, model) {
  r <- start_rows_of(x, var, seq_len(nrow(x)))
  obs <- if (is.null(r$miss)) NULL else 1 * !r$miss
  den <- if (is.null(obs)) matrix(colSums(w), ncol(w), ncol(x)) else crossprod(w, obs)
  centers <- crossprod(w, if (is.null(obs)) r$x else r$x * obs) / den
  # A column without an observed element in a cluster: its overall mean.
  empty <- !(den > 0)
  if (any(empty)) centers[empty] <- colMeans(r$x)[col(centers)[empty]]
  centers <- unname(centers)
  vs <- if (length(var) == 1L) var else r$var
  sigma2 <- (if (model_info(model, ncol(w), ncol(x))$family == "full") cell_covariances
             else cell_variances)(r$x, vs, centers, w, r$miss, model)
  list(centers = centers, sigma2 = sigma2, mixweight = colMeans(w))
}

# Marks of a degenerate fit (on the fitted scale): the clusters whose
# variance parameter lies on the lower bound while their measurement
# variances are too small to keep their variances off it (the likelihood
# then grows without bound as clusters shrink onto single rows), and the
# clusters of effective size below half a row; the test is the model
# table's (see degeneracy_flags()).  Returns a list with the two index
# vectors and a description, "" for a sound fit.
degeneracy <- function(fit, var, model = "VII") {
  p <- if (!is.null(fit$centers)) ncol(fit$centers) else NCOL(var)
  # var: the variances (one number or n x p), or for the full models the
  # rows' error covariance matrices (n x p x p).
  flag <- degeneracy_flags(model, fit$membership, var, fit$sigma2, p)
  on_floor <- which(flag == 1L)
  empty <- which(flag == 2L)
  parts <- c(
    if (length(on_floor)) sprintf(
      "%d cluster%s with %s on its lower bound", length(on_floor),
      if (length(on_floor) == 1L) "" else "s",
      if (model_info(model, 1L, 1L)$family == "full") "a covariance eigenvalue"
      else "the variance parameter"),
    if (length(empty)) sprintf(
      "%d (near-)empty cluster%s", length(empty), if (length(empty) == 1L) "" else "s"))
  list(floor = on_floor, empty = empty, note = paste(parts, collapse = " and "))
}

degeneracy_warning <- function(k, note, call) {
  msg <- sprintf(paste(
    "the fit with k = %d is degenerate: %s; %s%s"), k, note,
    if (k == 1L) "the data show no spread beyond their measurement variances"
    else "such clusters fit single rows or none rather than groups (try fewer clusters)",
    if (grepl("eigenvalue", note, fixed = TRUE))
      ", or the rows lie in a plane, as centred means do (fit their coordinates in it)"
    else "")
  warning(structure(class = c("rivulet_degenerate", "warning", "condition"),
                    list(message = msg, call = call)))
}

# The scores of a screening made on the start rows (one row per start), the
# row of the start it kept replaced by that of its fit on all rows (table,
# one row).  (A function of its own: the data frame methods leave promises
# behind, which would keep the frame of fit_starts() and make the best
# fit's memberships shared.)
screened_scores <- function(screened, table) {
  s <- which(screened$kept)
  screened[s, names(table)[-(1:2)]] <- table[1L, -(1:2)]
  screened
}

# The fits of rivulet(): the start values, the fits from them and the choice
# of the best.  xf and vf are the data on the fitted scale (vf one number or
# a matrix); centers, sigma2 and start are the user's start values (or NULL),
# and init the start method; progress (NULL or a function of a label that
# gives the progress function of a run) and report (NULL or a function of a
# label and a fit, called after every run) tell the user how the fits go:
#   "kmeans"  nstart complete fits, the first from the best of 10 k-means runs
#             on the start rows, each further one from a single k-means run
#             from random rows;
#   "hclust"  one fit from the cut agglomerative tree (start_tree()) refined by
#             k-means; no random numbers are drawn;
#   "screen"  nstart starts, the first that of "hclust", the second that of
#             the best of 10 k-means runs, the others single k-means runs;
#             every start is fitted for screen_passes passes, the better half
#             goes on for twice as many, and so on until one is left, which
#             is fitted to convergence (see the loop below).  When the start
#             rows are a subsample, this screening is made on them, and the
#             fit it keeps is fitted on all rows from its parameters to
#             convergence (the screening costs little against that fit: at
#             n = 1e4 it made the default 4 times as slow as one fit when
#             made on all rows).
# The best fit is the sound one (see degeneracy()) of highest log-likelihood,
# or the one of highest log-likelihood when none is sound.  Returns list(best,
# start_scores): the best fit, with its marks of degeneracy, and a data frame
# with one row per start (its method, and the passes, log-likelihood and
# score after its last pass, which for a start that "screen" left behind is
# an early one; whether that fit was degenerate and whether it was the one
# kept; and the number of rows it was fitted on).  prepared: starts made
# already (the screening on the start rows passes them on); on_start_rows =
# FALSE screens on all rows (bench/starts.R compares the two).  jobs: the
# runs of a round with several starts are futures on the user's plan
# (start_runs()), with the same fits; the choice among them is made here.
# Two options of rivulet_select() (R/select.R) act here:
#   rivulet.look    function(fit) of a fit not yet finished (on the fitted
#                   scale), called every look_passes passes of the last fit
#                   (the one fitted to the end): NULL lets it go on, a text
#                   stops it, and the fit returned then carries the text as
#                   best$stopped;
#   rivulet.resume  a stopped fit's parts on the fitted scale (centers,
#                   sigma2, mixweight, passes, loglik_trace, score_trace,
#                   evaluations):
#                   no starts are made, and that fit goes on from its last
#                   pass (its passes and trace joined).
fit_starts <- function(xf, vf, k, centers = NULL, sigma2 = NULL, start = NULL,
                       init = "screen", nstart = 5L, tol, del0, rule, maxit,
                       progress = NULL, report = NULL, call = NULL,
                       screen_passes = default_screen_passes,
                       large = as.double(nrow(xf)) * k >= large_membership, model = "VII",
                       vcov = NULL, prepared = NULL, on_start_rows = TRUE,
                       accelerate = FALSE, jobs = FALSE) {
  # The variances the engine takes: the error covariance matrices of the
  # rows when they are given (the starts and the degeneracy test take their
  # diagonal, vf).
  ve <- if (is.null(vcov)) vf else vcov
  n <- nrow(xf)
  tree <- if (inherits(start, "hclust")) start
  if (!is.null(tree)) {
    rows <- attr(tree, "rows")
    leaves <- length(tree$order)
    if (is.null(rows) && leaves != n)
      arg_error("start", sprintf(
        "given as a tree must have one leaf per row of x (%d); it has %d", n, leaves), call)
    if (!is.null(rows) && (length(rows) != leaves || any(rows > n)))
      arg_error("start", "is a tree of other data", call)
    init <- "hclust"
    start <- NULL
  }
  starts <- list()
  sub_rows <- NULL
  look <- getOption("rivulet.look")
  resume <- getOption("rivulet.resume")
  if (!is.null(resume))
    prepared <- list(c(resume[c("centers", "sigma2", "mixweight")], method = "resumed"))
  if (!is.null(prepared)) {
    starts <- prepared
  } else if (!is.null(start)) {
    st <- weighted_start(xf, vf, start_weights(start, n, k, call), model)
    if (!is.null(sigma2)) st$sigma2 <- sigma2
    starts[[1L]] <- c(st, method = "start")
  } else if (!is.null(centers)) {
    st <- list(centers = centers, sigma2 = sigma2, mixweight = NULL, method = "centers")
    if (is.null(sigma2)) {
      r <- start_rows_of(xf, vf, start_sample(n))
      st$sigma2 <- start_variances(r$x, r$var, centers, nearest_centre(r$x, centers), r$miss,
                                   model)
    }
    starts[[1L]] <- st
  } else {
    # Start values, all made before the first fit; they come from a
    # subsample when the data are large, which is dropped before the fits.
    sub_rows <- start_sample(n, deterministic = init == "hclust")
    r <- start_rows_of(xf, vf, sub_rows)
    distinct <- distinct_rows(r$x)
    if (nrow(distinct) < k)
      arg_error("k", sprintf("is %d, but x has only %d distinct row%s%s", k, nrow(distinct),
                             if (nrow(distinct) == 1L) "" else "s",
                             if (n > start_rows_for(n))
                               sprintf(" among %d sampled", start_rows_for(n))
                             else ""), call)
    methods <- switch(init,
      kmeans = rep("kmeans", nstart),
      hclust = "hclust",
      screen = c("hclust", rep("kmeans", max(nstart - 1L, 0L))))
    # Every start would be the same: the mean, or the distinct rows.
    if (k == 1L || nrow(distinct) == k) methods <- methods[1L]
    first_kmeans <- TRUE
    for (s in seq_along(methods)) {
      st <- if (methods[s] == "hclust") {
        # With exactly k distinct rows the tree is not used (see
        # tree_partition()); one row makes none.
        if (is.null(tree) && nrow(distinct) != k) {
          tree <- start_tree(xf, vf)
          # Its distances (16 MB for 2000 rows, twice over, as hclust()
          # copies them) are garbage now.
          if (large) release_memory()
        }
        tree_partition(tree, xf, vf, r$x, distinct, k)
      } else {
        p <- start_partition(r$x, distinct, k, tries = if (first_kmeans) 10L else 1L)
        first_kmeans <- FALSE
        p
      }
      st$sigma2 <- if (is.null(sigma2))
        start_variances(r$x, r$var, st$centers, st$cluster, r$miss, model)
      else sigma2
      starts[[s]] <- list(centers = st$centers, sigma2 = st$sigma2, mixweight = NULL,
                          method = methods[s])
    }
    r <- distinct <- tree <- NULL
    # The garbage of the start values (the tree's distances, the k-means
    # runs) is released before the fits.
    if (large) release_memory()
  }

  screened <- NULL
  if (init == "screen" && on_start_rows && length(starts) > 1L && !is.null(sub_rows) &&
      length(sub_rows) < n) {
    # The screening on the start rows; its best fit is the one start of the
    # fit on all rows.
    vs <- if (length(vf) == 1L) vf else vf[sub_rows, , drop = FALSE]
    cs <- if (is.null(vcov)) NULL else vcov[sub_rows, , , drop = FALSE]
    screened <- fit_starts(xf[sub_rows, , drop = FALSE], vs, k, init = "screen",
                           tol = tol, del0 = del0, rule = rule, maxit = maxit,
                           call = call, screen_passes = screen_passes, large = FALSE,
                           model = model, vcov = cs, prepared = starts,
                           accelerate = accelerate, jobs = jobs)
    vs <- cs <- NULL
    b <- screened$best
    s <- which(screened$start_scores$kept)
    starts <- list(list(centers = b$centers, sigma2 = b$sigma2, mixweight = b$mixweight,
                        method = starts[[s]]$method))
    b <- NULL
    screened <- screened$start_scores
  }
  nfits <- length(starts)
  screen <- init == "screen" && nfits > 1L
  label <- function(s) sprintf("k = %d%s", k, if (nfits > 1L)
    sprintf(", start %d of %d (%s)", s, nfits, starts[[s]]$method)
    else if (!is.null(screened))
      sprintf(", %d starts screened on %d rows, the best (%s) on all", nrow(screened),
              length(sub_rows), starts[[1L]]$method)
    else "")
  # A run of start s after 'done' passes; its progress counts the passes of
  # the start.
  run <- function(st, passes, s, done) {
    tell <- if (is.null(progress)) NULL else {
      p <- progress(label(s))
      function(pass, loglik) p(done + pass, loglik)
    }
    fit_engine(xf, ve, k, st$centers, st$sigma2, st$mixweight, tol = tol, del0 = del0,
               rule = rule, maxit = passes, progress = tell, model = model,
               accelerate = accelerate)
  }
  # A fit that goes on from an earlier one of the same start: passes,
  # traces and counts joined.  When it meets its rule it counts as
  # converged if the variance parameters moved at all since the start (in
  # the earlier fit, perhaps, if not in this one).  The parts are returned
  # and set by the caller: a function that changed its argument would copy
  # the list and leave the memberships shared with the copy its frame
  # keeps, and the next change of their attributes would copy them.
  joined <- function(prev, fit, start, passes) {
    moved <- any(prev$sigma2 != start$sigma2 | start$sigma2 <= sigma2_floor)
    list(converged = if (!isTRUE(fit$converged) && fit$passes < passes && moved) TRUE
                     else fit$converged,
         passes = prev$passes + fit$passes,
         loglik_trace = c(prev$loglik_trace, fit$loglik_trace),
         score_trace = c(prev$score_trace, fit$score_trace),
         evaluations = if (!is.null(fit$evaluations)) c(prev$evaluations, fit$evaluations))
  }
  finished <- function(f) !is.null(f) && (isTRUE(f$converged) || f$passes >= maxit)
  # Sound fits before degenerate ones, then the highest log-likelihood (a
  # non-finite one last).
  rank_of <- function(f) c(nzchar(f$degeneracy$note), if (is.finite(f$loglik)) -f$loglik else Inf)
  better <- function(a, b) a[1] < b[1] || (a[1] == b[1] && a[2] < b[2])

  table <- data.frame(start = seq_len(nfits),
                      method = vapply(starts, `[[`, "", "method"),
                      passes = integer(nfits), loglik = numeric(nfits),
                      score = numeric(nfits), degenerate = logical(nfits),
                      kept = logical(nfits), stringsAsFactors = FALSE)
  # The latest fit of every start, without its memberships and clusters
  # (the largest parts, which only the fit kept needs), and the best
  # finished fit in full.
  latest <- vector("list", nfits)
  if (!is.null(resume)) latest[[1L]] <- c(resume, converged = FALSE)
  best <- NULL
  kept <- 0L
  # Without screening every start is fitted to the end in one round.  With
  # it, every start is fitted for screen_passes passes; the better half
  # (rounded up) of them go on for twice as many passes, and so on, until
  # one is left, which is fitted to the end.  A start whose fit ends (meets
  # its rule) on the way competes with its finished fit.
  alive <- seq_len(nfits)
  # When the caller asks for it (rivulet_select() does, through the option
  # rivulet.stop_degenerate), fits without screening also stop after
  # screen_passes passes for a look at their degeneracy (see below).
  probe <- !screen && isTRUE(getOption("rivulet.stop_degenerate")) && maxit > screen_passes &&
    is.null(resume)
  budget <- if (screen || probe) screen_passes else maxit
  repeat {
    last <- (!screen && !probe) || (screen && length(alive) == 1L)
    if (last) budget <- if (is.null(look)) maxit else look_passes
    # The runs of this round, made at once on the future plan when there
    # are several (each is a function of its start alone).
    ran <- NULL
    if (jobs) {
      todo <- alive[!vapply(latest[alive], finished, logical(1))]
      if (length(todo) > 1L)
        ran <- start_runs(lapply(todo, function(s) {
          prev <- latest[[s]]
          list(from = if (is.null(prev)) starts[[s]] else prev,
               passes = min(budget, maxit - if (is.null(prev)) 0L else prev$passes))
        }), xf, ve, k, tol, del0, rule, model, accelerate)
      if (!is.null(ran)) names(ran) <- todo
    }
    for (s in alive) {
      prev <- latest[[s]]
      if (finished(prev)) next
      done <- if (is.null(prev)) 0L else prev$passes
      want <- min(budget, maxit - done)
      fit <- ran[[as.character(s)]]
      if (is.null(fit)) fit <- run(if (is.null(prev)) starts[[s]] else prev, want, s, done)
      if (!is.null(prev)) {
        parts <- joined(prev, fit, starts[[s]], want)
        for (part in names(parts)) fit[[part]] <- parts[[part]]
        parts <- NULL
      }
      if (is.null(fit$degeneracy)) fit$degeneracy <- degeneracy(fit, ve, model)
      table$passes[s] <- fit$passes
      table$loglik[s] <- fit$loglik
      table$score[s] <- fit$score
      table$degenerate[s] <- nzchar(fit$degeneracy$note)
      if (!is.null(report))
        report(paste0(label(s), if (nzchar(fit$degeneracy$note)) " (degenerate)"), fit,
               screening = (!last || !is.null(look)) && !finished(fit))
      kept_now <- (last || finished(fit)) &&
        (is.null(best) || better(rank_of(fit), rank_of(best)))
      if (kept_now) {
        best <- fit
        kept <- s
      }
      fit$membership <- fit$cluster <- NULL
      latest[[s]] <- fit
      fit <- NULL
      # With large data only one membership matrix is held at a time: those
      # of a fit left behind (or of the best fit it replaced) are garbage of
      # the size of n x k doubles, and the best fit gives up its own while
      # another start may run (they are made again from its parameters at
      # the end); all are released at once, so that the starts do not pile
      # them up beyond the memory of the data.
      if (large) {
        more <- !(last && s == alive[length(alive)])
        if (more && !is.null(best$membership)) best[c("membership", "cluster")] <- list(NULL)
        if (more || !kept_now) release_memory()
      }
    }
    if (last) {
      s <- alive[length(alive)]
      if (is.null(look) || finished(latest[[s]])) break
      why <- look(if (kept == s) best else latest[[s]])
      if (is.null(why)) next
      if (kept == s) best$stopped <- why
      break
    }
    # Stopped early when the caller asks for it: when every start still
    # running is degenerate after a round of screening (an emptied cluster,
    # or one shrunk onto single rows) and no sound fit has finished, further
    # passes fit single rows or none; the best of them is kept as it is.
    going <- alive[!vapply(latest[alive], finished, logical(1))]
    if (isTRUE(getOption("rivulet.stop_degenerate")) && length(going) &&
        (is.null(best) || nzchar(best$degeneracy$note)) &&
        all(vapply(latest[going], function(f) nzchar(f$degeneracy$note), logical(1)))) {
      s <- going[order(vapply(latest[going], function(f) rank_of(f)[2], numeric(1)))[1]]
      if (is.null(best) || better(rank_of(latest[[s]]), rank_of(best))) {
        best <- latest[[s]]
        kept <- s
        best$degeneracy$stopped <- sprintf("stopped after %s, degenerate",
                                           passes_text(best$passes))
      }
      break
    }
    if (probe) {
      # The look is taken; the fits go on to the end, or to the caller's
      # look, which is taken here too.
      probe <- FALSE
      alive <- going
      if (!length(alive)) break
      s <- alive[length(alive)]
      why <- if (!is.null(look) && length(alive) == 1L) look(latest[[s]])
      if (!is.null(why)) {
        best <- latest[[s]]
        kept <- s
        best$stopped <- why
        break
      }
      next
    }
    ranks <- vapply(latest[alive], rank_of, numeric(2))
    alive <- alive[order(ranks[1, ], ranks[2, ])][seq_len(ceiling(length(alive) / 2))]
    alive <- alive[!vapply(latest[alive], finished, logical(1))]
    if (!length(alive)) break
    budget <- 2 * budget
  }
  table$kept[kept] <- TRUE
  if (!is.null(report) && nfits > 1L) {
    done <- vapply(latest, finished, logical(1))
    sound <- done & !table$degenerate
    why <- if (!any(sound)) "every fit is degenerate; the highest log-likelihood among them"
           else if (sum(done) == 1L)
             "the one start fitted to the end (the screening left the others behind)"
           else sprintf("the highest log-likelihood of the %d sound fits finished", sum(sound))
    report(sprintf("k = %d: kept start %d of %d (%s), %s", k, kept, nfits,
                   table$method[kept], why), NULL)
  }
  table$rows <- n
  if (!is.null(screened)) table <- screened_scores(screened, table)
  if (is.null(best$membership)) {
    # The memberships at the best fit's own parameters are those it had.
    m <- fit_engine(xf, ve, k, best$centers, best$sigma2, best$mixweight, tol = tol,
                    del0 = del0, rule = rule, maxit = 0L, model = model)
    # Taken out of m, so that m does not keep them shared (see joined()).
    best$membership <- m$membership
    best$cluster <- m$cluster
    m$membership <- m$cluster <- NULL
  }
  if (nzchar(best$degeneracy$note)) degeneracy_warning(k, best$degeneracy$note, call)
  # This frame outlives the call (the closures above hold it), and a
  # reference left here to the best fit would make its memberships shared:
  # the caller's first change of their attributes would then copy them.
  out <- list(best = best, start_scores = table)
  best <- NULL
  out
}

# The runs of several starts as futures on the user's plan (future.apply;
# local workers, or batch jobs through future.batchtools): run i goes on
# from runs[[i]]$from (start values, or an earlier fit of the start) for
# runs[[i]]$passes passes, as fit_starts() would run it here, and comes
# back with its degeneracy and without its memberships and clusters (the
# kept fit's are made again from its parameters, bit for bit), so that
# only parameters travel back.  The runs draw no random numbers: the
# session's generator is not touched.
start_runs <- function(runs, xf, ve, k, tol, del0, rule, model, accelerate) {
  if (!requireNamespace("future.apply", quietly = TRUE))
    stop("the future.apply package is needed to run the starts as jobs (start_jobs = TRUE)")
  future.apply::future_lapply(runs, start_run, xf = xf, ve = ve, k = k, tol = tol,
                              del0 = del0, rule = rule, model = model,
                              accelerate = accelerate, future.seed = FALSE, future.scheduling = Inf,
                              future.packages = "rivulet")
}

start_run <- function(run, xf, ve, k, tol, del0, rule, model, accelerate) {
  st <- run$from
  fit <- fit_engine(xf, ve, k, st$centers, st$sigma2, st$mixweight, tol = tol, del0 = del0,
                    rule = rule, maxit = run$passes, model = model, accelerate = accelerate)
  fit$degeneracy <- degeneracy(fit, ve, model)
  fit$membership <- fit$cluster <- NULL
  fit
}
