# rivulet() on data read in row blocks: on-disk matrices (R/ondisk.R) and
# fits on workers (R/distributed.R).  The driver holds the parameters, the
# per-cluster sums of one sweep and one block at a time; the workers hold
# (or read) the blocks and return the sums of every block, which the
# driver adds in the order of the block grid.

# The entries of rivulet()'s 'blocks' list and their defaults.
block_defaults <- list(rows = NULL, keep = NULL, retry = FALSE, membership = NULL,
                       per_row = "memory")

# Rows of the start fit of a block-wise fit: the start values are chosen on
# the fit of evenly spaced rows of the data, as rivulet() chooses them on
# the whole data (its starts, screening included).
block_start_rows <- 20000L

# Whether rivulet() fits data x with variances var (or standard errors se)
# block by block: when any of them is held on disk, or workers are given.
blockwise <- function(x, var, se, BPPARAM) {
  !is.null(BPPARAM) || is_ondisk(x) || is_ondisk(var) || is_ondisk(se)
}

# The arguments of the calling function's frame env that were given or
# have defaults, as a list (a missing one without default is left out).
given_arguments <- function(env) {
  f <- sys.function(sys.parent())
  names <- setdiff(names(formals(f)), c("x", "var", "se", "..."))
  given <- !vapply(names, function(a) eval(call("missing", as.name(a)), env), TRUE)
  defaulted <- vapply(formals(f)[names], function(d) !identical(d, quote(expr = )), TRUE)
  mget(names[given | defaulted], envir = env)
}

check_blocks <- function(blocks, call) {
  if (is.null(blocks)) return(block_defaults)
  if (!is.list(blocks) || (length(blocks) && is.null(names(blocks))) ||
      !all(names(blocks) %in% names(block_defaults)))
    arg_error("blocks", sprintf("must be a list with the entries %s%s",
                                paste0("'", names(block_defaults), "'", collapse = ", "),
                                if (is.list(blocks) && !is.null(names(blocks)) &&
                                    length(odd <- setdiff(names(blocks), names(block_defaults))))
                                  sprintf(" (not %s)", paste0("'", odd, "'", collapse = ", "))
                                else ""), call)
  b <- block_defaults
  b[names(blocks)] <- blocks
  if (!is.null(b$rows)) b$rows <- check_whole(b$rows, "blocks$rows", 1, .Machine$integer.max, call)
  if (!is.null(b$keep)) b$keep <- check_flag(b$keep, "blocks$keep", call)
  b$retry <- check_flag(b$retry, "blocks$retry", call)
  b$per_row <- check_choice(b$per_row, c("memory", "file"), "blocks$per_row", call)
  if (b$per_row == "file" && is.null(b$membership))
    arg_error("blocks", paste(
      "asks for the clusters and uncertainties on disk (per_row = \"file\"), which go to the",
      "HDF5 file of the memberships: give it as 'membership' too"), call)
  b
}

# The fit of rivulet() block by block; 'a' holds rivulet()'s arguments
# (missing ones absent), call and ecall its call as matched and as made.
fit_blockwise <- function(x, var, se, a, call, ecall) {
  opts <- check_blocks(a$blocks, ecall)
  src <- block_source(x, var, se, ecall)
  n <- src$n
  p <- src$p
  if (!is.null(a$start) && !inherits(a$start, "hclust"))
    arg_error("start", "is not taken by block-wise fits (give 'centers' instead)", ecall)
  model <- check_choice(a$model, model_names(), "model", ecall)
  centers <- a$centers
  k <- a$k
  if (is.null(k)) {
    if (is.null(centers)) arg_error("k", "is missing: give the number of clusters", ecall)
    k <- NROW(centers)
  }
  k <- check_whole(k, "k", 1, n, ecall, what = " (the number of rows of x)")
  if (!is.null(centers)) centers <- check_centers(centers, k, p, ecall)
  info <- model_info(model, k, p)
  full <- info$family == "full"
  if (full && !is.null(a$sigma2))
    arg_error("sigma2", sprintf(
      "cannot be given for model %s (its start covariances come from the start partition)",
      model), ecall)
  sigma2 <- if (!is.null(a$sigma2))
    check_sigma2(a$sigma2, info$nvar, ecall,
                 what = if (model == "VII") "k"
                        else sprintf("the %d variance parameters of model %s", info$nvar, model))
  tol <- check_real(a$tol, "tol", ecall)
  maxit <- check_whole(a$maxit, "maxit", 1, .Machine$integer.max, ecall)
  rule <- check_choice(a$rule, c("loglik", "objective"), "rule", ecall)
  if (rule == "objective" && full)
    arg_error("rule", sprintf(paste(
      "\"objective\" is the variance step's objective, which model %s (fitted by the",
      "deconvolution EM, without that step) does not have; use \"loglik\""), model), ecall)
  # A full model starts, as in memory, from the fit of its diagonal
  # counterpart (EEI for EEE, VVI for VVV), here made block by block too.
  start_model <- if (!full) model else if (info$nvar == p * p) "EEI" else "VVI"
  del0 <- check_real(a$del0, "del0", ecall, positive = TRUE)
  verbose <- check_flag(a$verbose, "verbose", ecall)
  init <- check_choice(a$init, start_methods, "init", ecall)
  nstart <- check_whole(a$nstart, "nstart", 1, .Machine$integer.max, ecall)
  accelerate <- check_flag(a$accelerate, "accelerate", ecall)
  start_jobs <- check_start_jobs(a$start_jobs, ecall)
  per_row_file <- opts$per_row == "file"
  target <- membership_target(opts$membership, ecall, per_row = per_row_file)
  rows <- if (is.null(opts$rows)) default_block_rows else opts$rows
  grid <- data_grid(n, rows)
  if (!is.null(a$threads)) {
    threads <- check_whole(a$threads, "threads", 1, 1024, ecall)
    old_threads <- options(rivulet.threads = threads)
    on.exit(options(old_threads), add = TRUE)
  }

  pool <- worker_pool(a$BPPARAM, ecall)
  # Blocks are held by the workers, except by this session when it reads
  # them itself (it then holds one block at a time); workers that cannot
  # read the data themselves (data in memory) always hold theirs.
  keep <- if (is.null(opts$keep)) pool$kind != "serial" else opts$keep
  # The engine threads of each worker: 'threads' when given, else one per
  # worker (a worker is a core, as BiocParallel counts them); this session
  # takes the engine's default when it makes the sums itself.
  worker_threads <- if (!is.null(a$threads)) threads
                    else if (pool$kind == "serial") engine_threads() else 1L
  # Forked workers run one thread each (see fork_safe_threads() in
  # src/host/threads.h: their threads could wait for ever).
  if (worker_threads > 1L && identical(pool$kind, "MulticoreParam")) {
    warning(simpleWarning(sprintf(paste(
      "MulticoreParam's workers are forks of this session and run the engine on one",
      "thread each (%d asked for); SnowParam's workers can have more"), worker_threads), ecall))
    worker_threads <- 1L
  }
  cf <- new_cluster_fit(pool, src, grid, keep, opts$retry, ecall, worker_threads)
  on.exit(cf$close(), add = TRUE)

  # What the scan of the blocks says (as rivulet() checks whole matrices).
  stats <- cf$stats
  col_obs <- block_total(lapply(stats, `[[`, "col_obs"))
  blank <- which(col_obs == 0)
  if (length(blank))
    arg_error("x", sprintf("has %d column%s without any observed element (the first is column %d); remove %s",
                           length(blank), if (length(blank) == 1L) "" else "s", blank[1],
                           if (length(blank) == 1L) "it" else "them"), ecall)
  empty <- vapply(stats, `[[`, 0L, "empty")
  if (any(empty > 0L))
    arg_error("x", sprintf(paste(
      "has rows without any observed element (the first is row %d); remove them or give",
      "their values"), empty[empty > 0L][1]), ecall)
  missing_elements <- any(vapply(stats, `[[`, TRUE, "missing"))
  n_obs <- sum(col_obs)
  ranges <- vapply(stats, `[[`, numeric(2), "range")
  # The spread as spread_parts() measures it on a whole matrix: the largest
  # magnitude of all values, the column variances on evenly spaced rows.
  sample_rows <- even_rows(n, scale_rows)
  xs <- fit_sample(cf, src, grid, sample_rows, 1, ecall, x_only = TRUE)$x
  m <- max(-min(ranges[1, ]), max(ranges[2, ]))
  e <- 0L
  if (is.finite(m) && m > 0 && n >= 2L) {
    v <- mean(vapply(seq_len(p), function(j) stats::var(xs[, j] / m, na.rm = TRUE),
                     numeric(1)), na.rm = TRUE)
    if (isTRUE(v > 0)) e <- as.integer(round(log2(m) + 0.5 * log2(v)))
  }
  xs <- NULL
  if (abs(e) > scale_limit)
    arg_error("x", sprintf(paste(
      "is on a scale (spread about 2^%d) whose squares are beyond the range of",
      "double precision numbers; rescale it"), e), ecall)
  scale <- if (abs(e) <= scale_band) 1 else 2^e
  if (scale != 1) {
    vmax <- max(vapply(stats, `[[`, 0, "vmax"))
    if (!is.finite(vmax / scale / scale))
      arg_error("var", "is too large against the spread of 'x' (rescale both)", ecall)
    cf$rescale(scale)
    if (!is.null(centers)) centers <- centers / scale
    if (!is.null(sigma2)) sigma2 <- sigma2 / scale / scale
  }
  shift <- n_obs * log(scale)

  # Start values: from the fit of evenly spaced rows (all its starts), or
  # the centres given.
  start_fit <- NULL
  if (is.null(centers)) {
    s <- fit_sample(cf, src, grid, even_rows(n, block_start_rows), scale, ecall)
    # (Whether the fit is degenerate is said once, of the fit on all rows.)
    fits <- withCallingHandlers(
      fit_starts(s$x, s$var, k, NULL, sigma2, a$start, init, nstart, tol, del0,
                 if (full) "loglik" else rule, maxit, model = start_model,
                 jobs = start_jobs,
                 report = if (verbose) function(label, fit, screening = FALSE)
                   report_fit(paste("start rows,", label), fit, 0, screening),
                 call = ecall, accelerate = accelerate),
      rivulet_degenerate = function(w) invokeRestart("muffleWarning"))
    start_fit <- fits$best
    s <- fits <- NULL
    centers <- start_fit$centers
    if (is.null(sigma2)) sigma2 <- start_fit$sigma2
  } else if (is.null(sigma2)) {
    s <- fit_sample(cf, src, grid, start_sample(n), scale, ecall)
    r <- start_rows_of(s$x, s$var, seq_len(nrow(s$x)))
    sigma2 <- start_variances(r$x, r$var, centers, nearest_centre(r$x, centers), r$miss,
                              start_model)
    s <- r <- NULL
  }
  mixweight <- if (!is.null(start_fit)) start_fit$mixweight
  start_fit <- NULL

  # The smallest measurement variance and the one common to all elements
  # (NA unless there is one), on the fitted scale.
  vmins <- vapply(stats, `[[`, 0, "vmin")
  commons <- vapply(stats, `[[`, 0, "common")
  vinfo <- c(min(vmins), if (!anyNA(commons) && all(commons == commons[1])) commons[1]
                         else NA_real_) / scale / scale
  progress <- function(label) if (verbose) progress_reporter(label, shift)
  fit <- block_passes(cf, n, p, vinfo, k, centers, sigma2, mixweight, tol, del0,
                      if (full) "loglik" else rule, maxit, missing = missing_elements,
                      progress = progress(sprintf("k = %d%s", k, if (full)
                        sprintf(", the %s fit", start_model) else "")),
                      model = start_model, accelerate = accelerate)
  if (full) {
    if (verbose) report_fit(sprintf("k = %d, the %s fit", k, start_model), fit, shift)
    fit <- block_passes(cf, n, p, vinfo, k, fit$centers,
                        diagonal_covariances(fit$sigma2, start_model, k, p), fit$mixweight,
                        tol, del0, rule, maxit, missing = missing_elements,
                        progress = progress(sprintf("k = %d", k)), model = model,
                        accelerate = accelerate)
  }
  if (verbose) report_fit(sprintf("k = %d", k), fit, shift)
  if (!isTRUE(fit$converged))
    warning(simpleWarning(sprintf(
      "the fit with k = %d did not converge in %s ('maxit'); the result is that of the last pass",
      k, passes_text(maxit)), ecall))

  # The memberships at the final parameters, block by block.
  fin <- block_memberships(cf, grid, k, fit, target, src$rownames, missing_elements, model,
                           per_row_file)
  labels <- as.character(seq_len(k))
  fit$degeneracy <- block_degeneracy(fit, fin$size, fin$weighted_prec, model, p)
  if (nzchar(fit$degeneracy$note)) degeneracy_warning(k, fit$degeneracy$note, ecall)
  centers <- fit$centers * scale
  dimnames(centers) <- list(labels, src$colnames)
  variance <- fit$sigma2 * scale * scale
  shape <- fit_shape(model, variance, k, p, labels, src$colnames)
  sigma2 <- shape$sigma2
  names(sigma2) <- labels
  out <- fit_result(fit, shift, labels, fin$cluster, centers, sigma2, fin$membership,
             fin$uncertainty, call, rule, tol, scale, x, if (is.null(se)) var else se * se,
             NULL,
             blocks = list(rows = rows, count = length(grid$start), workers = cf$workers(),
                           backend = pool$kind, kept = cf$kept(), sweeps = cf$sweeps()),
             # What produced the fit, as rivulet() records it (the starts are
             # those of the fit of the start rows).
             n = n,
             p = p,
             k = k,
             df = fit_df(k, p, model),
             nstart = nstart,
             init = if (!is.null(a$centers)) "centers" else init,
             version = getNamespaceVersion("rivulet")[[1L]],
             model = model)
  # What print() and summary() say of variances on disk, from the scan (a
  # description made from the DelayedArray would read all of it).
  if (is_ondisk(out$var))
    out$var_scan <- list(range = c(min(vmins), max(vapply(stats, `[[`, 0, "vmax"))),
                         missing = n * p - n_obs, count = n * p)
  # The model's parameters as an in-memory fit has them.
  if (model != "VII") out$variance <- variance
  out$covariance <- shape$covariance
  out
}

# Rows 'rows' (increasing) of the data of a fit on workers 'cf', on the
# fit's current scale 'scale', as source_sample() reads them from the
# source: list(x, var).  Workers that hold their blocks give them, a call
# per block (a few rows read from a file chunked by rows cost a read of
# every chunk they touch: for rows spread over the data, the whole file);
# without held blocks they are read from the source in one indexed read.
# x_only: the variances are not needed.
fit_sample <- function(cf, src, grid, rows, scale, call, x_only = FALSE) {
  if (!cf$kept()) return(source_sample(src, rows, scale, call))
  b_of <- findInterval(rows, grid$start)
  # One variance for all elements is made for the sample as for a read of
  # it (a number when none of its rows has a missing element).
  pick_var <- !x_only && src$form != "number"
  parts <- lapply(split(rows, b_of), function(r) {
    b <- b_of[match(r[1L], rows)]
    cf$map(block_pick, list(rows = r - grid$start[b] + 1L, var = pick_var), want = b,
           count = FALSE)[[b]]
  })
  x <- do.call(rbind, lapply(parts, `[[`, "x"))
  var <- if (pick_var) do.call(rbind, lapply(parts, `[[`, "var"))
         else if (!x_only) {
           v <- as_var_matrix(src$var, x, src$arg, call, se = src$se, keep_scalar = TRUE)
           if (scale != 1) v / scale / scale else v
         }
  list(x = x, var = var)
}

# Worker side: the rows params$rows of block d, with their variances as a
# matrix when params$var.
block_pick <- function(d, params, slot = NULL) {
  i <- params$rows
  list(x = d$x[i, , drop = FALSE],
       var = if (params$var)
         (if (length(d$var) == 1L) matrix(d$var, length(i), ncol(d$x)) else d$var[i, , drop = FALSE]))
}

# The start covariances of a full model from the variance parameters of its
# diagonal counterpart's fit (EEI: one diagonal matrix, VVI: one per
# cluster), as one vector of p x p matrices.
diagonal_covariances <- function(sigma2, diagonal, k, p) {
  dv <- matrix(sigma2[model_info(diagonal, k, p)$param], k, p)
  if (diagonal == "EEI") as.vector(diag(dv[1L, ], p))
  else as.vector(vapply(seq_len(k), function(j) diag(dv[j, ], p), numeric(p * p)))
}

# The memberships, clusters and uncertainties at the fit's parameters, block
# by block (the engine's memberships of each block at those parameters),
# with the sizes of the clusters, the sums that degeneracy() needs and the
# log-likelihood, added in block order.  One membership step on the
# workers, in rounds of a few blocks (block_rounds()), each block's answer
# dropped as soon as it is stored, so that this session holds one round's
# answers at a time beside what it returns.  The memberships are filled in
# place into one matrix, or written to the HDF5 target as they arrive; so
# are the clusters and uncertainties (in place here, not from a closure,
# whose assignments would copy them), or with per_row_file written beside
# the memberships and returned as HDF5Arrays.
block_memberships <- function(cf, grid, k, fit, target, rownames, missing = FALSE,
                              model = "VII", per_row_file = FALSE) {
  params <- list(model = model, with_membership = TRUE,
                 par = list(centers = fit$centers, sigma2 = fit$sigma2,
                            log_mixweight = log(fit$mixweight), missing = missing),
                 floor_space = floor_eigenspaces(model, fit$sigma2, k, ncol(fit$centers)))
  nb <- length(grid$start)
  n <- grid$end[nb]
  out <- if (!is.null(target)) membership_writer(target, n, k, grid)
  if (!is.null(out)) on.exit(out$abandon())
  cluster <- if (!per_row_file) integer(n)
  uncertainty <- if (!per_row_file) numeric(n)
  membership <- if (is.null(out)) matrix(0, n, k)
  sums <- vector("list", nb)
  first <- TRUE
  for (bs in block_rounds(cf$owners(), grid, k)) {
    parts <- cf$map(block_final, params, want = bs, count = first)
    first <- FALSE
    for (b in bs) {
      r <- parts[[b]]
      parts[b] <- list(NULL)
      rows <- grid$start[b]:grid$end[b]
      if (per_row_file) out$write_rows(b, r$cluster, r$uncertainty)
      else {
        cluster[rows] <- r$cluster
        uncertainty[rows] <- r$uncertainty
      }
      sums[[b]] <- c(r$size, r$weighted_prec)
      if (is.null(out)) membership[rows, ] <- r$membership else out$write(b, r$membership)
      r <- NULL
    }
    parts <- NULL
    # The round's answers are garbage now: a collection of the younger
    # generations (a few ms; a full one takes a third of a second with the
    # Bioconductor packages loaded) frees them before the next round, which
    # R's own trigger, raised by an earlier large fit in the session, would
    # let pile up over all rounds.
    gc(full = FALSE)
  }
  labels <- as.character(seq_len(k))
  if (is.null(out)) dimnames(membership) <- list(rownames, labels)
  else membership <- out$done(list(rownames, labels))
  if (per_row_file) {
    held <- out$per_row()
    cluster <- held$cluster
    uncertainty <- held$uncertainty
  } else names(cluster) <- names(uncertainty) <- rownames
  totals <- block_total(sums)
  list(cluster = cluster, uncertainty = uncertainty, membership = membership,
       size = totals[seq_len(k)], weighted_prec = totals[k + seq_len(k)])
}

# Bytes of per-row results (memberships, clusters, uncertainties) that a
# round of the final membership step brings to this session (which holds
# them about twice while it reads them: 2^24 kept the driver's peak 25 MB
# below 2^25 at 4e6 rows, and gives one block of 65536 rows to each of 4
# workers at k = 5).
round_bytes <- 2^24

# The blocks of the final membership step in rounds (shares: list worker ->
# blocks): the first block of every worker's share, then the second of
# every share, and so on, cut into rounds of about round_bytes of results
# of k clusters (at least one block each).  A round spans all workers when
# their blocks fit into it; with more workers than that a round takes some
# of them, so that the results held here stay bounded whatever their
# number.
block_rounds <- function(shares, grid, k, bytes = round_bytes) {
  shares <- shares[lengths(shares) > 0L]
  size <- max(grid$end - grid$start + 1L)
  per <- max(1L, floor(bytes / (size * 8 * (k + 2))))
  blocks <- unlist(shares, use.names = FALSE)
  blocks <- blocks[order(unlist(lapply(shares, seq_along), use.names = FALSE), blocks)]
  lapply(split(blocks, (seq_along(blocks) - 1L) %/% per), sort)
}

# Worker side: the memberships of one block at the parameters (the engine's
# membership step), its clusters and uncertainties, and the sums of the
# degeneracy test: the cluster sizes and the membership-weighted sums of
# the rows' precisions, as the model table's test measures them (see
# degenerate_clusters() in src/host/models/model.h): the mean of 1 / (v +
# floor) over a row's observed elements, and for a full model's cluster
# with covariance eigenvalues on the floor 1 / (the smallest eigenvalue of
# U' diag(v) U + floor), U those eigenvectors, for its complete rows.
block_final <- function(d, params, slot = NULL) {
  r <- final_of_block(d, params)
  # The temporaries of the block (of its size) are freed before the next
  # block's are made (see worker_load()).
  gc(verbose = FALSE, full = FALSE)
  r
}

final_of_block <- function(d, params) {
  z <- block_sums(params$model, d$x, d$var, c(params$par, list(checked = TRUE)), "membership",
                  threads = if (is.null(params$threads)) 1L else params$threads)
  cluster <- max.col(z, ties.method = "first")
  m <- nrow(z)
  v <- if (length(d$var) == 1L) matrix(d$var, m, ncol(d$x)) else d$var
  prec <- if (length(d$var) == 1L) rep(1 / (d$var + sigma2_floor), m)
          else rowSums(1 / (v + sigma2_floor)) / rowSums(v < Inf)
  weighted <- drop(crossprod(z, prec))
  complete <- rowSums(v < Inf) == ncol(v)
  for (j in seq_along(params$floor_space)) {
    u <- params$floor_space[[j]]
    if (is.null(u)) next
    pj <- prec
    pj[complete] <- vapply(which(complete), function(i) {
      lam <- min(eigen(crossprod(u, v[i, ] * u), symmetric = TRUE, only.values = TRUE)$values)
      1 / (max(lam, 0) + sigma2_floor)
    }, numeric(1))
    weighted[j] <- sum(z[, j] * pj)
  }
  list(membership = if (params$with_membership) z, cluster = cluster,
       uncertainty = 1 - own_membership(z, cluster),
       size = colSums(z), weighted_prec = weighted)
}

# For a full model, per cluster the eigenvectors (columns) of its covariance
# whose eigenvalues lie within twice the floor (NULL for a cluster without
# any); NULL for the other models.
floor_eigenspaces <- function(model, sigma2, k, p) {
  info <- model_info(model, k, p)
  if (info$family != "full") return(NULL)
  cov <- array(sigma2, c(p, p, info$nvar / (p * p)))
  lapply(seq_len(k), function(j) {
    e <- eigen(cov[, , info$param[j, 1]], symmetric = TRUE)
    low <- e$values <= 2 * sigma2_floor
    if (any(low)) e$vectors[, low, drop = FALSE]
  })
}

# The degeneracy of a block-wise fit from its sums: the model's test (see
# degeneracy()) on k summary rows, row j a member of cluster j alone with
# the weight of the cluster's size and the measurement variance whose
# precision is the cluster's weighted mean precision, so that the sizes and
# the harmonic means the test compares are those of the whole data.
block_degeneracy <- function(fit, size, weighted_prec, model, p) {
  k <- length(size)
  z <- diag(size, k)
  v <- ifelse(weighted_prec > 0, pmax(size / weighted_prec - sigma2_floor, 0), 1)
  summary_fit <- list(membership = z, sigma2 = fit$sigma2, centers = fit$centers)
  degeneracy(summary_fit, matrix(v, k, p), model)
}

# ---- The passes -------------------------------------------------------------

# Worker side: the engine's sums 'what' of the blocks 'blocks' of worker
# state st at the driver's parameters (R/blocks.R), one vector per block
# (its engine grid blocks' sums added in their order, from zeros), as a
# list named by the block numbers.  A worker that holds its blocks makes
# the sums of all of them in one call of the engine (its threads over all
# their grid blocks at once) and keeps the memberships of the membership
# step in buffers of its own (one per block, allocated once and written in
# place at every membership step) with the parameters they were made at;
# the moments and trial sums at those parameters take them instead of
# making them again (the same bits, and most of a trial sweep's work
# saved), and the trial sums at the step's own parameters, which the
# variance step asks for first, come from the membership step's pass.  A
# block holding one number as its variance counts as a matrix
# of it when other blocks have matrices (the sums of one common variance
# differ); a held block is turned into one once.  A worker that reads its
# blocks at every sweep reads and sums them one at a time.
share_engine_sums <- function(st, blocks, params) {
  keys <- as.character(blocks)
  as_fit_form <- function(d) {
    if (length(d$var) == 1L && !params$common) d$var <- matrix(d$var, nrow(d$x), ncol(d$x))
    d
  }
  if (!st$keep) {
    out <- lapply(blocks, function(b)
      .Call(rivulet_worker_sums_c, params$model, list(as_fit_form(worker_block(st, b))),
            params$par, params$what, NULL, as.integer(st$threads), NULL)[[1L]])
    names(out) <- keys
    return(out)
  }
  if (!params$common) for (key in keys) {
    d <- st$blocks[[key]]
    if (length(d$var) == 1L) st$blocks[[key]] <- as_fit_form(d)
  }
  at <- params$par[c("centers", "sigma2", "log_mixweight")]
  k <- nrow(at$centers)
  what <- params$what
  member <- NULL
  same <- function(a, b) identical(a, b, num.eq = FALSE)
  if (what == "estep") {
    st$at <- NULL
    st$first_trial <- list()
    # The full models take no sums on kept memberships.
    if (model_info(params$model, k, ncol(at$centers))$family == "diagonal") {
      for (key in keys) if (!identical(ncol(st$member[[key]]), k))
        st$member[[key]] <- membership_buffer(nrow(st$blocks[[key]]$x), k)
      member <- st$member[keys]
      # The variance step's first evaluation is at the step's own variance
      # parameters around its centres (the engine's loop): those trial
      # sums come from the same pass over the rows, as in memory.
      if (!params$common) what <- "estep_trial"
    }
  } else if (same(st$at, at)) {
    if (what == "trial" && same(params$par$trial, at$sigma2) &&
        same(params$par$reference, at$centers) && all(keys %in% names(st$first_trial))) {
      out <- st$first_trial[keys]
      st$first_trial <- list()
      return(out)
    }
    member <- lapply(keys, function(key) if (isTRUE(st$member_ok[key])) st$member[[key]])
  }
  out <- .Call(rivulet_worker_sums_c, params$model, st$blocks[keys], params$par, what, member,
               as.integer(st$threads), st$scratch)
  # The scratch kept for the next sweeps (one allocation, not one per sweep:
  # a worker whose heap is mostly its blocks would collect it with a full
  # collection).
  if (!is.null(attr(out, "scratch"))) st$scratch <- numeric(attr(out, "scratch"))
  names(out) <- keys
  if (what == "estep_trial") {
    e <- seq_len(attr(out, "estep"))
    st$first_trial <- lapply(out, function(s) s[-e])
    out <- lapply(out, function(s) s[e])
  }
  if (params$what == "estep" && !is.null(member)) {
    st$at <- at
    st$member_ok[keys] <- TRUE
  }
  out
}

# A block's buffer of memberships (m rows, k clusters) with room for the
# largest variance of each engine grid block (attribute "vmax"), which the
# membership steps fill in place.
membership_buffer <- function(m, k) {
  z <- matrix(0, m, k)
  attr(z, "vmax") <- numeric((m + block_rows - 1L) %/% block_rows)
  z
}

# The passes of a block-wise fit: the engine's own loop (membership step,
# variance step, stopping rule; rivulet_fit_driver_c), every sweep of which
# asks the workers for the sums of their blocks, added here in the order of
# the block grid.  vinfo: c(smallest measurement variance, the one common
# variance or NA).  Returns fit_engine()'s result without the memberships.
block_passes <- function(cf, n, p, vinfo, k, centers, sigma2, mixweight, tol, del0, rule,
                         maxit, missing = FALSE, progress = NULL, model = "VII",
                         accelerate = FALSE) {
  common <- !is.na(vinfo[2])
  # Whether any element of the data is missing (every block then takes the
  # same kernels as in the engine's fit of all rows).
  sums <- function(what, params)
    block_total(cf$map(share_engine_sums, list(model = model, what = what,
                                               par = c(params, list(missing = missing)),
                                               common = common), share = TRUE))
  .Call(rivulet_fit_driver_c, model, c(n, p), as.double(vinfo), as.integer(k), centers,
        sigma2, mixweight, as.double(tol), as.double(del0), as.character(rule),
        as.integer(maxit), progress, sums, isTRUE(accelerate))
}
